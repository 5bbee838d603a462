// The requests that change one VE's run state or delete it: DeleteVe, StartVe, StopVe,
// PauseVe, SuspendVe, ResumeVe, RebootVe and RestartVe run the pipeline's VE form and start one
// `Service` operation each.
//
// clang-format off
//   DeleteVe   DELETE_VE   Service::delete_vm
//   StartVe    START_VE    Service::start_vm
//   StopVe     STOP_VE     Service::stop_vm     force: the request's `force`, false when absent
//   PauseVe    PAUSE_VE    Service::pause_vm    acpi: always false
//   SuspendVe  SUSPEND_VE  Service::suspend_vm
//   ResumeVe   RESUME_VE   Service::resume_vm
//   RebootVe   REBOOT_VE   Service::reset_vm    (the SDK's reset; the task keeps REBOOT_VE)
//   RestartVe  RESTART_VE  Service::restart_vm
// clang-format on
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/pipeline.hpp"
#include "agent/hvx/service/service.hpp"

namespace korb_agent::compute {

namespace {

using TaskResult = grpc::UnaryResult<proto::TaskResponse>;
using hvx::service::Service;

// The operations own their `Service` clone for as long as they run.
using PlainVmMethod = boost::asio::awaitable<void> (Service::*)(std::string,
                                                                std::optional<std::string>) const;
using FlagVmMethod = boost::asio::awaitable<void> (Service::*)(std::string, bool,
                                                               std::optional<std::string>) const;

UnstartedOperation plain_vm_operation(Service service, PlainVmMethod method, std::string vm_uuid,
                                      std::optional<std::string> task_id) {
    co_await (service.*method)(std::move(vm_uuid), std::move(task_id));
}

UnstartedOperation flag_vm_operation(Service service, FlagVmMethod method, std::string vm_uuid,
                                     bool flag, std::optional<std::string> task_id) {
    co_await (service.*method)(std::move(vm_uuid), flag, std::move(task_id));
}

// A handler step that starts `method` and cannot fail.
template <class Req>
auto plain_step(PlainVmMethod method) {
    return [method](Req&&, const Service& service, std::string vm_uuid,
                    std::string task_id) -> HandlerStepResult {
        return plain_vm_operation(service, method, std::move(vm_uuid), std::move(task_id));
    };
}

}  // namespace

#define KORB_PLAIN_VE_REQUEST(op, Req, OPERATION, method)                                  \
    net::Awaitable<TaskResult> ComputeService::op(grpc::GrpcRequest<proto::Req> request) { \
        return run_when_awaited([this, request = std::move(request)]() mutable {           \
            return start_ve_task(std::move(request), proto::Operation::OPERATION,          \
                                 plain_step<proto::Req>(&Service::method));                \
        });                                                                                \
    }
KORB_PLAIN_VE_REQUEST(delete_ve, DeleteVeRequest, DELETE_VE, delete_vm)
KORB_PLAIN_VE_REQUEST(start_ve, StartVeRequest, START_VE, start_vm)
KORB_PLAIN_VE_REQUEST(suspend_ve, SuspendVeRequest, SUSPEND_VE, suspend_vm)
KORB_PLAIN_VE_REQUEST(resume_ve, ResumeVeRequest, RESUME_VE, resume_vm)
KORB_PLAIN_VE_REQUEST(reboot_ve, RebootVeRequest, REBOOT_VE, reset_vm)
KORB_PLAIN_VE_REQUEST(restart_ve, RestartVeRequest, RESTART_VE, restart_vm)
#undef KORB_PLAIN_VE_REQUEST

net::Awaitable<TaskResult> ComputeService::stop_ve(
    grpc::GrpcRequest<proto::StopVeRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_ve_task(std::move(request), proto::Operation::STOP_VE,
                             [](proto::StopVeRequest&& message, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 const bool force = message.has_force() && message.force();
                                 return flag_vm_operation(service, &Service::stop_vm,
                                                          std::move(vm_uuid), force,
                                                          std::move(task_id));
                             });
    });
}

net::Awaitable<TaskResult> ComputeService::pause_ve(
    grpc::GrpcRequest<proto::PauseVeRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_ve_task(std::move(request), proto::Operation::PAUSE_VE,
                             [](proto::PauseVeRequest&&, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 return flag_vm_operation(service, &Service::pause_vm,
                                                          std::move(vm_uuid), false,
                                                          std::move(task_id));
                             });
    });
}

}  // namespace korb_agent::compute
