// Shared pieces of the gRPC tests: request framing and an agent-like server around a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <korb/expected.hpp>

#include "agent/grpc/routes.hpp"
#include "common/proto/descriptor_set.hpp"
#include "tests/grpc/fake_compute.hpp"
#include "tests/net/test_server.hpp"

namespace korb_test {

// A gRPC frame with the given flag and announced length around `message`.
inline std::string frame(const std::string& message, std::uint8_t flag = 0) {
    std::string out(5, '\0');
    out[0] = static_cast<char>(flag);
    const auto n = static_cast<std::uint32_t>(message.size());
    out[1] = static_cast<char>(n >> 24);
    out[2] = static_cast<char>(n >> 16);
    out[3] = static_cast<char>(n >> 8);
    out[4] = static_cast<char>(n);
    return out + message;
}

// A frame prefix alone announcing `n` bytes.
inline std::string prefix(std::uint32_t n, std::uint8_t flag = 0) {
    return frame("", flag).substr(0, 1) +
           std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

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
