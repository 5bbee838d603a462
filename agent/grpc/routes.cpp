/*
 * Mounts the compute and reflection handlers in one router, with a fallback for other paths, after
 * sending libprotobuf's messages to the agent's log.
 */
#include "agent/grpc/routes.hpp"

#include "agent/grpc/protobuf_log.hpp"

namespace korb_agent::grpc {

net::Router grpc_routes(const ComputeServer& compute, const ReflectionService& reflection) {
    route_protobuf_log();
    net::Router router;
    router.route_prefix(ComputeServer::kPrefix, compute.handler());
    router.route_prefix(ReflectionService::kPrefix, reflection.handler());
    router.fallback(answer_unimplemented);
    return router;
}

}  // namespace korb_agent::grpc
