// The task engine on the simulated host: the updates a context sends (and does not send), the
// final update and ERROR line of `run_task_flow`, and every outcome of the wait for the
// notification task's reply, with the test's own hands on both queues.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_test::LogCapture;
using korb_test::run_task;
using korb_test::sim;
using service::FlowError;
using service::FlowResult;
using service::Service;
using service::TaskContext;
using service::TaskState;

// Holds the far ends of both queues of one `Service`, so a test can play the parts around a
// `TaskContext`: `state_rx_` yields the updates a context sends, and `command_rx_` yields the
// commands meant for the notification task. No such task runs here, so a command stays unanswered
// until the test itself receives it and replies. `SetUp` builds the pieces, the tests run contexts
// on `service_`, and `TearDown` releases them in reverse order.
class TaskContextTest : public korb_test::SimTaskTest {
  protected:
    void SetUp() override {
        SimTaskTest::SetUp();
        auto [state_tx, state_rx] = notifications::state_update_channel();
        state_rx_.emplace(std::move(state_rx));
        auto [service, starter] = Service::create(*sdk::API, std::move(state_tx));
        service_.emplace(std::move(service));
        // Taking the receiver out of the starter, instead of starting it, leaves the test as the
        // only reader of commands.
        command_rx_.emplace(std::move(starter).take_command_receiver_for_testing());
    }
    void TearDown() override {
        // The timeout is set through a free function, not on the service, so a value shortened by
        // one test would carry over into the next ones unless put back here.
        service::set_notification_reply_timeout_for_testing(service::kNotificationReplyTimeout);
        command_rx_.reset();
        service_.reset();
        state_rx_.reset();
        SimTaskTest::TearDown();
    }

    // The task updates queued so far, in order.
    std::vector<notifications::TaskStateUpdate> task_updates() {
        // Reading consumes: a second call returns only what was sent since the first. An update of
        // another kind fails the expectation and is left out of the result, so the remaining ones
        // are still compared.
        std::vector<notifications::TaskStateUpdate> out;
        while (auto update = state_rx_->try_recv()) {
            auto* task = std::get_if<notifications::TaskStateUpdate>(&*update);
            EXPECT_NE(task, nullptr) << notifications::debug(*update);
            if (task != nullptr) {
                out.push_back(std::move(*task));
            }
        }
        return out;
    }

    // Optional because they are filled only in `SetUp`, and because a test can reset a receiver
    // halfway to close that queue under a running service.
    std::optional<notifications::StateUpdateReceiver> state_rx_;
    std::optional<Service> service_;
    std::optional<notifications::CommandReceiver> command_rx_;
};

// Sends Running, Running, Completed. The context is taken by reference, so it must outlive the
// coroutine; callers ensure this by running it to its end while the context is in scope.
asio::awaitable<void> progress_then_end(const TaskContext& context) {
    co_await context.report_progress("first step");
    co_await context.report_progress("second step");
    co_await context.send_task_update(TaskState::Completed, "all done");
}

TEST_F(TaskContextTest, UpdatesGoOutOnlyWithATaskIdAndTheInitiatingLineAlways) {
    // Capturing begins before either context exists, so the initiating line is caught wherever in
    // a context's life it is logged.
    LogCapture log("info");
    {
        const TaskContext context(*service_, std::string("task-1"), "remove disk");
        run_task(progress_then_end(context));
    }
    const auto updates = task_updates();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].task_id, "task-1");
    EXPECT_EQ(updates[0].state, TaskState::Running);
    EXPECT_EQ(updates[0].message, "first step");
    EXPECT_EQ(updates[1].state, TaskState::Running);
    EXPECT_EQ(updates[1].message, "second step");
    EXPECT_EQ(updates[2].state, TaskState::Completed);
    EXPECT_EQ(updates[2].message, "all done");

    {
        // The same three sends as above, but without a task id none of them may reach the queue.
        const TaskContext context(*service_, std::nullopt, "remove disk");
        run_task(progress_then_end(context));
    }
    EXPECT_TRUE(task_updates().empty());
    const std::string text = log.text();
    const auto first = text.find("Initiating remove disk operation");
    ASSERT_NE(first, std::string::npos) << text;
    // Searching on from just past the first match demands a second line. A plain search would be
    // satisfied by the context with an id alone.
    EXPECT_NE(text.find("Initiating remove disk operation", first + 1), std::string::npos) << text;
}

