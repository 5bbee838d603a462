// `ComputeServer`: the router of "protocol.Compute". It takes every request under
// "/protocol.Compute/", picks the method by the exact path (byte for byte, no decoding, no
// case folding; method, version and headers are not looked at), and runs the call around the
// one shared `Compute` implementation through the method's adapter.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/grpc/call.hpp"
#include "agent/grpc/compute.hpp"
#include "agent/net/http_model.hpp"

namespace korb_agent::grpc {

// The adapter of one method: holds its own reference to the implementation for the call and
// hands the decoded request to the method's operation `Op`, passing the result back unchanged.
// Calling it consumes it: the operation's pending state and the reference to the
// implementation are released as soon as the operation's result is there, before the answer is
// sent (for StateEvents: once the stream is set up, not when it ends).
template <class Req, class Result, net::Awaitable<Result> (Compute::*Op)(GrpcRequest<Req>)>
class MethodAdapter {
  public:
    using Request = Req;
    explicit MethodAdapter(std::shared_ptr<Compute> implementation)
        : impl_(std::move(implementation)) {}
    net::Awaitable<Result> operator()(GrpcRequest<Req> request) && {
        return run(std::move(impl_), std::move(request));
    }

  private:
    static net::Awaitable<Result> run(std::shared_ptr<Compute> impl, GrpcRequest<Req> request) {
        std::optional<Result> result;
        {
            auto pending = ((*impl).*Op)(std::move(request));
            result.emplace(co_await std::move(pending));
        }
        impl.reset();
        co_return std::move(*result);
    }

    std::shared_ptr<Compute> impl_;
};

#define KORB_COMPUTE_ADAPTER(Method, op, Req, Resp) \
    using Method##Svc = MethodAdapter<pb::Req, UnaryResult<pb::Resp>, &Compute::op>;
KORB_COMPUTE_UNARY_METHODS(KORB_COMPUTE_ADAPTER)
#undef KORB_COMPUTE_ADAPTER
using StateEventsSvc =
    MethodAdapter<pb::StateEventSubscription, StateEventsResult, &Compute::state_events>;

class ComputeServer {
  public:
    static constexpr std::string_view kServiceName = "protocol.Compute";
    // The route prefix under which the server is mounted.
    static constexpr std::string_view kPrefix = "/protocol.Compute/";
    static constexpr std::size_t kMethodCount = 27;

    // Takes over the implementation. Copies share it.
    explicit ComputeServer(std::shared_ptr<Compute> implementation, CallSettings settings = {});

    const CallSettings& settings() const noexcept { return settings_; }

    // The method's index in schema order (0 = CreateVe, ..., 26 = StateEvents) when `path` is
    // exactly one of the 27 paths.
    static std::optional<std::size_t> method_index(std::string_view path) noexcept;

    // Runs one call; an unmatched path gets the unmatched-method answer with its body unread.
    net::Awaitable<void> call(net::Request& request, net::ResponseWriter& writer) const;

    // The handler to mount under kPrefix.
    net::Handler handler() const;

  private:
    std::shared_ptr<Compute> impl_;
    CallSettings settings_;
};

// Answer to a path under a mounted service that names no method: "grpc-status: 12" and
// "content-type: application/grpc", no message, no body.
net::ResponseHead unmatched_method_head();
// Answer to a path that no route claims: the same two fields, content-type first.
net::ResponseHead unimplemented_head();
// The router fallback built on unimplemented_head(); the request body is not read.
net::Awaitable<void> answer_unimplemented(net::Request& request, net::ResponseWriter& writer);

}  // namespace korb_agent::grpc
