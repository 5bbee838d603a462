// CreateVe end to end: the built agent on the simulated host, driven by a stock gRPC client.
// The request is answered at once with its PENDING task; the creation then runs in the
// background, the new VE reaches StateEvents (`ve_changed`) before the task's final update, and
// GetVe and ListVes show it with its devices. A refused request registers no task; a disk that
// the host cannot create fails the task.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/grpc_client.hpp"
#include "tests/support/sim_agent_fixture.hpp"
#include "tests/support/state_event_feed.hpp"

namespace {

using protocol::Operation;
using protocol::Task;
using protocol::VeState;
using Stub = protocol::Compute::Stub;

// ubuntu-template of the simulated host's built-in scenario.
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "6b1d0e2f-0000-4000-8000-%012d", n);
    return buf;
}

// A VE with one 1 GiB image disk, one CD-ROM and one routed interface.
protocol::CreateVeRequest full_request(const std::string& uuid, const std::string& name) {
    protocol::CreateVeRequest request;
    auto* ve = request.mutable_ve();
    ve->set_uuid(uuid);
    ve->set_name(name);
    ve->set_kind(protocol::Ve::VM);
    ve->set_vcpus(2);
    ve->set_memory(2048 * kMiB);
    auto* disk = ve->add_disks();
    disk->set_mode(protocol::VeDisk::IMAGE);
    disk->set_size(1024 * kMiB);
    ve->add_cdroms();
    ve->add_ifaces()->set_mode(protocol::VeIface::ROUTED);
    return request;
}

// What one creation led to, as the event stream showed it.
struct Outcome {
    protocol::TaskResponse answer;
    std::vector<protocol::TaskStateUpdate> updates;  // of this task, in order
    std::optional<protocol::Ve> changed;             // the last `ve_changed` of the new VE
};

class CreateVe : public korb_test::SimAgentTest {
  protected:
    void SetUp() override { start({.subscriber = "create-ve-test"}); }

    // Sends the request under `task_id`, checks the PENDING answer and follows the events to
    // the task's final update.
    Outcome create(const protocol::CreateVeRequest& request, const std::string& task_id) {
        Outcome outcome;
        grpc::ClientContext context;
        context.AddMetadata("x-task-id", task_id);
        const grpc::Status status = stub_->CreateVe(&context, request, &outcome.answer);
        EXPECT_TRUE(status.ok()) << status.error_message();
        if (!status.ok()) {
            return outcome;
        }
        const Task& pending = outcome.answer.task();
        EXPECT_EQ(pending.uuid(), task_id);
        EXPECT_EQ(pending.operation(), Operation::CREATE_VE);
        EXPECT_EQ(pending.state(), Task::PENDING);
        const std::string ve_id = pending.ve_id();
        while (outcome.updates.empty() || outcome.updates.back().state() == Task::RUNNING ||
               outcome.updates.back().state() == Task::PENDING) {
            auto event = feed_->next();
            if (!event) {
                ADD_FAILURE() << "no final task update; log:\n" << agent_->out();
                return outcome;
            }
            if (event->event_type() == "ve_changed" && event->ve_update().uuid() == ve_id) {
                outcome.changed = event->ve_update();
            } else if (event->event_type() == "task_state_changed" &&
                       event->task_state_update().uuid() == task_id) {
                outcome.updates.push_back(event->task_state_update());
            }
        }
        return outcome;
    }
};

std::vector<std::string> messages(const Outcome& outcome) {
    std::vector<std::string> out;
    for (const auto& update : outcome.updates) {
        out.push_back(update.message());
    }
    return out;
}

