// ComputeService: the agent's one implementation of the protocol.Compute operations.
//
// The read operations answer from the store alone: they never call the SDK, wait for nothing
// but the store's lock (held only for the lookup and the copy), create no task, read no
// metadata and change nothing. ResetVe, ChangeVeDisk and ChangeVeIface are refused as not
// implemented. Every other operation that changes the host runs the mutating-request pipeline
// (pipeline.hpp): it refuses the request, or answers with its task (the PENDING one it
// registered, or the one already stored under the task id) and starts its `Service` operation
// as a task of its own.
//
// The service owns the StateEvent broadcast (capacity 1000, a ring of 1024 events): every
// StateEvents subscriber receives what is published on it after subscribing. Dropping the
// service while its token is not cancelled logs a warning and cancels the token, which ends
// every background task that watches it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "agent/compute/app_state.hpp"
#include "agent/compute/prepared_task.hpp"
#include "agent/compute/store.hpp"
#include "agent/grpc/compute.hpp"
#include "agent/hvx/notifications/state_update.hpp"
#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/spawn.hpp"

namespace korb_agent::compute {

// Capacity asked of the StateEvent broadcast (the ring rounds it up to 1024).
inline constexpr std::size_t kEventBroadcastCapacity = 1000;
// Items of a StateEvents stream that its client has not yet taken.
inline constexpr std::size_t kSubscriberQueueCapacity = 100;

// A published StateEvent: serialised once when it is published, its bytes shared by every
// subscriber's stream.
using PublishedEvent = grpc::SharedEncoding<proto::StateEvent>;

class ComputeService : public grpc::Compute {
  public:
    ComputeService(AppState app_state, runtime::CancellationToken cancel_token);
    ~ComputeService() override;
    ComputeService(const ComputeService&) = delete;
    ComputeService& operator=(const ComputeService&) = delete;

    const SharedStore& store() const noexcept { return app_state_.store; }
    const AppState& app_state() const noexcept { return app_state_; }
    // The sending side of the StateEvent broadcast.
    const runtime::BroadcastSender<PublishedEvent>& events() const noexcept { return events_tx_; }
    const runtime::CancellationToken& cancel_token() const noexcept { return cancel_token_; }

    // Spawns the store task: the one consumer of the StateUpdate queue, which applies every
    // update to the store (apply_state_update) and publishes the events that come out of it,
    // until the token is cancelled. The orderly stop joins it before the SDK is de-initialised:
    // an update it is applying holds SDK objects, and the queue it leaves behind is released
    // with it.
    [[nodiscard]] runtime::JoinHandle<void> start(hvx::notifications::StateUpdateReceiver updates);

    // Registers a task under `task_id` unless one is stored there, in one step under the store
    // lock. Returns the stored task (as a TaskResponse) when one exists: the caller answers
    // with it and starts nothing; `task` is then discarded. Publishes nothing.
    std::optional<proto::TaskResponse> check_or_insert_task(std::string_view operation,
                                                            const std::string& task_id,
                                                            std::optional<proto::Task> task);

#define KORB_COMPUTE_SERVICE_DECLARE(Method, op, Req, Resp)                                  \
    net::Awaitable<grpc::UnaryResult<proto::Resp>> op(grpc::GrpcRequest<proto::Req> request) \
        override;
    KORB_COMPUTE_UNARY_METHODS(KORB_COMPUTE_SERVICE_DECLARE)
#undef KORB_COMPUTE_SERVICE_DECLARE

    net::Awaitable<grpc::StateEventsResult> state_events(
        grpc::GrpcRequest<proto::StateEventSubscription> request) override;

    // Starts the request's task through the mutating-request pipeline (pipeline.hpp): the
    // request step gets the request and the task id and yields the task's target and its
    // operation, or refuses the request.
    template <class Req, class RequestStep>
    grpc::UnaryResult<proto::TaskResponse> start_task(grpc::GrpcRequest<Req> request,
                                                      proto::Operation::Name operation,
                                                      RequestStep&& request_step);
    // Its VE form: the VE checks, then the handler step with the request, a `Service` clone,
    // the VE id in the SDK's form and the task id, which yields the operation or a refusal.
    template <class Req, class HandlerStep>
    grpc::UnaryResult<proto::TaskResponse> start_ve_task(grpc::GrpcRequest<Req> request,
                                                         proto::Operation::Name operation,
                                                         HandlerStep&& handler_step);

  private:
    grpc::UnaryResult<proto::TaskResponse> run_pipeline(
        const net::Headers& metadata, proto::Operation::Name operation,
        const std::function<RequestStepResult(std::string)>& request_step);
    // The VE checks of the pipeline's VE form: the stored VE's uuid, or the refusal.
    korb::Expected<std::string, grpc::Status> find_ve(proto::Operation::Name operation,
                                                      const proto::GetVe* ve) const;
    // The SDK side that operations are started on (a fatal error when the service has none).
    const hvx::service::Service& sdk_service() const;

    // What a StateEvents subscription's picture is counted for before it is made (see
    // `state_events`): from the size of the last one made.
    std::size_t picture_bytes() const;

    AppState app_state_;
    runtime::BroadcastSender<PublishedEvent> events_tx_;
    runtime::CancellationToken cancel_token_;
    // The encoded size of the last picture made; 0 before the first.
    std::atomic<std::size_t> last_picture_{0};
};

}  // namespace korb_agent::compute
