// The flows of the virtual network operations: creating and deleting a network. Each runs
// inside its `Service` method's span through `TaskContext::finish_flow`, which turns its result
// into the task's end.
//
//   create_vn_flow   progress "Starting VN creation"; a new network object ("create VN config"),
//                    the applier ("configure VN"), its registration ("register VN"), then the
//                    host's network list, read and released unread ("get VN list after create").
//   delete_vn_flow   the host's network list ("get VN list for delete"); the first network whose
//                    name equals the given one byte for byte (an unreadable name never matches);
//                    none: success; else its deletion ("delete VN").
//
// The flows send no notification command: the store learns of network changes from the host's
// own events. Nothing is undone when a step fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "agent/hvx/service/flow_error.hpp"
#include "agent/hvx/service/vn_request.hpp"

namespace korb_agent::hvx::service {

class TaskContext;

boost::asio::awaitable<FlowResult> create_vn_flow(const TaskContext& context,
                                                  CreateVnRequest request);

boost::asio::awaitable<FlowResult> delete_vn_flow(const TaskContext& context, std::string vn_name);

}  // namespace korb_agent::hvx::service