TEST_F(CreateVe, FromScratchAndFromTemplateTheNewVeArrivesWithItsDevices) {
    struct Case {
        const char* name;
        bool from_template;
        bool start;
        std::vector<std::string> messages;
        std::vector<const char*> called;
        std::vector<const char*> not_called;
    };
    const std::vector<Case> cases = {
        {"scratch-1",
         false,
         false,
         {"Starting VM 'scratch-1' creation", "Operation create VM completed"},
         {"HvxSrv_CreateVm", "HvxVm_RegEx"},
         {"HvxVm_CloneWithUuid", "HvxVm_BeginEdit", "HvxVm_CommitEx", "HvxVm_Start"}},
        {"cloned-1",
         true,
         false,
         {"Starting VM 'cloned-1' creation", "Applying property changes",
          "Operation create VM completed"},
         {"HvxSrv_GetVmConfig", "HvxVm_CloneWithUuid", "HvxVm_BeginEdit", "HvxVm_CommitEx"},
         {"HvxSrv_CreateVm", "HvxVm_RegEx", "HvxVm_Start"}},
        {"scratch-2",
         false,
         true,
         {"Starting VM 'scratch-2' creation", "Operation create VM completed"},
         {"HvxSrv_CreateVm", "HvxVm_RegEx", "HvxVm_Start"},
         {"HvxVm_CloneWithUuid"}},
        {"cloned-2",
         true,
         true,
         {"Starting VM 'cloned-2' creation", "Applying property changes",
          "Operation create VM completed"},
         {"HvxVm_CloneWithUuid", "HvxVm_CommitEx", "HvxVm_Start"},
         {"HvxSrv_CreateVm", "HvxVm_RegEx"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string uuid = fresh_id(n);
        auto request = full_request(uuid, c.name);
        if (c.from_template) {
            request.mutable_ve()->set_template_(korb_test::kUbuntuTemplate.uuid);
        }
        if (c.start) {
            request.set_start(true);
        }
        sim("journal clear");
        const Outcome outcome = create(request, fresh_id(100 + n));
        EXPECT_EQ(outcome.answer.task().ve_id(), uuid);
        EXPECT_EQ(messages(outcome), c.messages) << agent_->out();
        ASSERT_FALSE(outcome.updates.empty());
        EXPECT_EQ(outcome.updates.back().state(), Task::COMPLETED);
        ASSERT_TRUE(outcome.changed) << "no ve_changed of the new VE before the task's end";
        EXPECT_EQ(outcome.changed->name(), c.name);
        for (const char* entry : c.called) {
            EXPECT_FALSE(journal(entry).empty()) << entry;
        }
        for (const char* entry : c.not_called) {
            EXPECT_TRUE(journal(entry).empty()) << entry;
        }
        if (c.from_template) {
            const auto clone = journal("HvxVm_CloneWithUuid");
            ASSERT_EQ(clone.size(), 1u);
            EXPECT_NE(clone[0].find(std::string("\"") + c.name + "\", \"{" + uuid +
                                    "}\", \"/qz/vmprivate\", 0)"),
                      std::string::npos)
                << clone[0];
        }

        // The store holds the new VE as the event showed it, with the requested devices.
        const auto ve = get_ve(uuid);
        ASSERT_TRUE(ve) << "GetVe does not know the new VE";
        EXPECT_EQ(ve->name(), c.name);
        EXPECT_EQ(ve->kind(), protocol::Ve::VM);
        EXPECT_EQ(ve->vcpus(), 2u);
        EXPECT_EQ(ve->memory(), 2048 * kMiB);
        EXPECT_EQ(ve->disks_size(), outcome.changed->disks_size());
        EXPECT_GE(ve->disks_size(), 1);
        EXPECT_GE(ve->cdroms_size(), 1);
        EXPECT_GE(ve->ifaces_size(), 1);
        bool sized = false;
        for (const auto& disk : ve->disks()) {
            sized = sized || disk.size() == 1024 * kMiB;
        }
        EXPECT_TRUE(sized) << "no disk of the requested size";
        const auto in_list = listed(uuid);
        ASSERT_TRUE(in_list) << "ListVes does not show the new VE";
        EXPECT_EQ(in_list->name(), c.name);

        // The task ends where the events said, and the VE runs only when asked to.
        protocol::GetTaskResponse task;
        ASSERT_TRUE(get_task(fresh_id(100 + n), task).ok());
        EXPECT_EQ(task.task().state(), Task::COMPLETED);
        EXPECT_EQ(task.task().ve_id(), uuid);
        if (c.start) {
            EXPECT_EQ(ve->state(), VeState::RUNNING);
        } else {
            EXPECT_EQ(ve->state(), VeState::STOPPED);
        }
    }

    // The request's lines carry its span; the creation's lines carry the operation's.
    const auto lines = korb_test::log_lines(korb_test::without_styling(agent_->out()));
    const int made = korb_test::find_line(lines,
                                          "ComputeService: VM creation initiated for "
                                          "'cloned-2'");
    ASSERT_GE(made, 0) << agent_->out();
    EXPECT_NE(lines[static_cast<std::size_t>(made)].find("grpc_request{task_name=\"CREATE_VE\""),
              std::string::npos)
        << lines[static_cast<std::size_t>(made)];
    const int started = korb_test::find_line(lines, "Starting VM 'cloned-2' after creation");
    ASSERT_GE(started, 0) << agent_->out();
    EXPECT_NE(lines[static_cast<std::size_t>(started)].find(
                  "create_vm{vm_name=\"cloned-2\" vm_kind=\"VM\" vm_uuid=Some(\"{" + fresh_id(4) +
                  "}\") task_id=Some(\"" + fresh_id(104) + "\") start_after_creation=true}"),
              std::string::npos)
        << lines[static_cast<std::size_t>(started)];
}

TEST_F(CreateVe, AnAbsentUuidIsMadeAndBecomesTheTasksTarget) {
    auto request = full_request("", "fresh");
    request.mutable_ve()->clear_uuid();
    const Outcome outcome = create(request, fresh_id(200));
    const std::string made = outcome.answer.task().ve_id();
    ASSERT_EQ(made.size(), 36u) << made;
    EXPECT_EQ(made[14], '4') << made;
    EXPECT_EQ(made.find_first_of("ABCDEF{}"), std::string::npos) << made;
    ASSERT_FALSE(outcome.updates.empty());
    EXPECT_EQ(outcome.updates.back().state(), Task::COMPLETED);
    ASSERT_TRUE(outcome.changed);
    const auto ve = get_ve(made);
    ASSERT_TRUE(ve) << made;
    EXPECT_EQ(ve->name(), "fresh");
}

TEST_F(CreateVe, ARefusedRequestRegistersNoTask) {
    struct Case {
        const char* name;
        std::function<void(protocol::CreateVeRequest&)> spoil;
        grpc::StatusCode code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no ve", [](protocol::CreateVeRequest& r) { r.clear_ve(); },
         grpc::StatusCode::INVALID_ARGUMENT, "CreateVe request is missing Ve"},
        {"kind",
         [](protocol::CreateVeRequest& r) { r.mutable_ve()->set_kind(protocol::Ve::UNKNOWN); },
         grpc::StatusCode::INVALID_ARGUMENT, "Invalid VE kind"},
        {"memory", [](protocol::CreateVeRequest& r) { r.mutable_ve()->set_memory(kMiB + 1); },
         grpc::StatusCode::INVALID_ARGUMENT, "Memory must be a multiple of 1 MiB"},
        {"name as a path", [](protocol::CreateVeRequest& r) { r.mutable_ve()->set_name("a/b"); },
         grpc::StatusCode::INVALID_ARGUMENT, "VE name must not contain '/' or control characters"},
        {"iface mode",
         [](protocol::CreateVeRequest& r) {
             r.mutable_ve()->mutable_ifaces(0)->set_mode(protocol::VeIface::DEVICE);
         },
         grpc::StatusCode::UNIMPLEMENTED, "DEVICE iface mode is not supported"},
    };
    int n = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = full_request(fresh_id(++n), "refused");
        c.spoil(request);
        const std::string task_id = fresh_id(1000 + n);
        grpc::ClientContext context;
        context.AddMetadata("x-task-id", task_id);
        protocol::TaskResponse answer;
        const grpc::Status status = stub_->CreateVe(&context, request, &answer);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.message);
        protocol::GetTaskResponse task;
        EXPECT_EQ(get_task(task_id, task).error_code(), grpc::StatusCode::NOT_FOUND);
    }
    EXPECT_TRUE(journal("HvxSrv_CreateVm").empty());
}

