// The five configuration-editing operations of `Service` (change_vm, add_disk_to_vm,
// remove_disk_from_vm, add_iface_to_vm, remove_iface_from_vm) and their flows. Each operation
// runs inside its own INFO span, named like the method, through `TaskContext::run_task_flow`.
#include "agent/hvx/service/vm_edit_operations.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/sdk/vm_hard_disk.hpp"
#include "agent/hvx/sdk/vm_net_adapter.hpp"
#include "agent/hvx/service/change_vm_applier.hpp"
#include "agent/hvx/service/device_appliers.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"

namespace korb_agent::hvx::service {

namespace asio = boost::asio;

namespace {

// Every co_await below takes named objects only: g++ 12 may destroy temporaries of a co_await
// expression twice.

// A progress message of the task.
asio::awaitable<void> progress(const TaskContext& context, const char* text) {
    std::string message(text);
    co_await context.report_progress(std::move(message));
}

// The failure of a step: the SDK error under the step's context phrase.
korb::Unexpected<FlowError> failed(const Error& error, const char* phrase) {
    // The phrase reaches neither the task's message nor the ERROR line, because flow_outcome shows
    // the SDK error's own text in both. It only tells the steps apart inside the FlowError.
    return korb::unexpected(FlowError(error).context(phrase));
}

// The re-read that ends every flow; its failure is the flow's, with no phrase added.
asio::awaitable<FlowResult> refresh_config(const TaskContext& context, std::string vm_uuid) {
    notifications::NotificationCommandKind kind(notifications::RefreshVmConfig{std::move(vm_uuid)});
    // When this fails after a commit, the task ends Failed although the change is already
    // committed; nothing here undoes it.
    co_return co_await context.wait_for_notification_update(std::move(kind));
}

// Opens an edit of `config`: the configuration the begin-edit job yields, or the step's failure.
asio::awaitable<korb::Expected<sdk::VmConfig, FlowError>> begin_edit(const sdk::VmConfig& config,
                                                                     const char* phrase) {
    auto job = config.begin_edit();
    // wait() consumes the job, hence the move; the job is a named local so that it lives across
    // the suspension.
    auto edit = co_await std::move(job).wait();
    if (!edit) {
        co_return failed(edit.error(), phrase);
    }
    // Callers use this differently: change_vm_flow edits and commits the returned object, while
    // the four device flows drop it and go on with the config they passed in.
    co_return std::move(*edit);
}

// Commits the edit open on `config`: the configuration the commit job yields, or the step's
// failure.
asio::awaitable<korb::Expected<sdk::VmConfig, FlowError>> commit(const sdk::VmConfig& config,
                                                                 const char* phrase) {
    // Must be called on the same object the changes were made through: *edit in change_vm_flow,
    // *config in the device flows.
    auto job = config.commit();
    auto committed = co_await std::move(job).wait();
    if (!committed) {
        co_return failed(committed.error(), phrase);
    }
    co_return std::move(*committed);
}

// Each flow reads the configuration anew through this, so it never edits one kept from an earlier
// operation. A failed read ends the flow before an edit is opened.
asio::awaitable<korb::Expected<sdk::VmConfig, FlowError>> read_vm_config(const TaskContext& context,
                                                                         const std::string& vm_uuid,
                                                                         const char* phrase) {
    auto job = context.service().server().get_vm_config(vm_uuid);
    auto config = co_await std::move(job).wait();
    if (!config) {
        co_return failed(config.error(), phrase);
    }
    co_return std::move(*config);
}

// Takes no phrase because its callers, the two add flows, need it for the same purpose: the SDK
// calls that add a device take the host's configuration.
asio::awaitable<korb::Expected<sdk::ServerConfig, FlowError>> read_server_config(
    const TaskContext& context) {
    auto job = context.service().server().get_config();
    auto config = co_await std::move(job).wait();
    if (!config) {
        co_return failed(config.error(), "get server config");
    }
    co_return std::move(*config);
}

// The device of kind `Device` with `index` removed from the edit open on `config`.
template <class Device>
FlowResult remove_device(const sdk::VmConfig& config, std::uint32_t index, const char* find_phrase,
                         const char* not_found, const char* remove_phrase) {
    // The lookup has three outcomes: an SDK error, success with no device, and a device. The first
    // test covers the error, the second the missing device, and only after both may the device be
    // used.
    auto found = config.get_dev_by_index<Device>(index);
    if (!found) {
        return failed(found.error(), find_phrase);
    }
    if (!*found) {
        // A missing index is not an SDK error, so for index 3 the task reads "Operation remove
        // disk failed: UNKNOWN ERROR" and "disk index 3 not found" goes to the ERROR line.
        // fmt::runtime is needed because the pattern arrives as a parameter and cannot be checked
        // at compile time; it may use one argument only.
        return korb::unexpected(FlowError::other(fmt::format(fmt::runtime(not_found), index)));
    }
    // Changes only the open edit; the caller must still commit.
    if (auto removed = (*found)->remove(); !removed) {
        return failed(removed.error(), remove_phrase);
    }
    return {};
}

}  // namespace

// ---- flows ------------------------------------------------------------------------------------

asio::awaitable<FlowResult> change_vm_flow(const TaskContext& context, std::string vm_uuid,
                                           ChangeVmRequest request) {
    // The order is fixed: read, begin the edit, apply, commit, refresh. A failed step returns at
    // once and skips the later ones; the task's final update is left to finish_flow, so a flow
    // must not send one itself.
    co_await progress(context, "Starting VE property update");
    KORB_INFO(kLogTarget, "Starting VE update flow for VM: {}", log::escaped(vm_uuid));
    auto config = co_await read_vm_config(context, vm_uuid, "get VM config for property update");
    if (!config) {
        // The helper has already added its phrase, so the error goes up unchanged; the same holds
        // after the other helper calls below.
        co_return korb::unexpected(std::move(config).error());
    }
    co_await progress(context, "Retrieved VM configuration");
    KORB_INFO(kLogTarget, "Got VM config, starting edit mode");
    co_await progress(context, "Starting VM configuration editing");
    // From here on edit is the configuration to change; config only served to open it.
    auto edit = co_await begin_edit(*config, "begin VM config edit for property update");
    if (!edit) {
        co_return korb::unexpected(std::move(edit).error());
    }
    co_await progress(context, "Applying property changes");
    // The requested properties go into one edit. If applying fails, the flow leaves before the
    // commit, so properties set before the failure are not committed.
    if (auto applied = apply_property_changes(vm_uuid, request, *edit, context.service().server());
        !applied) {
        co_return failed(applied.error(), "apply property updates");
    }
    KORB_INFO(kLogTarget, "Property updates applied successfully, committing changes");
    // The committed configuration is held to the end of the flow and never read.
    auto committed = co_await commit(*edit, "commit VM config after property update");
    if (!committed) {
        co_return korb::unexpected(std::move(committed).error());
    }
    co_await progress(context, "Changes committed successfully, retrieving updated configuration");
    KORB_INFO(kLogTarget, "Changes committed successfully for VM '{}', getting updated config",
              log::escaped(vm_uuid));
    // vm_uuid is moved only here because the log line above still reads it.
    co_return co_await refresh_config(context, std::move(vm_uuid));
}

// The new disk is added inside the edit, configured, and only then committed, so a failure while
// configuring it leaves no half-configured disk committed.
asio::awaitable<FlowResult> add_disk_flow(const TaskContext& context, std::string vm_uuid,
                                          VeDiskConfig disk) {
    co_await progress(context, "Starting disk addition to VM");
    KORB_INFO(kLogTarget, "Starting add disk flow for VM: {}", log::escaped(vm_uuid));
    auto config = co_await read_vm_config(context, vm_uuid, "get VM config for add disk");
    if (!config) {
        co_return korb::unexpected(std::move(config).error());
    }
    co_await progress(context, "Start VM configuration editing");
    {
        // Opens the edit on config, which takes the changes below; edit itself only reports
        // whether that worked.
        auto edit = co_await begin_edit(*config, "begin VM config edit for add disk");
        if (!edit) {
            co_return korb::unexpected(std::move(edit).error());
        }
    }  // the begin-edit job's configuration is released here, unread
    co_await progress(context, "Adding disk device to VM");
    // Read while the edit is open, so a failure here returns without a commit.
    auto server_config = co_await read_server_config(context);
    if (!server_config) {
        co_return korb::unexpected(std::move(server_config).error());
    }
    // The result is the device just added to the edit; it still has to be filled in from the
    // request.
    auto hard_disk = config->add_disk_device(*server_config);
    if (!hard_disk) {
        co_return failed(hard_disk.error(), "add disk device to VM");
    }
    if (auto applied = apply_disk_config(disk, *hard_disk); !applied) {
        co_return failed(applied.error(), "apply disk config");
    }
    KORB_INFO(kLogTarget, "Disk configured successfully, committing changes");
    {
        auto committed = co_await commit(*config, "commit VM config after add disk");
        if (!committed) {
            co_return korb::unexpected(std::move(committed).error());
        }
    }  // the committed configuration is released at once
    KORB_INFO(kLogTarget, "Add disk flow completed for VM {}", log::escaped(vm_uuid));
    // The disk is already committed at this point, so the result depends on the refresh alone.
    co_return co_await refresh_config(context, std::move(vm_uuid));
}

// disk_index is checked only once the edit is open, against the configuration read by this call;
// an unknown one ends the flow with no commit.
asio::awaitable<FlowResult> remove_disk_flow(const TaskContext& context, std::string vm_uuid,
                                             std::uint32_t disk_index) {
    co_await progress(context, "Starting disk removal from VM");
    KORB_INFO(kLogTarget, "Starting remove disk flow for VM: {} disk: {}", log::escaped(vm_uuid),
              disk_index);
    auto config = co_await read_vm_config(context, vm_uuid, "get VM config for remove disk");
    if (!config) {
        co_return korb::unexpected(std::move(config).error());
    }
    co_await progress(context, "Start VM configuration editing");
    {
        auto edit = co_await begin_edit(*config, "begin VM config edit for remove disk");
        if (!edit) {
            co_return korb::unexpected(std::move(edit).error());
        }
    }
    co_await progress(context, "Removing disk from VM");
    // The device type selects what the index counts: with VmHardDisk, index 0 means a hard disk
    // and not a network adapter.
    if (auto removed =
            remove_device<sdk::VmHardDisk>(*config, disk_index, "get disk device by index",
                                           "disk index {} not found", "remove disk device");
        !removed) {
        // Already a FlowResult holding the error, so it is returned without rewrapping.
        co_return removed;
    }
    KORB_INFO(kLogTarget, "Disk {} removed successfully, committing changes", disk_index);
    {
        auto committed = co_await commit(*config, "commit VM config after remove disk");
        if (!committed) {
            co_return korb::unexpected(std::move(committed).error());
        }
    }  // the committed configuration is released at once
    KORB_INFO(kLogTarget, "Remove disk flow completed for VM {}", log::escaped(vm_uuid));
    co_return co_await refresh_config(context, std::move(vm_uuid));
}

// Follows add_disk_flow step for step, with a network adapter in place of the disk.
asio::awaitable<FlowResult> add_iface_flow(const TaskContext& context, std::string vm_uuid,
                                           VeIfaceConfig iface) {
    co_await progress(context, "Starting interface addition to VM");
    KORB_INFO(kLogTarget, "Starting add interface flow for VM: {}", log::escaped(vm_uuid));
    auto config = co_await read_vm_config(context, vm_uuid, "get VM config for add interface");
    if (!config) {
        co_return korb::unexpected(std::move(config).error());
    }
    co_await progress(context, "Start VM configuration editing");
    {
        auto edit = co_await begin_edit(*config, "begin VM config edit for add interface");
        if (!edit) {
            co_return korb::unexpected(std::move(edit).error());
        }
    }
    co_await progress(context, "Adding network interface to VM");
    // Only add_network_device uses this, but it must be at hand before the adapter can be added.
    auto server_config = co_await read_server_config(context);
    if (!server_config) {
        co_return korb::unexpected(std::move(server_config).error());
    }
    auto adapter = config->add_network_device(*server_config);
    if (!adapter) {
        co_return failed(adapter.error(), "add network device to VM");
    }
    // A setting that cannot be applied returns before the commit, so the adapter added above is
    // not committed either.
    if (auto applied = apply_iface_config(iface, *adapter); !applied) {
        co_return failed(applied.error(), "apply interface config");
    }
    KORB_INFO(kLogTarget, "Interface configured successfully, committing changes");
    {
        auto committed = co_await commit(*config, "commit VM config after add interface");
        if (!committed) {
            co_return korb::unexpected(std::move(committed).error());
        }
    }  // the committed configuration is released at once
    KORB_INFO(kLogTarget, "Add interface flow completed for VM {}", log::escaped(vm_uuid));
    co_return co_await refresh_config(context, std::move(vm_uuid));
}

// Shares remove_device with the disk flow; the device type and the texts are what differ.
asio::awaitable<FlowResult> remove_iface_flow(const TaskContext& context, std::string vm_uuid,
                                              std::uint32_t iface_index) {
    co_await progress(context, "Starting interface removal from VM");
    KORB_INFO(kLogTarget, "Starting remove interface flow for VM: {} interface: {}",
              log::escaped(vm_uuid), iface_index);
    auto config = co_await read_vm_config(context, vm_uuid, "get VM config for remove interface");
    if (!config) {
        co_return korb::unexpected(std::move(config).error());
    }
    co_await progress(context, "Start VM configuration editing");
    {
        auto edit = co_await begin_edit(*config, "begin VM config edit for remove interface");
        if (!edit) {
            co_return korb::unexpected(std::move(edit).error());
        }
    }
    co_await progress(context, "Removing network interface from VM");
    // With index 2 and no such adapter, the error text becomes "interface index 2 not found" and
    // the flow stops before the commit.
    if (auto removed = remove_device<sdk::VmNetAdapter>(
            *config, iface_index, "get network adapter by index", "interface index {} not found",
            "remove network interface");
        !removed) {
        co_return removed;
    }
    KORB_INFO(kLogTarget, "Interface {} removed successfully, committing changes", iface_index);
    {
        auto committed = co_await commit(*config, "commit VM config after remove interface");
        if (!committed) {
            co_return korb::unexpected(std::move(committed).error());
        }
    }  // the committed configuration is released at once
    KORB_INFO(kLogTarget, "Remove interface flow completed for VM {}", log::escaped(vm_uuid));
    // Comes after the commit so that the re-read can find the configuration without the adapter.
    co_return co_await refresh_config(context, std::move(vm_uuid));
}

// ---- the Service operations -------------------------------------------------------------------

asio::awaitable<void> Service::change_vm(std::string vm_uuid, std::optional<std::string> task_id,
                                         ChangeVmRequest request) const {
    // Reads vm_uuid and task_id before the lines below move them away, so the span must be made
    // first.
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "change_vm",
                  (log::text("vm_uuid", vm_uuid), log::debug("task_id", task_id)));
    // Entered before the context is built, whose constructor logs "Initiating change VM
    // operation", so that this line falls inside the span.
    const auto entered = span.enter();
    // Lives in this coroutine's frame. The flow holds a reference to it, which stays valid because
    // the co_await below lasts until the flow has ended.
    const TaskContext context(*this, std::move(task_id), "change VM");
    // run_task_flow calls the lambda once, before it returns, so the lambda may capture by
    // reference and move out of the captures; from then on the flow owns its arguments by value.
    co_await context.run_task_flow([&](const TaskContext& ctx) {
        return change_vm_flow(ctx, std::move(vm_uuid), std::move(request));
    });
}

