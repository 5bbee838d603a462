// The eight VM state operations on the simulated host, in this process, with the test standing in
// for the notification task: each SDK job with its arguments, the command that ends the flow, the
// one final task update, the spans and lines of the log, and an SDK failure at every call of
// every operation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_service_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_test::LogCapture;
using korb_test::run_task;
using korb_test::sim;
using service::Service;
using service::TaskState;

// web-01 of the built-in scenario.
constexpr const char* kVmName = "web-01";

using Answer = korb_test::StandInAnswer;

// One row of the table that the looping tests run through. A row holds what to start from, how to
// run the operation and what the journal, log and commands must then show, so a new operation is
// covered by adding a row.
struct Operation {
    const char* name;         // the operation's name in messages
    // {V} stands for the VM's id and is filled in by replace_vm. The brace is left open because
    // the test appends the task_id field and the closing brace itself.
    const char* span;         // the span's opening, up to its task_id field
    // Passed on as text to the simulator's set-state command. Start and delete share one code,
    // resume has its own, and the others share a third.
    const char* start_state;  // the run state code the VM starts from
    const char* entry_point;
    // Compared with the end of the journal line after a ")" is added, so it begins with ", " when
    // there are arguments and is empty when the handle is the sole one.
    const char* args;  // the job's arguments after the VM handle
    // Selects the command expected at the end: the deletion announcement when true, the state
    // refresh when false.
    bool deletes;
    // Builds the coroutine without running it. An asio awaitable starts when it is spawned or
    // awaited, which run_task does.
    std::function<asio::awaitable<void>(const Service&, std::string, std::optional<std::string>)>
        run;
};

// Stop and pause have two rows each, one per value of their flag, so eight operations give ten
// rows. The vector is returned by value: a test that keeps a reference to a row must first keep
// the vector in a local.
std::vector<Operation> operations() {
    return {
        {"start VM", "start_vm{vm_uuid=\"{V}\"", "0x30000001", "HvxVm_Start", "", false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.start_vm(std::move(v), std::move(t));
         }},
        {"stop VM", "stop_vm{vm_uuid=\"{V}\" force=false", "0x30000004", "HvxVm_StopEx",
         ", 1, 4096", false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             // An unforced stop must reach the SDK as ", 1, 4096" and the forced one in the next
             // row as ", 0, 2048"; both use the same entry point, so the arguments are what tells
             // them apart.
             return s.stop_vm(std::move(v), false, std::move(t));
         }},
        {"stop VM", "stop_vm{vm_uuid=\"{V}\" force=true", "0x30000004", "HvxVm_StopEx", ", 0, 2048",
         false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.stop_vm(std::move(v), true, std::move(t));
         }},
        {"pause VM", "pause_vm{vm_uuid=\"{V}\" acpi=false", "0x30000004", "HvxVm_Pause", ", 0",
         false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.pause_vm(std::move(v), false, std::move(t));
         }},
        {"pause VM", "pause_vm{vm_uuid=\"{V}\" acpi=true", "0x30000004", "HvxVm_Pause", ", 1",
         false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             // The acpi flag goes through as the job's last argument, 1 here and 0 in the row
             // above.
             return s.pause_vm(std::move(v), true, std::move(t));
         }},
        {"resume VM", "resume_vm{vm_uuid=\"{V}\"", "0x30000005", "HvxVm_Resume", "", false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.resume_vm(std::move(v), std::move(t));
         }},
        {"suspend VM", "suspend_vm{vm_uuid=\"{V}\"", "0x30000004", "HvxVm_Suspend", "", false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.suspend_vm(std::move(v), std::move(t));
         }},
        {"reset VM", "reset_vm{vm_uuid=\"{V}\"", "0x30000004", "HvxVm_Reset", "", false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.reset_vm(std::move(v), std::move(t));
         }},
        {"restart VM", "restart_vm{vm_uuid=\"{V}\"", "0x30000004", "HvxVm_Restart", "", false,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.restart_vm(std::move(v), std::move(t));
         }},
        {"delete VM", "delete_vm{vm_uuid=\"{V}\"", "0x30000001", "HvxVm_Delete", ", 0x0", true,
         [](const Service& s, std::string v, std::optional<std::string> t) {
             return s.delete_vm(std::move(v), std::move(t));
         }},
    };
}

// Replaces the first {V}, three characters long, with the VM's SDK id. Text without the
// placeholder comes back unchanged.
std::string replace_vm(std::string text) {
    const auto at = text.find("{V}");
    if (at != std::string::npos) {
        text.replace(at, 3, korb_test::kWeb01.sdk_id);
    }
    return text;
}

