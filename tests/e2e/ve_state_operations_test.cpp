// The eight VE state operations end to end: the built agent on the simulated host, driven by a
// stock gRPC client. Each request is answered at once with its PENDING task; the operation then
// runs in the background, the VE's new state (or its removal) reaches StateEvents before the
// task's one final update, and GetTask shows the task Completed.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/grpc_client.hpp"
#include "tests/support/sim_agent_fixture.hpp"
#include "tests/support/state_event_feed.hpp"

namespace {

using protocol::Operation;
using protocol::Task;
using protocol::VeState;
using Stub = protocol::Compute::Stub;

// db-01 of the simulated host's built-in scenario: stopped at start.

// One request of the sequence and what it must lead to.
struct Step {
    const char* name;
    std::function<grpc::Status(Stub&, grpc::ClientContext&, protocol::TaskResponse&)> call;
    Operation::Name operation;
    const char* operation_text;      // in the task's final message
    std::optional<VeState> reached;  // the VE's state once the task completes
    const char* journal_entry;       // the SDK job the operation ran
    const char* journal_args;        // its arguments after the VM handle ("" when none)
};

template <class Req>
Req for_ve() {
    Req request;
    request.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
    return request;
}

std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "7a0c9d1e-0000-4000-8000-%012d", n);
    return buf;
}

class VeStateOperations : public korb_test::SimAgentTest {
  protected:
    void SetUp() override { start({}); }
};