TEST_F(TaskContextTest, AGoneStoreQueueDropsUpdatesAndTheFlowGoesOn) {
    // With the receiver gone each send has nowhere to go. The task id is set, so updates really
    // are attempted, and both the plain coroutine and the whole flow must still return.
    state_rx_.reset();
    const TaskContext context(*service_, std::string("task-2"), "start VM");
    run_task(progress_then_end(context));  // returns normally
    run_task(context.run_task_flow(
        [](const TaskContext&) -> asio::awaitable<FlowResult> { co_return FlowResult{}; }));
}

TEST_F(TaskContextTest, RunTaskFlowSendsOneFinalUpdateAndLogsFailures) {
    // `message` is what the final update must say and `error_line` what the log must contain; they
    // differ when the failure has no SDK error at its root. Without an `error_line`, no ERROR may
    // be logged at all.
    struct Case {
        const char* name;
        FlowResult result;
        TaskState state;
        std::string message;
        std::optional<std::string> error_line;
    };
    std::vector<Case> cases;
    cases.push_back({"success", FlowResult{}, TaskState::Completed, "Operation add disk completed",
                     std::nullopt});
    cases.push_back(
        {"SDK job failure under a phrase",
         korb::unexpected(
             FlowError(Error::result(-2147483645)).context("get VM config for add disk")),
         TaskState::Failed, "", std::nullopt});
    // The update hides the cause behind UNKNOWN ERROR, while the log line gives the outermost
    // phrase only: "channel closed" does not appear in the expected line.
    cases.push_back(
        {"other failure",
         korb::unexpected(
             FlowError::other("channel closed").context("notification task dropped reply")),
         TaskState::Failed, "Operation add disk failed: UNKNOWN ERROR",
         "Operation add disk failed: notification task dropped reply"});
    // The SDK's text for the code, as the SDK gives it.
    const std::string sdk_text = Error::result(-2147483645).display();
    // Completes the second case, whose expected text depends on the SDK. Here the update and the
    // log line are the same.
    cases[1].message = "Operation add disk failed: " + sdk_text;
    cases[1].error_line = cases[1].message;

    // Not const, since the flow below moves the result out of the case; each case can run only
    // once.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("info");
        {
            const TaskContext context(*service_, std::string("task-3"), "add disk");
            run_task(
                context.run_task_flow([&c](const TaskContext& ctx) -> asio::awaitable<FlowResult> {
                    co_await ctx.report_progress("working");
                    co_return std::move(c.result);
                }));
        }
        const auto updates = task_updates();
        // One progress message and exactly one final update.
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[0].state, TaskState::Running);
        EXPECT_EQ(updates[1].state, c.state);
        EXPECT_EQ(updates[1].message, c.message);
        const std::string text = log.text();
        if (c.error_line) {
            EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
            // The newline pins the end of the line, so nothing may follow the expected text.
            EXPECT_NE(text.find(*c.error_line + "\n"), std::string::npos) << text;
            // The phrase put around the SDK error in the second case must not leak into the log.
            EXPECT_EQ(text.find("get VM config for"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
        }
    }
}

TEST_F(TaskContextTest, TheReplyEndsTheWaitAndTheCommandCarriesTheKind) {
    const TaskContext context(*service_, std::string("task-4"), "start VM");
    // Spawned rather than run to its end, because the wait finishes only after the test has
    // received the command and answered it below.
    auto waiting = runtime::spawn(
        "wait", context.wait_for_notification_update(notifications::RefreshVmState{"{vm-1}"}));
    auto command = korb_test::block_on(command_rx_->recv());
    ASSERT_TRUE(command);
    const auto* kind = std::get_if<notifications::RefreshVmState>(&command->kind);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->vm_uuid, "{vm-1}");
    // Replying uses up the sender, hence the move. A true result means the waiter was still there
    // to take it.
    ASSERT_TRUE(std::move(command->reply).send(notifications::CommandDone{}));
    auto joined = korb_test::block_on(waiting.join());
    ASSERT_TRUE(joined);
    // `joined` says the spawned task itself ended normally; the value inside it is the outcome of
    // the wait.
    EXPECT_TRUE(*joined);
}

