// CreateVe: the pipeline's plain form with the request step `prepare_create_ve`; an accepted
// request starts `Service::create_vm` with the new VE's name, kind, SDK-form id, the task id,
// the creation request and the start flag. The task's target is the new VE's uuid.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/pipeline.hpp"
#include "agent/compute/request_conversions.hpp"
#include "agent/hvx/service/service.hpp"

namespace korb_agent::compute {

namespace {

using TaskResult = grpc::UnaryResult<proto::TaskResponse>;
using hvx::service::Service;

// The operation owns its `Service` clone and everything the creation needs while it runs.
UnstartedOperation create_operation(Service service, CreateVePlan plan, std::string task_id) {
    co_await service.create_vm(std::move(plan.name), std::move(plan.kind), std::move(plan.sdk_id),
                               std::move(task_id), std::move(plan.request), plan.start);
}

}  // namespace

net::Awaitable<TaskResult> ComputeService::create_ve(
    grpc::GrpcRequest<proto::CreateVeRequest> request) {
    // The pipeline never suspends; it runs when the router awaits the call.
    auto body = [this, request = std::move(request)]() mutable {
        return start_task(
            std::move(request), proto::Operation::CREATE_VE,
            [this](proto::CreateVeRequest&& message, std::string task_id) -> RequestStepResult {
                auto plan = prepare_create_ve(message);
                if (!plan) {
                    return korb::unexpected(std::move(plan).error());
                }
                TaskTarget target = TaskTarget::ve(plan->ve_uuid);
                return PreparedTask{
                    std::move(target),
                    create_operation(sdk_service(), std::move(*plan), std::move(task_id))};
            });
    };
    co_return body();
}

}  // namespace korb_agent::compute
