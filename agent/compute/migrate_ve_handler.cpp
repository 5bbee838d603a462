// MigrateVe: the pipeline's VE form with its request step (request_conversions), starting
// `Service::migrate_vm`.
//
// clang-format off
//   MigrateVe  MIGRATE_VE  VE form   Service::migrate_vm  host, port, name and path as sent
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
UnstartedOperation migrate_operation(Service service, std::string vm_uuid, MigrateVePlan plan,
                                     std::string task_id) {
    co_await service.migrate_vm(std::move(vm_uuid), std::move(plan.host), plan.port,
                                std::move(plan.name), std::move(plan.path), std::move(task_id));
}

}  // namespace

net::Awaitable<TaskResult> ComputeService::migrate_ve(
    grpc::GrpcRequest<proto::MigrateVeRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_ve_task(std::move(request), proto::Operation::MIGRATE_VE,
                             [](proto::MigrateVeRequest&& message, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 auto plan = prepare_migrate_ve(message);
                                 if (!plan) {
                                     return korb::unexpected(std::move(plan).error());
                                 }
                                 return migrate_operation(service, std::move(vm_uuid),
                                                          std::move(*plan), std::move(task_id));
                             });
    });
}

}  // namespace korb_agent::compute