TEST_F(CreateVe, ADiskTheHostCannotCreateFailsTheTask) {
    // The request's first default device is its disk.
    sim("fail HvxVmCfg_AddDefaultDeviceEx -2147483645 nth 1");
    const std::string uuid = fresh_id(400);
    const Outcome outcome = create(full_request(uuid, "diskless"), fresh_id(401));
    sim("clear");
    ASSERT_FALSE(outcome.updates.empty());
    EXPECT_EQ(outcome.updates.back().state(), Task::FAILED);
    EXPECT_EQ(outcome.updates.back().message().rfind("Operation create VM failed: ", 0), 0u)
        << outcome.updates.back().message();
    EXPECT_NE(agent_->out().find("Failed to create disk device"), std::string::npos);
    // Nothing was registered: the host has no such VE and the store learns of none.
    EXPECT_TRUE(journal("HvxVm_RegEx").empty());
    EXPECT_FALSE(outcome.changed);
    EXPECT_FALSE(get_ve(uuid));
}

// A client's text of any size takes a bounded share of the log: a MiB name, which the
// creation's span repeats on each line of its flow, and a GetVe with a 3 MiB uuid. The agent is
// stopped first, so that the log holds every line the two requests led to.
TEST_F(CreateVe, ClientTextOfAnySizeTakesABoundedShareOfTheLog) {
    constexpr std::size_t kLongestLine = 4 * 1024;
    constexpr std::size_t kMostForBoth = 64 * 1024;
    const std::size_t before = agent_->out().size();
    const Outcome outcome =
        create(full_request(fresh_id(500), std::string(kMiB, 'n')), fresh_id(501));
    ASSERT_FALSE(outcome.updates.empty());
    EXPECT_EQ(outcome.updates.back().state(), Task::COMPLETED);
    EXPECT_FALSE(get_ve(std::string(3 * kMiB, 'u')));
    feed_.reset();
    const auto status = agent_->stop();
    ASSERT_TRUE(status.has_value()) << "the agent did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent_->err();

    const std::string log = korb_test::without_styling(agent_->out().substr(before));
    const auto lines = korb_test::log_lines(log);
    std::string seen;  // the start of each line, for a failure to show
    std::size_t longest = 0;
    for (const auto& line : lines) {
        longest = std::max(longest, line.size());
        seen += std::to_string(line.size()) + " bytes: " + line.substr(0, 200) + "\n";
    }
    std::printf("%zu lines, %zu bytes, the longest %zu bytes\n", lines.size(), log.size(), longest);
    EXPECT_LT(log.size(), kMostForBoth) << seen;
    EXPECT_LT(longest, kLongestLine) << seen;
    // The long texts are there, cut and marked.
    const std::string name = std::string(1024, 'n') + "...";
    EXPECT_GE(korb_test::find_line(lines, "create_vm{vm_name=\"" + name + "\""), 0) << seen;
    EXPECT_GE(korb_test::find_line(lines, "VM creation initiated for '" + name + "'"), 0) << seen;
    EXPECT_GE(korb_test::find_line(lines,
                                   "Received GetVe request for: " + std::string(1024, 'u') + "..."),
              0)
        << seen;
}

}  // namespace