TEST_F(VeStateOperations, EachOperationAnswersPendingThenCompletesAfterTheVesNewState) {
    const std::vector<Step> steps = {
        {"StartVe",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.StartVe(&c, for_ve<protocol::StartVeRequest>(), &r);
         },
         Operation::START_VE, "start VM", VeState::RUNNING, "HvxVm_Start", ""},
        {"PauseVe",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.PauseVe(&c, for_ve<protocol::PauseVeRequest>(), &r);
         },
         Operation::PAUSE_VE, "pause VM", VeState::PAUSED, "HvxVm_Pause", ", 0"},
        {"ResumeVe",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.ResumeVe(&c, for_ve<protocol::ResumeVeRequest>(), &r);
         },
         Operation::RESUME_VE, "resume VM", VeState::RUNNING, "HvxVm_Resume", ""},
        {"SuspendVe",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.SuspendVe(&c, for_ve<protocol::SuspendVeRequest>(), &r);
         },
         Operation::SUSPEND_VE, "suspend VM", VeState::SUSPENDED, "HvxVm_Suspend", ""},
        {"ResumeVe from suspended",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.ResumeVe(&c, for_ve<protocol::ResumeVeRequest>(), &r);
         },
         Operation::RESUME_VE, "resume VM", VeState::RUNNING, "HvxVm_Resume", ""},
        {"RebootVe",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.RebootVe(&c, for_ve<protocol::RebootVeRequest>(), &r);
         },
         Operation::REBOOT_VE, "reset VM", VeState::RUNNING, "HvxVm_Reset", ""},
        {"RestartVe",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.RestartVe(&c, for_ve<protocol::RestartVeRequest>(), &r);
         },
         Operation::RESTART_VE, "restart VM", VeState::RUNNING, "HvxVm_Restart", ""},
        {"StopVe without force",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.StopVe(&c, for_ve<protocol::StopVeRequest>(), &r);
         },
         Operation::STOP_VE, "stop VM", VeState::STOPPED, "HvxVm_StopEx", ", 1, 4096"},
        {"StartVe again",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.StartVe(&c, for_ve<protocol::StartVeRequest>(), &r);
         },
         Operation::START_VE, "start VM", VeState::RUNNING, "HvxVm_Start", ""},
        {"StopVe with force false",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             auto request = for_ve<protocol::StopVeRequest>();
             request.set_force(false);
             return s.StopVe(&c, request, &r);
         },
         Operation::STOP_VE, "stop VM", VeState::STOPPED, "HvxVm_StopEx", ", 1, 4096"},
        {"StartVe once more",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.StartVe(&c, for_ve<protocol::StartVeRequest>(), &r);
         },
         Operation::START_VE, "start VM", VeState::RUNNING, "HvxVm_Start", ""},
        {"StopVe with force",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             auto request = for_ve<protocol::StopVeRequest>();
             request.set_force(true);
             return s.StopVe(&c, request, &r);
         },
         Operation::STOP_VE, "stop VM", VeState::STOPPED, "HvxVm_StopEx", ", 0, 2048"},
        {"DeleteVe",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.DeleteVe(&c, for_ve<protocol::DeleteVeRequest>(), &r);
         },
         Operation::DELETE_VE, "delete VM", std::nullopt, "HvxVm_Delete", ", 0x0"},
    };

    auto feed = subscribe("ve-state-operations-test");
    ASSERT_TRUE(feed);
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sim("journal clear");
        const std::string task_id = fresh_id(++n);
        const std::string request_id = fresh_id(1000 + n);

        grpc::ClientContext context;
        context.AddMetadata("x-task-id", task_id);
        context.AddMetadata("x-request-id", request_id);
        protocol::TaskResponse answer;
        const grpc::Status status = step.call(*stub_, context, answer);
        ASSERT_TRUE(status.ok()) << status.error_message();

        // The PENDING task, as registered.
        const Task& pending = answer.task();
        EXPECT_EQ(pending.uuid(), task_id);
        EXPECT_EQ(pending.operation(), step.operation);
        EXPECT_EQ(pending.state(), Task::PENDING);
        EXPECT_EQ(pending.result(), protocol::Result::UNKNOWN);
        EXPECT_EQ(pending.message(), "");
        EXPECT_EQ(pending.node_id(), "");
        EXPECT_EQ(pending.ve_id(), korb_test::kDb01.uuid);
        EXPECT_EQ(pending.request_id(), request_id);

        // The events up to the task's end: exactly one update of this task (no Running step),
        // preceded by the VE's new state or its removal.
        std::optional<VeState> last_state;
        bool deleted = false;
        std::vector<protocol::TaskStateUpdate> updates;
        while (updates.empty() || updates.back().state() == Task::RUNNING) {
            auto event = feed->next();
            ASSERT_TRUE(event) << "no final task update; log:\n" << agent_->out();
            if (event->event_type() == "ve_state_changed" &&
                event->ve_state_update().uuid() == korb_test::kDb01.uuid) {
                last_state = event->ve_state_update().state();
            } else if (event->event_type() == "ve_deleted" &&
                       event->ve_delete().uuid() == korb_test::kDb01.uuid) {
                deleted = true;
            } else if (event->event_type() == "task_state_changed" &&
                       event->task_state_update().uuid() == task_id) {
                updates.push_back(event->task_state_update());
            }
        }
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].state(), Task::COMPLETED);
        EXPECT_EQ(updates[0].message(),
                  std::string("Operation ") + step.operation_text + " completed");
        if (step.reached) {
            EXPECT_EQ(last_state, step.reached);
        } else {
            EXPECT_TRUE(deleted);
        }

        // GetTask shows the same end.
        grpc::ClientContext get_context;
        protocol::GetTaskRequest get;
        get.set_uuid(task_id);
        protocol::GetTaskResponse got;
        ASSERT_TRUE(stub_->GetTask(&get_context, get, &got).ok());
        EXPECT_EQ(got.task().state(), Task::COMPLETED);
        EXPECT_EQ(got.task().operation(), step.operation);
        EXPECT_EQ(got.task().message(), updates[0].message());

        // The SDK job, with the arguments the operation owes it.
        const auto calls = journal(step.journal_entry);
        ASSERT_EQ(calls.size(), 1u);
        const std::string tail = std::string(step.journal_args) + ")";
        EXPECT_EQ(calls[0].substr(calls[0].size() - tail.size()), tail) << calls[0];
    }

    // The log lines of a flow carry the request's span and the operation's own.
    const auto lines = korb_test::log_lines(korb_test::without_styling(agent_->out()));
    const std::string stop_span = std::string("stop_vm{vm_uuid=\"{") + korb_test::kDb01.uuid +
                                  "}\" force=true task_id=Some(\"" + fresh_id(12) + "\")}";
    const int stop_line = korb_test::find_line(lines, stop_span);
    ASSERT_GE(stop_line, 0) << agent_->out();
    EXPECT_NE(lines[stop_line].find("grpc_request{task_name=\"STOP_VE\" task_id=\"" + fresh_id(12) +
                                    "\""),
              std::string::npos)
        << lines[stop_line];
    EXPECT_GE(korb_test::find_line(lines, "Initiating reset VM operation"), 0);
    EXPECT_GE(korb_test::find_line(lines, "Operation delete VM: db-01 ({" +
                                              std::string(korb_test::kDb01.uuid) + "})"),
              0);
}

