// TaskContext: the task engine every service operation runs under.
//
// One context per running operation: the id of the task it reports to (absent: it reports
// nothing), the `Service` that started it, and the operation's name as messages show it
// ("start VM", "add disk", ...). Through the context a flow reports progress
// (`report_progress`), has the notification task refresh the store and waits for its reply
// (`wait_for_notification_update`); `run_task_flow` runs the flow and turns its result into
// the task's one final update and, on failure, one ERROR line:
//
// clang-format off
//   TaskContext ctx(service, std::move(task_id), "start VM");  // INFO "Initiating start VM operation"
//   co_await ctx.run_task_flow([&](const TaskContext& c) { return simple_vm_flow(c, ...); });
// clang-format on
//
// A failed task's message is "Operation {} failed: " followed by the display text of the
// SDK-layer error at the root of the flow's error, or "Operation {} failed: UNKNOWN ERROR" when
// the root is not the SDK's; the context phrases show in neither.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/hvx/notifications/state_update.hpp"
#include "agent/hvx/service/flow_error.hpp"
#include "agent/hvx/task_state.hpp"

namespace korb_agent::hvx::service {

class Service;

using hvx::TaskState;

// How long `wait_for_notification_update` waits for the reply once its command is queued.
inline constexpr std::chrono::seconds kNotificationReplyTimeout{30};

// The failure texts of `wait_for_notification_update` (each the error's one context phrase).
inline constexpr std::string_view kCommandChannelClosed = "notification command channel closed";
inline constexpr std::string_view kReplyDropped = "notification task dropped reply";
inline constexpr std::string_view kReplyTimeout =
    "timeout waiting for notification task to send state/delete update";

class TaskContext {
  public:
    // Logs INFO "Initiating {} operation" with `operation`. Sends nothing: the task is already
    // registered as PENDING by the request handler.
    TaskContext(const Service& service, std::optional<std::string> task_id,
                std::string_view operation);

    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    const std::optional<std::string>& task_id() const noexcept { return task_id_; }
    const Service& service() const noexcept { return service_; }
    std::string_view operation() const noexcept { return operation_; }

    // Reports progress: sends a `Running` update with `message` (through `send_task_update`).
    boost::asio::awaitable<void> report_progress(std::string message) const;

    // Sends one update of the task (`state`, `message`), waiting for room in the StateUpdate
    // queue: the `Running` updates of `report_progress` and the final one of `finish_flow`.
    // Without a task id it does nothing; a closed queue drops the update silently.
    boost::asio::awaitable<void> send_task_update(TaskState state, std::string message) const;

    // Sends the command `kind` to the notification task (waiting for room without a limit),
    // then waits for its reply for at most the reply timeout, counted from the queueing.
    // Fails with "notification command channel closed", "notification task dropped reply" or
    // "timeout waiting for notification task to send state/delete update"; none of them is an
    // SDK error.
    boost::asio::awaitable<FlowResult> wait_for_notification_update(
        notifications::NotificationCommandKind kind) const;

    // Runs `flow` to its end and sends the task's final update: `Completed` with "Operation {}
    // completed", or `Failed` as described at the top (after the ERROR line). `flow` is
    // called once with this context and returns the awaitable flow.
    template <class Flow>
    boost::asio::awaitable<void> run_task_flow(Flow&& flow) const {
        return finish_flow(std::forward<Flow>(flow)(*this));
    }

    // The same, for a flow already made.
    boost::asio::awaitable<void> finish_flow(boost::asio::awaitable<FlowResult> flow) const;

  private:
    std::optional<std::string> task_id_;
    const Service& service_;
    std::string_view operation_;
};

// The final update of a flow's result, and what its ERROR line shows after "Operation {}
// failed: ": `Completed` with "Operation {} completed"; for an error with an SDK-layer root,
// `Failed` with "Operation {} failed: <SDK error text>" and the same text in the line; for any
// other error, `Failed` with "Operation {} failed: UNKNOWN ERROR" and the error's outermost
// phrase in the line.
struct FlowOutcome {
    TaskState state;
    std::string message;
    std::optional<std::string> error_line;
};
FlowOutcome flow_outcome(std::string_view operation, const FlowResult& result);

// The reply timeout in force; tests shorten it, nothing else changes it.
std::chrono::steady_clock::duration notification_reply_timeout() noexcept;
void set_notification_reply_timeout_for_testing(std::chrono::steady_clock::duration timeout);

}  // namespace korb_agent::hvx::service
