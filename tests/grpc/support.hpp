// Shared pieces of the gRPC tests: an agent-like server around a fake (the framing of requests
// is tests/support/grpc_frame.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <korb/expected.hpp>

#include "agent/grpc/routes.hpp"
#include "common/proto/descriptor_set.hpp"
#include "tests/grpc/fake_compute.hpp"
#include "tests/net/test_server.hpp"
#include "tests/support/grpc_frame.hpp"

namespace korb_test {

// The gRPC routes around a FakeCompute, served on a loopback port.
struct GrpcFixtureServer {
    std::shared_ptr<FakeCompute> fake = std::make_shared<FakeCompute>();
    TestServer server{routes(fake)};

    static korb_agent::net::Router routes(std::shared_ptr<FakeCompute> fake) {
        auto reflection = korb_agent::grpc::ReflectionService::build(
            {korb_common::proto::protocol_descriptor_set()});
        if (!reflection) {
            throw std::runtime_error(reflection.error());
        }
        return korb_agent::grpc::grpc_routes(korb_agent::grpc::ComputeServer(fake), *reflection);
    }
};

}  // namespace korb_test
