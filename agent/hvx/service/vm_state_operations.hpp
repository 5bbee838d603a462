// The flow shared by the eight VM state operations (the `Service` methods start_vm, stop_vm,
// pause_vm, resume_vm, suspend_vm, reset_vm, restart_vm and delete_vm):
//
//   1. read the VM's configuration (error context "get VM config for <operation>");
//   2. read its name ("Unknown" when that fails) and log INFO "Operation {}: {} ({})";
//   3. start the operation's SDK job on the configuration and await it (error context: the
//      operation name);
//   4. have the notification task re-read the VM's state, or announce its removal, and wait for
//      its reply (its error unchanged).
//
// The configuration handle is held for the whole flow and released on every path. Nothing is
// undone when a later step fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/job/job.hpp"
#include "agent/hvx/service/flow_error.hpp"

namespace korb_agent::hvx::sdk {
struct VmConfig;
}

namespace korb_agent::hvx::service {

class TaskContext;

// Starts one SDK job on the VM's configuration and hands the job back.
using VmJobCall = std::function<korb::Expected<job::Job, Error>(const sdk::VmConfig&)>;

// `vm_uuid`: the VM's identifier in the SDK's form (in curly braces), as the operation got it.
// `announce_deletion`: finish with AnnounceVmDeleted instead of RefreshVmState.
boost::asio::awaitable<FlowResult> simple_vm_flow(const TaskContext& context, std::string vm_uuid,
                                                  bool announce_deletion, VmJobCall call);

}  // namespace korb_agent::hvx::service
