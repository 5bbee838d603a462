// The requests that edit one VE's configuration: ChangeVe, AddVeDisk, RemoveVeDisk, AddVeIface
// and RemoveVeIface run the pipeline's VE form; the handler step converts the request and starts
// one `Service` operation. (ChangeVeDisk and ChangeVeIface are refused in compute_service.cpp.)
//
//   ChangeVe        CHANGE_VE        change_ve_to_request      Service::change_vm
//   AddVeDisk       ADD_VE_DISK      add_ve_disk_to_request    Service::add_disk_to_vm
//   RemoveVeDisk    REMOVE_VE_DISK   remove_ve_disk_index      Service::remove_disk_from_vm
//   AddVeIface      ADD_VE_IFACE     add_ve_iface_to_request   Service::add_iface_to_vm
//   RemoveVeIface   REMOVE_VE_IFACE  remove_ve_iface_index     Service::remove_iface_from_vm
#include <cstdint>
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

// The operations own their `Service` clone for as long as they run. (The task id arrives as an
// optional already: no temporary inside the co_await, which g++ 12 may destroy twice.)
UnstartedOperation change_operation(Service service, std::string vm_uuid,
                                    std::optional<std::string> task_id,
                                    hvx::service::ChangeVmRequest changes) {
    // change_vm takes the task id before the changes; the other four Service calls here take it
    // last.
    co_await service.change_vm(std::move(vm_uuid), std::move(task_id), std::move(changes));
}

// Parameters are taken by value so that the coroutine frame holds its own copies. The handler step
// that creates this coroutine returns straight away, and a reference to its local `disk` would
// dangle once the operation came to use it.
UnstartedOperation add_disk_operation(Service service, std::string vm_uuid,
                                      hvx::service::VeDiskConfig disk,
                                      std::optional<std::string> task_id) {
    co_await service.add_disk_to_vm(std::move(vm_uuid), std::move(disk), std::move(task_id));
}

UnstartedOperation remove_disk_operation(Service service, std::string vm_uuid,
                                         std::uint32_t disk_index,
                                         std::optional<std::string> task_id) {
    // The index is a plain number and is passed by copy; the strings are moved because this call
    // is their last use.
    co_await service.remove_disk_from_vm(std::move(vm_uuid), disk_index, std::move(task_id));
}

// `iface` is moved twice: from the handler step's local result into this frame, then from the
// frame into the Service call.
UnstartedOperation add_iface_operation(Service service, std::string vm_uuid,
                                       hvx::service::VeIfaceConfig iface,
                                       std::optional<std::string> task_id) {
    co_await service.add_iface_to_vm(std::move(vm_uuid), std::move(iface), std::move(task_id));
}

UnstartedOperation remove_iface_operation(Service service, std::string vm_uuid,
                                          std::uint32_t iface_index,
                                          std::optional<std::string> task_id) {
    // The call is awaited here, not handed back to the caller, because it runs on this frame's
    // `service`: the frame has to stay alive until the call has finished.
    co_await service.remove_iface_from_vm(std::move(vm_uuid), iface_index, std::move(task_id));
}

}  // namespace

// The returned awaitable holds `this` as a bare pointer, so the ComputeService has to outlive it.
// The same goes for the other four methods below.
net::Awaitable<TaskResult> ComputeService::change_ve(
    grpc::GrpcRequest<proto::ChangeVeRequest> request) {
    // The closure owns the request because the parameter is gone once this function has returned.
    // `mutable` lets the request be moved out again; in a const closure it could not be. After
    // that move the closure is spent, so it can run only once.
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_ve_task(std::move(request), proto::Operation::CHANGE_VE,
                             [](proto::ChangeVeRequest&& message, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 // Conversion comes before the operation is created, so a request
                                 // that does not convert ends here with its error and makes no
                                 // Service call.
                                 auto changes = change_ve_to_request(message);
                                 if (!changes) {
                                     return korb::unexpected(std::move(changes).error());
                                 }
                                 // `service` arrives as a const reference and is copied into the
                                 // coroutine's parameter, while the other arguments are moved. The
                                 // task id turns from a string into an optional here, and that
                                 // optional holds a value even if the string is empty.
                                 return change_operation(service, std::move(vm_uuid),
                                                         std::move(task_id), std::move(*changes));
                             });
    });
}

net::Awaitable<TaskResult> ComputeService::add_ve_disk(
    grpc::GrpcRequest<proto::AddVeDiskRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        // The step captures nothing: the message, the service, the VE's uuid and the task id all
        // reach it as arguments from start_ve_task. It therefore depends on no state of this
        // object.
        return start_ve_task(std::move(request), proto::Operation::ADD_VE_DISK,
                             [](proto::AddVeDiskRequest&& message, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 auto disk = add_ve_disk_to_request(message);
                                 if (!disk) {
                                     return korb::unexpected(std::move(disk).error());
                                 }
                                 // `*disk` may be read only after the check above, since a failed
                                 // conversion holds an error and no disk.
                                 return add_disk_operation(service, std::move(vm_uuid),
                                                           std::move(*disk), std::move(task_id));
                             });
    });
}

net::Awaitable<TaskResult> ComputeService::remove_ve_disk(
    grpc::GrpcRequest<proto::RemoveVeDiskRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_ve_task(std::move(request), proto::Operation::REMOVE_VE_DISK,
                             [](proto::RemoveVeDiskRequest&& message, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 auto index = remove_ve_disk_index(message);
                                 // This tests whether the conversion failed, not whether the index
                                 // is zero: a result holding index 0 passes the check and 0 goes
                                 // on to the operation.
                                 if (!index) {
                                     return korb::unexpected(std::move(index).error());
                                 }
                                 return remove_disk_operation(service, std::move(vm_uuid), *index,
                                                              std::move(task_id));
                             });
    });
}

net::Awaitable<TaskResult> ComputeService::add_ve_iface(
    grpc::GrpcRequest<proto::AddVeIfaceRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_ve_task(std::move(request), proto::Operation::ADD_VE_IFACE,
                             [](proto::AddVeIfaceRequest&& message, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 // The message is only read here; the converted `iface` is a
                                 // separate value, which is why it can be moved into the operation
                                 // after this step's message is gone.
                                 auto iface = add_ve_iface_to_request(message);
                                 if (!iface) {
                                     return korb::unexpected(std::move(iface).error());
                                 }
                                 return add_iface_operation(service, std::move(vm_uuid),
                                                            std::move(*iface), std::move(task_id));
                             });
    });
}

net::Awaitable<TaskResult> ComputeService::remove_ve_iface(
    grpc::GrpcRequest<proto::RemoveVeIfaceRequest> request) {
    return run_when_awaited([this, request = std::move(request)]() mutable {
        return start_ve_task(std::move(request), proto::Operation::REMOVE_VE_IFACE,
                             [](proto::RemoveVeIfaceRequest&& message, const Service& service,
                                std::string vm_uuid, std::string task_id) -> HandlerStepResult {
                                 auto index = remove_ve_iface_index(message);
                                 // As with disks, index 0 is a valid result here and only an error
                                 // leaves through this branch.
                                 if (!index) {
                                     return korb::unexpected(std::move(index).error());
                                 }
                                 // `*index` is copied into the coroutine, so the operation keeps
                                 // no link to this step's local result.
                                 return remove_iface_operation(service, std::move(vm_uuid), *index,
                                                               std::move(task_id));
                             });
    });
}

}  // namespace korb_agent::compute
