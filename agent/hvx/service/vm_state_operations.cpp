// The eight operations that change one VM's run state or delete it: start, stop, pause,
// resume, suspend, reset, restart and delete. They share `simple_vm_flow`; each runs inside its
// own span, named like the `Service` method, through `TaskContext::run_task_flow`.
#include "agent/hvx/service/vm_state_operations.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/job/job_operation.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"

namespace korb_agent::hvx::service {

namespace asio = boost::asio;

namespace {

// `HvxVm_StopEx` mode and flags.
constexpr std::uint32_t kStopModeForced = 0;
// Each mode goes with the flags constant of the same suffix, and `stop_vm` picks the pair by
// `force`: a forced stop passes (0, 0x800), a normal one (1, 0x1000).
constexpr std::uint32_t kStopFlagsForced = 0x800;
constexpr std::uint32_t kStopModeNormal = 1;
constexpr std::uint32_t kStopFlagsNormal = 0x1000;

// What distinguishes one of the eight operations.
struct VmStateOperation {
    // The `Service` methods fill this struct by position, and the first two members have the same
    // type, so swapping them would still compile. Both are views that own no text; the callers
    // pass string literals, which outlive the coroutine.
    std::string_view span_name;  // the `Service` method's name
    std::string_view operation;  // the name in task messages and log lines
    // Picks the notification command sent after the SDK job has succeeded; only `delete_vm` sets
    // it.
    bool announce_deletion = false;
    // Moved into the flow and run once there, after the VM's configuration has been read.
    VmJobCall call;
    // The one flag the span records between `vm_uuid` and `task_id` (stop: `force`, pause:
    // `acpi`), if any.
    std::optional<std::pair<std::string_view, bool>> flag;
};

// Each form of the field list needs its own `KORB_SPAN`: with `force` set, `stop_vm` records
// `vm_uuid`, `force`, `task_id`; `start_vm` has no flag and records just the two identifiers.
log::Span operation_span(const VmStateOperation& op, const std::string& vm_uuid,
                         const std::optional<std::string>& task_id) {
    if (op.flag) {
        return KORB_SPAN(
            log::Level::Info, kLogTarget, op.span_name,
            (log::text("vm_uuid", vm_uuid), log::display(op.flag->first, op.flag->second),
             log::debug("task_id", task_id)));
    }
    return KORB_SPAN(log::Level::Info, kLogTarget, op.span_name,
                     (log::text("vm_uuid", vm_uuid), log::debug("task_id", task_id)));
}

// Takes its arguments by value because the `Service` methods are plain functions that return this
// awaitable: the coroutine frame must own the strings once they have returned. `service` stays a
// reference and has to outlive the awaitable.
asio::awaitable<void> run_vm_state_operation(const Service& service, std::string vm_uuid,
                                             std::optional<std::string> task_id,
                                             VmStateOperation op) {
    // Built first, because the lines below move `task_id` and `vm_uuid` away.
    const log::Span span = operation_span(op, vm_uuid, task_id);
    const auto entered = span.enter();
    const TaskContext context(service, std::move(task_id), op.operation);
    // The lambda captures by reference, which holds because this frame stays suspended until the
    // flow has ended. It moves `vm_uuid` and `op.call` out, so it can be run only once.
    co_await context.run_task_flow([&](const TaskContext& ctx) {
        return simple_vm_flow(ctx, std::move(vm_uuid), op.announce_deletion, std::move(op.call));
    });
}

// Binds an SDK endpoint to its extra arguments. They are copied into the closure, since it runs
// only after the configuration has been read. With `HvxVm_StopEx` and (0, 0x800) the later call is
// `start_job(config.handle, 0, 0x800)`. The argument types are deduced from the caller, so callers
// cast where the endpoint needs an exact type.
template <class Ep, class... Args>
VmJobCall direct_call(Args... args) {
    return [args...](const sdk::VmConfig& config) {
        return job::start_job<Ep>(config.handle, args...);
    };
}

}  // namespace

asio::awaitable<FlowResult> simple_vm_flow(const TaskContext& context, std::string vm_uuid,
                                           bool announce_deletion, VmJobCall call) {
    auto config_job = context.service().server().get_vm_config(vm_uuid);
    auto config = co_await std::move(config_job).wait();
    if (!config) {
        co_return korb::unexpected(
            FlowError(config.error())
                .context(fmt::format("get VM config for {}", context.operation())));
    }
    // The name serves the log line alone, so a failed read does not end the flow.
    std::string name = "Unknown";
    if (auto read = config->get_name()) {
        name = std::move(*read);
    }
    KORB_INFO(kLogTarget, "Operation {}: {} ({})", context.operation(), log::escaped(name),
              log::escaped(vm_uuid));
    // `call` yields either a job or an error, and the result is handed on unchecked; the flow
    // looks for a failure once, after the wait.
    job::JobFuture<void> sdk_job(call(*config));
    auto done = co_await std::move(sdk_job).wait();
    if (!done) {
        co_return korb::unexpected(
            FlowError(done.error()).context(std::string(context.operation())));
    }
    // (The kind is made before the co_await: g++ 12 mishandles temporaries inside one.)
    notifications::NotificationCommandKind kind =
        announce_deletion
            ? notifications::NotificationCommandKind(notifications::AnnounceVmDeleted{vm_uuid})
            : notifications::NotificationCommandKind(notifications::RefreshVmState{vm_uuid});
    // The reply is the flow's result, so an error here is reported even though the SDK job has
    // already succeeded.
    co_return co_await context.wait_for_notification_update(std::move(kind));
}

asio::awaitable<void> Service::start_vm(std::string vm_uuid,
                                        std::optional<std::string> task_id) const {
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"start_vm", "start VM", false, direct_call<ep::HvxVm_Start>(), std::nullopt});
}

