// Server reflection, v1: the bidirectional service "grpc.reflection.v1.ServerReflection" that
// lets clients discover the agent's services and message layouts from the published
// descriptors, without a copy of the schema.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <korb/expected.hpp>

#include "agent/grpc/call.hpp"
#include "agent/net/http_model.hpp"
#include "grpc/reflection/v1/reflection.pb.h"

namespace korb_agent::grpc {

namespace reflection_v1 = ::grpc::reflection::v1;

class ReflectionService {
  public:
    static constexpr std::string_view kServiceName = "grpc.reflection.v1.ServerReflection";
    static constexpr std::string_view kPrefix = "/grpc.reflection.v1.ServerReflection/";
    static constexpr std::string_view kMethodPath =
        "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
    // The name under which the reflection service's own descriptor is published.
    static constexpr std::string_view kOwnFileName = "reflection_v1.proto";

    // Publishes every service of the given encoded FileDescriptorSets, in the order given,
    // followed by the reflection service's own descriptor. Fails when a set does not decode
    // or an element lacks a name.
    static korb::Expected<ReflectionService, std::string> build(
        const std::vector<std::string_view>& descriptor_sets, CallSettings settings = {});

    // The answer to one request.
    reflection_v1::ServerReflectionResponse answer(
        reflection_v1::ServerReflectionRequest request) const;

    // Runs one reflection stream: answers each request as it arrives.
    net::Awaitable<void> call(net::Request& request, net::ResponseWriter& writer) const;

    // The handler to mount under kPrefix.
    net::Handler handler() const;

    struct Index;

  private:
    ReflectionService(std::shared_ptr<const Index> index, CallSettings settings)
        : index_(std::move(index)), settings_(settings) {}

    std::shared_ptr<const Index> index_;
    CallSettings settings_;
};

}  // namespace korb_agent::grpc
