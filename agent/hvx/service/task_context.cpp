/*
 * Carries an operation's outcome from its flow to the task it reports to. A flow sends Running
 * updates while it works, and waits for the notification task through a oneshot paired with its
 * command. finish_flow awaits the flow, has flow_outcome turn the result into a state, a message
 * and an optional log line, and sends the last update. Updates and commands go through two
 * separate queues of the Service, while the reply timeout is process-wide.
 */
#include "agent/hvx/service/task_context.hpp"

#include <atomic>
#include <variant>

#include <fmt/format.h>

#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/select.hpp"

namespace korb_agent::hvx::service {

namespace asio = boost::asio;

namespace {

// The root texts of the wait's failures: the queue's and the timer's own errors.
constexpr std::string_view kChannelClosedRoot = "channel closed";
constexpr std::string_view kDeadlineElapsedRoot = "deadline has elapsed";

// Held as a raw tick count so that it can be an atomic integer: with nanosecond ticks, 30 s is
// 30000000000. Relaxed order is enough, since no other data is published through it.
std::atomic<std::chrono::steady_clock::rep> g_reply_timeout{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(kNotificationReplyTimeout)
        .count()};

}  // namespace

std::chrono::steady_clock::duration notification_reply_timeout() noexcept {
    return std::chrono::steady_clock::duration(g_reply_timeout.load(std::memory_order_relaxed));
}

void set_notification_reply_timeout_for_testing(std::chrono::steady_clock::duration timeout) {
    g_reply_timeout.store(timeout.count(), std::memory_order_relaxed);
}

// service and operation are kept as a reference and a view, so both must outlive the context.
TaskContext::TaskContext(const Service& service, std::optional<std::string> task_id,
                         std::string_view operation)
    : task_id_(std::move(task_id)), service_(service), operation_(operation) {
    KORB_INFO(kLogTarget, "Initiating {} operation", operation_);
}

asio::awaitable<void> TaskContext::report_progress(std::string message) const {
    co_await send_task_update(TaskState::Running, std::move(message));
}

asio::awaitable<void> TaskContext::send_task_update(TaskState state, std::string message) const {
    if (!task_id_) {
        co_return;
    }
    // The id is copied, not moved, since the same context sends further updates.
    notifications::StateUpdate update(
        notifications::TaskStateUpdate{*task_id_, state, std::move(message)});
    // A closed queue hands the update back; it is dropped here.
    (void)co_await service_.state_tx().send(std::move(update));
}

asio::awaitable<FlowResult> TaskContext::wait_for_notification_update(
    notifications::NotificationCommandKind kind) const {
    // (No structured binding and no temporary inside the co_await: g++ 12 mishandles both.)
    auto reply = runtime::oneshot<notifications::CommandDone>();
    // The sending half travels with the command; if the command is destroyed unanswered, the
    // receiving half kept here reports it and the wait fails without using up the timeout.
    notifications::NotificationCommand command{std::move(reply.first), std::move(kind)};
    auto sent = co_await service_.command_tx().send(std::move(command));
    if (!sent) {
        co_return korb::unexpected(FlowError::other(std::string(kChannelClosedRoot))
                                       .context(std::string(kCommandChannelClosed)));
    }
    // The deadline starts only now: waiting for room in the queue has no limit.
    auto answer =
        co_await runtime::select_biased(reply.second, runtime::after(notification_reply_timeout()));
    // Index 1 is the timer, the second argument; the reply is listed first and so wins when both
    // are ready.
    if (answer.index() == 1) {
        co_return korb::unexpected(FlowError::other(std::string(kDeadlineElapsedRoot))
                                       .context(std::string(kReplyTimeout)));
    }
    if (!std::get<0>(answer)) {
        co_return korb::unexpected(
            FlowError::other(std::string(kChannelClosedRoot)).context(std::string(kReplyDropped)));
    }
    co_return FlowResult{};
}

FlowOutcome flow_outcome(std::string_view operation, const FlowResult& result) {
    if (result) {
        return {TaskState::Completed, fmt::format("Operation {} completed", operation),
                std::nullopt};
    }
    const FlowError& error = result.error();
    if (const auto sdk = error.sdk_error()) {
        std::string text = sdk->display();
        // Braces evaluate in order, so text is formatted into the message before the last member
        // moves it away.
        return {TaskState::Failed, fmt::format("Operation {} failed: {}", operation, text),
                std::move(text)};
    }
    return {TaskState::Failed, fmt::format("Operation {} failed: UNKNOWN ERROR", operation),
            error.display()};
}

asio::awaitable<void> TaskContext::finish_flow(asio::awaitable<FlowResult> flow) const {
    FlowOutcome outcome = flow_outcome(operation_, co_await std::move(flow));
    if (outcome.error_line) {
        KORB_ERROR(kLogTarget, "Operation {} failed: {}", operation_, *outcome.error_line);
    }
    // Sent after the ERROR line, so a full queue cannot delay the log.
    co_await send_task_update(outcome.state, std::move(outcome.message));
}

}  // namespace korb_agent::hvx::service