// Puts one VM into a known state before each run and runs a row of the table to its end. The tests
// then read the journal, the log and the commands, which hold traces of that run alone because
// prepare has emptied the journal and the command list.
class VmStateOperationsTest : public korb_test::SimServiceTest {
  protected:
    // Puts the VM (back) into `state`, creating it when it was deleted.
    void prepare(const char* state) {
        // A VM is present when a line of the listing begins with its id; rfind with position 0 is
        // a prefix test.
        bool present = false;
        for (const auto& line : sim("vms")) {
            present = present || line.rfind(korb_test::kWeb01.sdk_id, 0) == 0;
        }
        // A delete that succeeded leaves no VM behind, and the failure test repeats the delete row
        // many times, so the VM has to be added again before its state can be set.
        if (!present) {
            sim(std::string("add-vm ") + korb_test::kWeb01.sdk_id + " " + kVmName);
        }
        // Set on every call, since the run before may have left the VM in another state, for
        // example started after the start row.
        sim(std::string("set-state ") + korb_test::kWeb01.sdk_id + " " + state);
        // Comes after the simulator commands above, so that neither they nor an earlier run count
        // in the journal. Commands still waiting from an earlier run are thrown away next for the
        // same reason.
        sim("journal clear");
        (void)take_commands();
    }

    // Runs the operation to its end; its task updates, in order.
    std::vector<notifications::TaskStateUpdate> run_task(const Operation& op,
                                                         std::optional<std::string> task_id) {
        // The service gets the SDK's form of the id, and the task id is moved in because the
        // coroutine takes it by value.
        auto task = runtime::spawn("operation",
                                   op.run(*service_, korb_test::kWeb01.sdk_id, std::move(task_id)));
        // Blocks until the operation has ended; reading the updates before that could miss the
        // final one.
        auto joined = korb_test::block_on(task.join());
        // An SDK failure inside the operation does not show here: it is reported as a Failed
        // update, and the task itself still joins normally.
        EXPECT_TRUE(joined) << joined.error().to_string();
        return task_updates();
    }
};

// Runs each row with a task id and no fault, and checks the four traces of a good run: the update,
// the job, the command and the log.
TEST_F(VmStateOperationsTest, EachOperationRunsItsJobThenHasTheStoreRefreshed) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(replace_vm(op.span));
        prepare(op.start_state);
        sim("journal clear");
        LogCapture log("info");
        const auto updates = run_task(op, std::string("task-a"));

        // One final update, no progress.
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].task_id, "task-a");
        EXPECT_EQ(updates[0].state, TaskState::Completed);
        // The message uses the name without the flag, so both stop rows expect "Operation stop VM
        // completed".
        EXPECT_EQ(updates[0].message, std::string("Operation ") + op.name + " completed");

        // The job, with its arguments.
        const auto jobs = korb_test::sim().journal(op.entry_point);
        ASSERT_EQ(jobs.size(), 1u);
        const std::string tail = std::string(op.args) + ")";
        // The handle at the start of the argument list differs from run to run, so just the end is
        // compared. For the unforced stop the line must end in ", 1, 4096)"; for start the tail is
        // a bare ")".
        EXPECT_EQ(jobs[0].substr(jobs[0].size() - tail.size()), tail) << jobs[0];
        // The configuration is read once per operation; a second read would be an extra SDK job.
        EXPECT_EQ(korb_test::sim().journal("HvxSrv_GetVmConfig").size(), 1u);

        // The command that ends the flow.
        const auto kinds = commands();
        ASSERT_EQ(kinds.size(), 1u);
        if (op.deletes) {
            // get_if gives null when the command is of another kind, so the assertion has to come
            // before the pointer is used.
            const auto* k = std::get_if<notifications::AnnounceVmDeleted>(&kinds[0]);
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->vm_uuid, korb_test::kWeb01.sdk_id);
        } else {
            const auto* k = std::get_if<notifications::RefreshVmState>(&kinds[0]);
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->vm_uuid, korb_test::kWeb01.sdk_id);
        }

        // The lines carry the operation's span with its fields.
        const std::string text = log.text();
        // Completes the opening from the table, for example to start_vm{vm_uuid="..."
        // task_id=Some("task-a")}.
        const std::string span = replace_vm(op.span) + " task_id=Some(\"task-a\")}";
        const std::string initiating = std::string("Initiating ") + op.name + " operation";
        const auto line_at = text.find(initiating);
        ASSERT_NE(line_at, std::string::npos) << text;
        // Cuts out the part of the line in front of the message, where the span is written. On the
        // very first line there is no newline before it, rfind gives npos, and the cut starts at
        // 0.
        const auto line_start = text.rfind('\n', line_at);
        const std::string line =
            text.substr(line_start == std::string::npos ? 0 : line_start + 1,
                        line_at - (line_start == std::string::npos ? 0 : line_start + 1));
        EXPECT_NE(line.find(span), std::string::npos) << line;
        // The VM's name in this line comes from the configuration that was read, so it also shows
        // that the read succeeded.
        EXPECT_NE(text.find(std::string("Operation ") + op.name + ": " + kVmName + " (" +
                            korb_test::kWeb01.sdk_id + ")"),
                  std::string::npos)
            << text;
    }
}