// A change of the host made while a flow's refresh reads it ends in the store and the stream.
// The simulator reads here at the start of the read's job and hands the read over 600 ms later,
// so the change comes after the read: the refresh sends what is outdated by then, and the
// change's report, which came while the read was under way, is answered by a fresh read.
TEST_F(VeStateOperations, AChangeMadeWhileTheRefreshReadsTheHostEndsInTheStoreAndTheStream) {
    struct Case {
        const char* name;
        const korb_test::BuiltInVm& vm;
        std::function<grpc::Status(Stub&, grpc::ClientContext&, protocol::TaskResponse&)> call;
        const char* job;  // the operation's own job, done before the refresh
        std::string change;
        std::optional<VeState> reached;  // none: the VE is gone
    };
    const std::vector<Case> cases = {
        {"StartVe, then the VE stopped", korb_test::kDb01,
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.StartVe(&c, for_ve<protocol::StartVeRequest>(), &r);
         },
         "HvxVm_Start", "set-state " + korb_test::kDb01.sdk_id + " 0x30000001", VeState::STOPPED},
        {"StopVe, then the VE deleted", korb_test::kWeb01,
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             protocol::StopVeRequest request;
             request.mutable_ve()->set_uuid(korb_test::kWeb01.uuid);
             return s.StopVe(&c, request, &r);
         },
         "HvxVm_StopEx", "delete-vm " + korb_test::kWeb01.sdk_id, std::nullopt},
    };
    auto feed = subscribe("refresh-read-test");
    ASSERT_TRUE(feed);
    sim("job get-vm-config read-first");
    sim("job get-vm-config delay 600");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim("journal clear");
        grpc::ClientContext context;
        protocol::TaskResponse answer;
        ASSERT_TRUE(c.call(*stub_, context, answer).ok());
        // The operation's job is done and a configuration read has begun: the refresh's.
        ASSERT_TRUE(korb_test::eventually(
            [&] { return !journal(c.job).empty() && agent_->sim().job_under_way("get-vm-config"); },
            std::chrono::seconds(30)));
        sim(c.change);
        const auto run = feed->until([&](const protocol::StateEvent& e) {
            if (c.reached) {
                return e.event_type() == "ve_state_changed" &&
                       e.ve_state_update().uuid() == c.vm.uuid &&
                       e.ve_state_update().state() == *c.reached;
            }
            return e.event_type() == "ve_deleted" && e.ve_delete().uuid() == c.vm.uuid;
        });
        ASSERT_TRUE(run.complete) << "the change never reached the stream; log:\n" << agent_->out();
        const auto task = get_task(answer.task().uuid());
        ASSERT_TRUE(task);
        EXPECT_EQ(task->state(), Task::COMPLETED) << task->message();
        const auto got = get_ve(c.vm.uuid);
        const auto in_list = listed(c.vm.uuid);
        if (c.reached) {
            ASSERT_TRUE(got && in_list);
            EXPECT_EQ(got->state(), *c.reached);
            EXPECT_EQ(in_list->state(), *c.reached);
        } else {
            EXPECT_FALSE(got);
            EXPECT_FALSE(in_list);
        }
    }
}

}  // namespace
