// The gRPC routes of the agent: protocol.Compute and reflection, each mounted under its
// service prefix, and the fallback that answers every path no route claims with UNIMPLEMENTED.
// The app merges these into its HTTP router.
#pragma once

#include "agent/grpc/compute_server.hpp"
#include "agent/grpc/reflection.hpp"
#include "agent/net/router.hpp"

namespace korb_agent::grpc {

net::Router grpc_routes(const ComputeServer& compute, const ReflectionService& reflection);

}  // namespace korb_agent::grpc
