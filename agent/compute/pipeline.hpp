// The mutating-request pipeline: the one sequence through which every request that changes
// something on the host becomes a task.
//
//   1. task id from "x-task-id" (or a new one);
//   2. repeat check: a task stored under that id is the answer, unchanged, and nothing else
//      happens (no request id, no span, no checks, no operation);
//   3. request id from "x-request-id" (or a new one);
//   4. the span `grpc_request` (task_name, task_id, request_id);
//   5. the request step, inside the span: the request's own checks; it refuses the request
//      with a status, or yields the task's target and the operation, created but not started;
//   6. the PENDING task;
//   7. registration under the task id; when a concurrent call registered the same id since
//      step 2, its task is the answer and this call's operation is dropped without running;
//   8. the operation started as a task of its own inside `grpc_request`, never awaited;
//   9. the answer: the PENDING task.
//
// The pipeline never suspends: it runs from step 1 to its answer in one go, so a call whose
// client goes away has either done nothing or registered its task and started its operation.
// The store lock is taken for short sections only (repeat check, registration, and the VE
// lookup of the VE form).
//
// `ComputeService::start_task` runs the pipeline with the handler's request step. Its VE form
// (`start_ve_task`) puts the VE checks in front of the request's own part: the request must
// carry `ve` (else INVALID_ARGUMENT "{OP} request is missing Ve"), INFO "ComputeService:
// Received {OP} request for: {uuid}", the uuid must name a stored VE (else NOT_FOUND "VE
// '{uuid}' not found"); then the handler step gets the request, a `Service`
// clone, the VE id in the SDK's form ("{uuid}") and the task id, and returns the operation or a
// status. The task's target is the stored VE's uuid.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <korb/expected.hpp>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/prepared_task.hpp"
#include "agent/grpc/status.hpp"

namespace korb_agent::compute {

// A mutating handler's answer as the router awaits it: `body` (the pipeline, which never
// suspends) runs when the call is awaited, not when the handler is called.
inline net::Awaitable<grpc::UnaryResult<proto::TaskResponse>> run_when_awaited(
    std::function<grpc::UnaryResult<proto::TaskResponse>()> body) {
    co_return body();
}

template <class Req, class RequestStep>
grpc::UnaryResult<proto::TaskResponse> ComputeService::start_task(grpc::GrpcRequest<Req> request,
                                                                  proto::Operation::Name operation,
                                                                  RequestStep&& request_step) {
    Req& message = request.message;
    return run_pipeline(request.metadata, operation, [&](std::string task_id) {
        return RequestStepResult(
            std::forward<RequestStep>(request_step)(std::move(message), std::move(task_id)));
    });
}

template <class Req, class HandlerStep>
grpc::UnaryResult<proto::TaskResponse> ComputeService::start_ve_task(
    grpc::GrpcRequest<Req> request, proto::Operation::Name operation, HandlerStep&& handler_step) {
    return start_task(
        std::move(request), operation,
        [&](Req&& message, std::string task_id) -> RequestStepResult {
            auto ve_uuid = find_ve(operation, message.has_ve() ? &message.ve() : nullptr);
            if (!ve_uuid) {
                return korb::unexpected(std::move(ve_uuid).error());
            }
            std::string vm_uuid = "{" + *ve_uuid + "}";
            HandlerStepResult started = std::forward<HandlerStep>(handler_step)(
                std::move(message), sdk_service(), std::move(vm_uuid), std::move(task_id));
            if (!started) {
                return korb::unexpected(std::move(started).error());
            }
            return PreparedTask{TaskTarget::ve(std::move(*ve_uuid)), std::move(*started)};
        });
}

}  // namespace korb_agent::compute