TEST_F(VmStateOperationsTest, WithoutATaskIdNothingIsReportedButTheRefreshStillHappens) {
    // Held in a local because op refers to an element of it.
    const auto ops = operations();
    const auto& op = ops[0];
    prepare(op.start_state);
    EXPECT_TRUE(run_task(op, std::nullopt).empty());
    // The refresh depends on the job having succeeded and not on whether a task is waiting for
    // updates.
    EXPECT_EQ(commands().size(), 1u);
}

// The job succeeds here but the confirmation of the refresh does not come. Both ways of missing it
// give the task the same general message, and the log tells them apart.
TEST_F(VmStateOperationsTest, AnUnansweredRefreshFailsTheTaskAfterASuccessfulJob) {
    // Shortens the wait, so that the Ignore pass, which has to run into the timeout, ends quickly.
    service::set_notification_reply_timeout_for_testing(std::chrono::milliseconds(30));
    for (const Answer answer : {Answer::Ignore, Answer::Drop}) {
        {
            // The answer is changed under the mutex, and the lock ends with this block, before the
            // operation starts.
            std::lock_guard lock(commands_->mutex);
            commands_->answer = answer;
        }
        const auto ops = operations();
        const auto& op = ops[0];
        // Needed in the second pass as well: the job of the first pass did run, so the VM has left
        // its start state.
        prepare(op.start_state);
        LogCapture log("info");
        const auto updates = run_task(op, std::string("task-b"));
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].state, TaskState::Failed);
        EXPECT_EQ(updates[0].message, "Operation start VM failed: UNKNOWN ERROR");
        EXPECT_NE(log.text().find(answer == Answer::Ignore
                                      ? "Operation start VM failed: timeout waiting for "
                                        "notification task to send state/delete update"
                                      : "Operation start VM failed: notification task dropped "
                                        "reply"),
                  std::string::npos)
            << log.text();
        // The job ran: the VM is in its new state anyway.
        EXPECT_EQ(korb_test::sim().journal("HvxVm_Start").size(), 1u);
        // Drops the commands kept unanswered in this pass, so that the next one starts with an
        // empty list.
        std::lock_guard lock(commands_->mutex);
        commands_->ignored.clear();
    }
}

TEST_F(VmStateOperationsTest, AnSdkFailureAtEachCallEndsEveryOperationCleanly) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(replace_vm(op.span));
        // The helper calls this body again and again, with a null pointer for a run without a
        // fault and otherwise with the call that is made to fail. Each run must therefore prepare
        // the VM afresh, and a return leaves just that run.
        const unsigned failing_runs =
            korb_test::fail_each_sdk_call(sim(), [&](const korb_test::SdkCall* failing) {
                prepare(op.start_state);
                sim("journal clear");
                LogCapture log("info");
                const auto updates = run_task(op, std::string("task-c"));
                ASSERT_EQ(updates.size(), 1u);
                const std::string text = log.text();
                // Stops at the opening bracket, since this prefix is used to show that the line is
                // absent.
                const std::string announced =
                    std::string("Operation ") + op.name + ": " + kVmName + " (";
                // The run without a fault has to complete; otherwise the failures seen in the
                // other runs would prove nothing.
                if (failing == nullptr) {
                    EXPECT_EQ(updates[0].state, TaskState::Completed);
                    return;
                }
                SCOPED_TRACE(failing->describe());
                if (failing->entry_point == "HvxVmCfg_GetName") {
                    // The name is only for the log line.
                    EXPECT_EQ(updates[0].state, TaskState::Completed);
                    EXPECT_NE(text.find(std::string("Operation ") + op.name + ": Unknown (" +
                                        korb_test::kWeb01.sdk_id + ")"),
                              std::string::npos)
                        << text;
                    return;
                }
                // The failure text is the operation's name followed by the display form of the
                // very code that was injected, so a code lost or replaced on the way is noticed.
                const std::string expected = std::string("Operation ") + op.name +
                                             " failed: " + Error::result(failing->code).display();
                EXPECT_EQ(updates[0].state, TaskState::Failed);
                EXPECT_EQ(updates[0].message, expected);
                // The newline makes the match reach the end of the line: nothing may be added
                // after the error.
                EXPECT_NE(text.find(expected + "\n"), std::string::npos) << text;
                EXPECT_EQ(text.find("get VM config for"), std::string::npos) << text;
                // No refresh after a failed step.
                EXPECT_TRUE(commands().empty());
                // The configuration is the first step. When it fails, neither the line naming the
                // VM nor the job itself may follow.
                if (failing->entry_point == "HvxSrv_GetVmConfig") {
                    // Nothing else happens when the configuration cannot be read.
                    EXPECT_EQ(text.find(announced), std::string::npos) << text;
                    EXPECT_TRUE(korb_test::sim().journal(op.entry_point).empty());
                }
            });
        // At least the configuration read and the job itself were failed once.
        EXPECT_GE(failing_runs, 2u);
    }
}

}  // namespace
