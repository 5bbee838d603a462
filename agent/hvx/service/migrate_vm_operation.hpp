// The flow of migrating a VM to another host. It runs inside `Service::migrate_vm`'s span
// through `TaskContext::finish_flow`, which turns its result into the task's end.
//
//   migrate_vm_flow  progress "Migrating VM"; the VM's configuration ("get VM config for
//                    migrate"); a server object of its own for the target ("create target server
//                    for migration"), logged in as "root" with the agent's public key ("login to
//                    target server for migration"); the migration ("migrate VM to target
//                    server"); the announcement of the VM's removal (its error unchanged). The
//                    target is released without a log-off.
//
// Nothing is undone when a step fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/hvx/service/flow_error.hpp"

namespace korb_agent::hvx::service {

class TaskContext;

// `name` and `path` absent go to the SDK as empty texts (the VM keeps its name and home).
boost::asio::awaitable<FlowResult> migrate_vm_flow(const TaskContext& context, std::string vm_uuid,
                                                   std::string host, std::uint32_t port,
                                                   std::optional<std::string> name,
                                                   std::optional<std::string> path);

}  // namespace korb_agent::hvx::service