TEST_F(TaskContextTest, WaitFailuresAreNotSdkErrors) {
    // Only the second part below lets this run out; the other two end by a dropped reply and a
    // closed queue.
    service::set_notification_reply_timeout_for_testing(std::chrono::milliseconds(50));
    const TaskContext context(*service_, std::string("task-5"), "delete VM");

    // Dropped without an answer.
    {
        auto waiting = runtime::spawn(
            "wait", context.wait_for_notification_update(notifications::AnnounceVmDeleted{"{v}"}));
        auto command = korb_test::block_on(command_rx_->recv());
        ASSERT_TRUE(command);
        EXPECT_TRUE(std::holds_alternative<notifications::AnnounceVmDeleted>(command->kind));
        // Destroys the command together with its unused reply sender, which ends the wait.
        command.reset();
        auto joined = korb_test::block_on(waiting.join());
        ASSERT_TRUE(joined);
        ASSERT_FALSE(*joined);
        EXPECT_EQ(joined->error().display(), "notification task dropped reply");
        EXPECT_EQ(joined->error().sdk_error(), std::nullopt);
    }
    // Not answered in time; a reply after the deadline goes nowhere.
    {
        auto waiting = runtime::spawn(
            "wait", context.wait_for_notification_update(notifications::RefreshVmConfig{"{v}"}));
        // The command is kept alive through the join, so its reply sender is not dropped and only
        // the deadline can end the wait.
        auto command = korb_test::block_on(command_rx_->recv());
        ASSERT_TRUE(command);
        auto joined = korb_test::block_on(waiting.join());
        ASSERT_TRUE(joined);
        ASSERT_FALSE(*joined);
        EXPECT_EQ(joined->error().display(),
                  "timeout waiting for notification task to send state/delete update");
        EXPECT_EQ(joined->error().sdk_error(), std::nullopt);
        // The waiter has given up, so the late reply reports that nobody took it.
        EXPECT_FALSE(std::move(command->reply).send(notifications::CommandDone{}));
    }
    // Nobody receives commands any more.
    {
        // Comes last, since the fixture's receiver cannot be had back within this test. No spawn
        // is needed: the wait fails without any help from the test.
        command_rx_.reset();
        auto result =
            run_task(context.wait_for_notification_update(notifications::RefreshVmState{"{v}"}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "notification command channel closed");
        EXPECT_EQ(result.error().sdk_error(), std::nullopt);
    }
}

TEST_F(TaskContextTest, AFailedWaitEndsTheTaskWithUnknownErrorAndTheLineWithItsText) {
    service::set_notification_reply_timeout_for_testing(std::chrono::milliseconds(20));
    LogCapture log("info");
    {
        const TaskContext context(*service_, std::string("task-6"), "change VM");
        // The command is queued but never received, so the wait runs into the 20 ms deadline and
        // its error becomes the flow's result.
        run_task(context.run_task_flow([](const TaskContext& ctx) {
            return ctx.wait_for_notification_update(notifications::RefreshVmConfig{"{v}"});
        }));
    }
    const auto updates = task_updates();
    // Only the final update, as this flow reports no progress.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].state, TaskState::Failed);
    EXPECT_EQ(updates[0].message, "Operation change VM failed: UNKNOWN ERROR");
    EXPECT_NE(log.text().find("Operation change VM failed: timeout waiting for notification task "
                              "to send state/delete update\n"),
              std::string::npos)
        << log.text();
}

TEST_F(TaskContextTest, TheDeadlineStartsOnlyOnceTheCommandIsQueued) {
    const auto timeout = std::chrono::milliseconds(100);
    service::set_notification_reply_timeout_for_testing(timeout);
    // A full command queue.
    std::vector<runtime::OneshotReceiver<notifications::CommandDone>> parked;
    // Each `try_send` must succeed, which leaves the queue exactly full, so the next command has
    // to wait for room.
    for (std::size_t i = 0; i < notifications::kCommandQueueCapacity; ++i) {
        auto [tx, rx] = runtime::oneshot<notifications::CommandDone>();
        parked.push_back(std::move(rx));
        ASSERT_TRUE(service_->command_tx().try_send(
            notifications::NotificationCommand{std::move(tx), notifications::RefreshVmState{"x"}}));
    }
    const TaskContext context(*service_, std::string("task-7"), "start VM");
    auto waiting = runtime::spawn(
        "wait", context.wait_for_notification_update(notifications::RefreshVmState{"{late}"}));
    // Longer than the reply timeout without room in the queue.
    std::this_thread::sleep_for(3 * timeout);
    // 300 ms have passed against a timeout of 100 ms. Had the deadline counted from the call, the
    // wait would already have ended with a timeout.
    EXPECT_FALSE(waiting.is_finished());
    // Room: the command goes in; every queued command is answered at once.
    for (std::size_t i = 0; i <= notifications::kCommandQueueCapacity; ++i) {
        // The loop makes one pass more than the capacity: the parked commands, then the late one,
        // which enters once the first receive makes room.
        auto command = korb_test::block_on(command_rx_->recv());
        ASSERT_TRUE(command);
        (void)std::move(command->reply).send(notifications::CommandDone{});
    }
    // Success here shows that the time spent waiting for room was not charged against the reply.
    auto joined = korb_test::block_on(waiting.join());
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined) << joined->error().display();
}

}  // namespace
