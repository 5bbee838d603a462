// A stock grpc++ client for the agent: a channel and the generated stubs.
//
//     auto compute = korb_test::compute_client(agent.grpc_target());
//     grpc::ClientContext ctx;
//     protocol::ListVesResponse response;
//     grpc::Status status = compute->ListVes(&ctx, protocol::ListVesRequest(), &response);
//
// Only in the AddressSanitizer build (grpc++ is not built with our sanitizers).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "protocol.grpc.pb.h"

namespace korb_test {

// An insecure channel to "127.0.0.1:PORT" or "unix:PATH" (RunningAgent::grpc_target).
inline std::shared_ptr<grpc::Channel> grpc_channel(const std::string& target) {
    return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

inline std::unique_ptr<protocol::Compute::Stub> compute_client(const std::string& target) {
    return protocol::Compute::NewStub(grpc_channel(target));
}

inline std::unique_ptr<grpc::reflection::v1::ServerReflection::Stub> reflection_client(
    const std::string& target) {
    return grpc::reflection::v1::ServerReflection::NewStub(grpc_channel(target));
}

}  // namespace korb_test
