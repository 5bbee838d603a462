// The flows of the operations that reach beyond one VM's run state: creating and deleting a
// virtual network, and migrating a VM to another host. Each runs inside its `Service` method's
// span through `TaskContext::run_task_flow`, which turns its result into the task's end.
//
//   create_vn_flow   progress "Starting VN creation"; a new network object ("create VN config"),
//                    the applier ("configure VN"), its registration ("register VN"), then the
//                    host's network list, read and released unread ("get VN list after create").
//   delete_vn_flow   the host's network list ("get VN list for delete"); the first network whose
//                    name equals the given one byte for byte (an unreadable name never matches);
//                    none: success; else its deletion ("delete VN").
//   migrate_vm_flow  progress "Migrating VM"; the VM's configuration ("get VM config for
//                    migrate"); a server object of its own for the target ("create target server
//                    for migration"), logged in as "root" with the agent's public key ("login to
//                    target server for migration"); the migration ("migrate VM to target
//                    server"); the announcement of the VM's removal (its error unchanged). The
//                    target is released without a log-off.
//
// The network flows send no notification command: the store learns of network changes from the
// host's own events. Nothing is undone when a step fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/hvx/service/flow_error.hpp"
#include "agent/hvx/service/vn_request.hpp"

namespace korb_agent::hvx::service {

class TaskContext;

boost::asio::awaitable<FlowResult> create_vn_flow(const TaskContext& context,
                                                  CreateVnRequest request);

boost::asio::awaitable<FlowResult> delete_vn_flow(const TaskContext& context, std::string vn_name);

// `name` and `path` absent go to the SDK as empty texts (the VM keeps its name and home).
boost::asio::awaitable<FlowResult> migrate_vm_flow(const TaskContext& context, std::string vm_uuid,
                                                   std::string host, std::uint32_t port,
                                                   std::optional<std::string> name,
                                                   std::optional<std::string> path);

}  // namespace korb_agent::hvx::service