asio::awaitable<void> Service::stop_vm(std::string vm_uuid, bool force,
                                       std::optional<std::string> task_id) const {
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"stop_vm", "stop VM", false,
         force ? direct_call<ep::HvxVm_StopEx>(kStopModeForced, kStopFlagsForced)
               : direct_call<ep::HvxVm_StopEx>(kStopModeNormal, kStopFlagsNormal),
         std::pair<std::string_view, bool>("force", force)});
}

// `acpi` becomes 1 or 0 as a 32-bit value, because `direct_call` would otherwise deduce `bool`;
// the span still records the bool itself.
asio::awaitable<void> Service::pause_vm(std::string vm_uuid, bool acpi,
                                        std::optional<std::string> task_id) const {
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"pause_vm", "pause VM", false,
         direct_call<ep::HvxVm_Pause>(static_cast<std::uint32_t>(acpi ? 1 : 0)),
         std::pair<std::string_view, bool>("acpi", acpi)});
}

asio::awaitable<void> Service::resume_vm(std::string vm_uuid,
                                         std::optional<std::string> task_id) const {
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"resume_vm", "resume VM", false, direct_call<ep::HvxVm_Resume>(), std::nullopt});
}

asio::awaitable<void> Service::suspend_vm(std::string vm_uuid,
                                          std::optional<std::string> task_id) const {
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"suspend_vm", "suspend VM", false, direct_call<ep::HvxVm_Suspend>(), std::nullopt});
}

asio::awaitable<void> Service::reset_vm(std::string vm_uuid,
                                        std::optional<std::string> task_id) const {
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"reset_vm", "reset VM", false, direct_call<ep::HvxVm_Reset>(), std::nullopt});
}

// One SDK job, not a stop followed by a start, so there is a single wait and a single state
// refresh at the end.
asio::awaitable<void> Service::restart_vm(std::string vm_uuid,
                                          std::optional<std::string> task_id) const {
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"restart_vm", "restart VM", false, direct_call<ep::HvxVm_Restart>(), std::nullopt});
}

// Ends with the announcement of the removal, as there is no VM state left to re-read. The null is
// cast because a bare `nullptr` would be deduced as `std::nullptr_t` and not as a handle.
asio::awaitable<void> Service::delete_vm(std::string vm_uuid,
                                         std::optional<std::string> task_id) const {
    // The second argument is the devices to delete with the VM: none given, all of them.
    return run_vm_state_operation(
        *this, std::move(vm_uuid), std::move(task_id),
        {"delete_vm", "delete VM", true,
         direct_call<ep::HvxVm_Delete>(static_cast<HvxHandle>(nullptr)), std::nullopt});
}

}  // namespace korb_agent::hvx::service
