// The flows of the five operations that edit one VM's stored configuration: change its
// properties, add a hard disk, remove a hard disk, add a network adapter, remove a network
// adapter. Each reads the VM's configuration, opens one SDK edit, makes its change, commits it
// and then waits until the notification task has re-read the VM's configuration, so that the
// store holds the new configuration before the task's final update.
//
// Every step that fails ends the flow at once with its error wrapped in the step's context
// phrase; the progress messages are sent before the steps they announce. Nothing is undone:
// a failure after the edit was opened only releases the handles, so nothing is committed.
//
//   change      the begin-edit job's configuration is changed and committed
//   add disk    the begin-edit job's configuration is released at once; the disk is added to
//               the configuration read first, which is committed
//   remove disk / add interface / remove interface   as add disk
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "agent/hvx/service/device_config.hpp"
#include "agent/hvx/service/flow_error.hpp"
#include "agent/hvx/service/vm_requests.hpp"

namespace korb_agent::hvx::service {

class TaskContext;

// `vm_uuid`: the VM's identifier in the SDK's form (in curly braces).
boost::asio::awaitable<FlowResult> change_vm_flow(const TaskContext& context, std::string vm_uuid,
                                                  ChangeVmRequest request);
boost::asio::awaitable<FlowResult> add_disk_flow(const TaskContext& context, std::string vm_uuid,
                                                 VeDiskConfig disk);
// Hard disks only: an index that no hard disk has fails with "disk index {} not found".
boost::asio::awaitable<FlowResult> remove_disk_flow(const TaskContext& context, std::string vm_uuid,
                                                    std::uint32_t disk_index);
boost::asio::awaitable<FlowResult> add_iface_flow(const TaskContext& context, std::string vm_uuid,
                                                  VeIfaceConfig iface);
// Network adapters only: an index that no adapter has fails with "interface index {} not found".
boost::asio::awaitable<FlowResult> remove_iface_flow(const TaskContext& context,
                                                     std::string vm_uuid,
                                                     std::uint32_t iface_index);

}  // namespace korb_agent::hvx::service
