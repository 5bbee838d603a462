// Creating a VE: `Service::create_vm` and the flow it runs.
//
// Template path (the request names a template): read the server configuration and the
// template's configuration, clone the template under the new name and id into the storage
// root, open an edit on the clone, apply the request, commit. Scratch path: read the server
// configuration, make an empty configuration, apply the request, register it under the storage
// root. Either way the new VE is started when asked, and the flow ends once the notification
// task has re-read its configuration. Nothing is undone when a step fails; every SDK handle the
// flow holds is released on every path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "agent/hvx/service/flow_error.hpp"
#include "agent/hvx/service/vm_requests.hpp"

namespace korb_agent::hvx::service {

class TaskContext;

// Where new VEs are kept on the host: the home path of clones and of registration.
inline constexpr std::string_view kVmStorageRoot = "/qz/vmprivate";

// "Container" for exactly "CT", "VM" for every other kind text.
std::string_view vm_kind_label(std::string_view vm_kind) noexcept;

// `vm_uuid`: the new VE's identifier in the SDK's form (in curly braces).
boost::asio::awaitable<FlowResult> create_vm_flow(const TaskContext& context, std::string vm_name,
                                                  std::string vm_kind, std::string vm_uuid,
                                                  CreateVmRequest request,
                                                  bool start_after_creation);

}  // namespace korb_agent::hvx::service
