// StateUpdate: a change notice from the SDK side to the store task, and NotificationCommand:
// a task flow's request to the notification task to re-read a VM or announce it gone.
//
// Both travel on bounded queues of 32 with any number of senders and one receiver. An update
// owns its SDK objects (each holds an SDK reference of its own); a message that cannot be
// delivered (the receiver has gone) is released by the sender at once, without a log line.
// VM id texts travel exactly as they were obtained (an event's issuer id, a flow's vm_uuid):
// the store task normalises them.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "agent/hvx/enums.hpp"
#include "agent/hvx/sdk/ct_template.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/server_info.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "agent/hvx/task_state.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/oneshot.hpp"

namespace korb_agent::hvx::notifications {

using hvx::TaskState;

// The current configuration of one VM.
struct VmConfigUpdate {
    sdk::VmConfig config;
};
// Every VM the host reports, in the SDK's order.
struct VmConfigListUpdate {
    std::vector<sdk::VmConfig> configs;
};
// The run state of one VM.
struct VmStateUpdate {
    std::string vm_uuid;
    enums::_VIRTUAL_MACHINE_STATE state;
};
// A VM that has left the host.
struct VmDeleted {
    std::string vm_uuid;
};
// The host's configuration, with a server object for further reads (the guest OS list).
struct ServerConfigUpdate {
    sdk::ServerConfig config;
    sdk::Server server;
};
// The host's identity.
struct ServerInfoUpdate {
    sdk::ServerInfo info;
};
// Every virtual network of the host.
struct VnListUpdate {
    std::vector<sdk::VnConfig> vns;
};
// The host's container templates of type 0 (possibly none).
struct CtTemplateListUpdate {
    std::vector<sdk::CtTemplate> templates;
};
// The connection to the local virtualization service is lost.
struct ServerDisconnected {};
// The new state of one task, with a progress or result message.
struct TaskStateUpdate {
    std::string task_id;
    TaskState state;
    std::string message;
};

using StateUpdate = std::variant<VmConfigUpdate, VmConfigListUpdate, VmStateUpdate, VmDeleted,
                                 ServerConfigUpdate, ServerInfoUpdate, VnListUpdate,
                                 CtTemplateListUpdate, ServerDisconnected, TaskStateUpdate>;

// The structural debug form: `VmStateUpdate("{...}", _VIRTUAL_MACHINE_STATE(805306372))`,
// `TaskStateUpdate { task_id: "...", state: Running, message: "..." }`, `ServerDisconnected`,
// SDK objects in their own debug form, lists in square brackets.
std::string debug(const StateUpdate& update);

// What a command asks of the notification task, for the VM the flow addresses as `vm_uuid`.
struct RefreshVmState {
    std::string vm_uuid;
};
struct RefreshVmConfig {
    std::string vm_uuid;
};
struct AnnounceVmDeleted {
    std::string vm_uuid;
};
using NotificationCommandKind = std::variant<RefreshVmState, RefreshVmConfig, AnnounceVmDeleted>;

// The reply carries no value: its arrival says that the command ran and that its update, if
// any, is queued.
struct CommandDone {};

struct NotificationCommand {
    runtime::OneshotSender<CommandDone> reply;
    NotificationCommandKind kind;
};

inline constexpr std::size_t kStateUpdateQueueCapacity = 32;
inline constexpr std::size_t kCommandQueueCapacity = 32;

using StateUpdateSender = runtime::Sender<StateUpdate>;
using StateUpdateReceiver = runtime::Receiver<StateUpdate>;
using CommandSender = runtime::Sender<NotificationCommand>;
using CommandReceiver = runtime::Receiver<NotificationCommand>;

// The StateUpdate queue (bounded, 32).
inline std::pair<StateUpdateSender, StateUpdateReceiver> state_update_channel() {
    return runtime::channel<StateUpdate>(kStateUpdateQueueCapacity);
}
// The NotificationCommand queue (bounded, 32).
inline std::pair<CommandSender, CommandReceiver> command_channel() {
    return runtime::channel<NotificationCommand>(kCommandQueueCapacity);
}

}  // namespace korb_agent::hvx::notifications