asio::awaitable<void> Service::add_disk_to_vm(std::string vm_uuid, VeDiskConfig disk,
                                              std::optional<std::string> task_id) const {
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "add_disk_to_vm",
                  (log::text("vm_uuid", vm_uuid), log::debug("task_id", task_id)));
    const auto entered = span.enter();
    // The name appears in the task's messages, as in "Operation add disk completed". The context
    // keeps only a view of it, so it has to be a literal or something else that outlives the
    // context.
    const TaskContext context(*this, std::move(task_id), "add disk");
    co_await context.run_task_flow([&](const TaskContext& ctx) {
        return add_disk_flow(ctx, std::move(vm_uuid), std::move(disk));
    });
}

asio::awaitable<void> Service::remove_disk_from_vm(std::string vm_uuid, std::uint32_t disk_index,
                                                   std::optional<std::string> task_id) const {
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "remove_disk_from_vm",
                  (log::text("vm_uuid", vm_uuid), log::display("disk_index", disk_index),
                   log::debug("task_id", task_id)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "remove disk");
    co_await context.run_task_flow([&](const TaskContext& ctx) {
        return remove_disk_flow(ctx, std::move(vm_uuid), disk_index);
    });
}

asio::awaitable<void> Service::add_iface_to_vm(std::string vm_uuid, VeIfaceConfig iface,
                                               std::optional<std::string> task_id) const {
    // emulated_type is recorded under the field name mode, and must be read here, before iface is
    // moved into the flow.
    const log::Span span = KORB_SPAN(log::Level::Info, kLogTarget, "add_iface_to_vm",
                                     (log::text("vm_uuid", vm_uuid), log::debug("task_id", task_id),
                                      log::text("mode", iface.emulated_type)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "add interface");
    // A failed flow does not fail this co_await: the error goes to the log and the task, and the
    // caller of the method gets no result to check.
    co_await context.run_task_flow([&](const TaskContext& ctx) {
        return add_iface_flow(ctx, std::move(vm_uuid), std::move(iface));
    });
}

asio::awaitable<void> Service::remove_iface_from_vm(std::string vm_uuid, std::uint32_t iface_index,
                                                    std::optional<std::string> task_id) const {
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "remove_iface_from_vm",
                  (log::text("vm_uuid", vm_uuid), log::display("iface_index", iface_index),
                   log::debug("task_id", task_id)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "remove interface");
    // Returns once the final update is queued, or dropped because there is no task id or the queue
    // is closed; a full queue holds the operation open until there is room.
    co_await context.run_task_flow([&](const TaskContext& ctx) {
        return remove_iface_flow(ctx, std::move(vm_uuid), iface_index);
    });
}

}  // namespace korb_agent::hvx::service
