// CreateVn and DeleteVn: the plain pipeline with their request steps (request_conversions),
// each starting one `Service` operation.
//
// clang-format off
//   CreateVn   CREATE_VN   plain     Service::create_vn   target vn_id: the network's name
//   DeleteVn   DELETE_VN   plain     Service::delete_vn   target vn_id: the network's name
// clang-format on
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

// The operations own their `Service` clone for as long as they run.
UnstartedOperation create_vn_operation(Service service, hvx::service::CreateVnRequest request,
                                       std::string task_id) {
    co_await service.create_vn(std::move(request), std::move(task_id));
}

UnstartedOperation delete_vn_operation(Service service, std::string vn_name, std::string task_id) {
    co_await service.delete_vn(std::move(vn_name), std::move(task_id));
}

}  // namespace

net::Awaitable<TaskResult> ComputeService::create_vn(
    grpc::GrpcRequest<proto::CreateVnRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_task(
            std::move(request), proto::Operation::CREATE_VN,
            [this](proto::CreateVnRequest&& message, std::string task_id) -> RequestStepResult {
                auto plan = prepare_create_vn(message);
                if (!plan) {
                    return korb::unexpected(std::move(plan).error());
                }
                TaskTarget target = TaskTarget::vn(plan->request.name);
                return PreparedTask{std::move(target),
                                    create_vn_operation(sdk_service(), std::move(plan->request),
                                                        std::move(task_id))};
            });
    });
}

net::Awaitable<TaskResult> ComputeService::delete_vn(
    grpc::GrpcRequest<proto::DeleteVnRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_task(
            std::move(request), proto::Operation::DELETE_VN,
            [this](proto::DeleteVnRequest&& message, std::string task_id) -> RequestStepResult {
                auto name = prepare_delete_vn(message);
                if (!name) {
                    return korb::unexpected(std::move(name).error());
                }
                TaskTarget target = TaskTarget::vn(*name);
                return PreparedTask{
                    std::move(target),
                    delete_vn_operation(sdk_service(), std::move(*name), std::move(task_id))};
            });
    });
}

}  // namespace korb_agent::compute
