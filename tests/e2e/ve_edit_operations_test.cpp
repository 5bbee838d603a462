// The operations that edit a VE's configuration, end to end: the built agent on the simulated
// host, driven by a stock gRPC client. Each request is answered with its PENDING task; the
// operation then reports its progress messages in order, the VE's new configuration reaches
// StateEvents as "ve_changed" before the task's final update, and GetTask shows the same end.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/grpc_client.hpp"
#include "tests/support/sim_agent_fixture.hpp"
#include "tests/support/sim_control.hpp"
#include "tests/support/state_event_feed.hpp"

namespace {

using protocol::Operation;
using protocol::Task;
using Stub = protocol::Compute::Stub;

// db-01 of the simulated host's built-in scenario: stopped, one hard disk and one adapter, both
// with index 0.
constexpr std::uint64_t kMiB = 1024 * 1024;

using Call = std::function<grpc::Status(Stub&, grpc::ClientContext&, protocol::TaskResponse&)>;

// One request and what it must lead to.
struct Step {
    // Names the step in the failure output through SCOPED_TRACE; nothing is compared with it.
    const char* name;
    Call call;
    // Compared twice in run(): with the PENDING task in the answer and with the task that GetTask
    // returns after the end.
    Operation::Name operation;
    // Compared as a whole vector, so a missing, extra or reordered message fails the step.
    std::vector<std::string> progress;  // the Running messages, in order
    // The whole text of the final update, for a success or a failure: the steps expected to fail
    // put their "failed: UNKNOWN ERROR" text here.
    const char* final_message;
    // The VE's configuration as the last "ve_changed" before the final update shows it
    // (nullptr: no such event is required).
    std::function<void(const protocol::Ve&)> check;
};

// Builds a request that names db-01 and leaves the rest unset. The refusal cases send it as it is
// to show what the agent says about a missing part; the calls below fill in that part first.
template <class Req>
Req for_ve() {
    Req request;
    request.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
    return request;
}

// The number fills the last group, padded with zeros to 12 digits: 4 gives
// "5b1d8e2f-0000-4000-8000-000000000004". That is 36 characters and the terminating null, which
// fits the 40 bytes. Equal numbers give equal ids, and the tests use this to name a task again
// later.
std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "5b1d8e2f-0000-4000-8000-%012d", n);
    return buf;
}

// These lists are the agent's exact texts. Operations word the same stage differently ("Starting
// VM configuration editing" here, "Start VM configuration editing" below), so they can't share
// entries.
const std::vector<std::string> kChangeMessages = {
    "Starting VE property update", "Retrieved VM configuration",
    "Starting VM configuration editing", "Applying property changes",
    "Changes committed successfully, retrieving updated configuration"};
const std::vector<std::string> kAddDiskMessages = {
    "Starting disk addition to VM", "Start VM configuration editing", "Adding disk device to VM"};
// The last message comes before the disk is looked up: a removal that finds no disk with the index
// still reports all three. The interface removal does the same.
const std::vector<std::string> kRemoveDiskMessages = {
    "Starting disk removal from VM", "Start VM configuration editing", "Removing disk from VM"};
const std::vector<std::string> kAddIfaceMessages = {"Starting interface addition to VM",
                                                    "Start VM configuration editing",
                                                    "Adding network interface to VM"};
const std::vector<std::string> kRemoveIfaceMessages = {"Starting interface removal from VM",
                                                       "Start VM configuration editing",
                                                       "Removing network interface from VM"};

// The request is built inside the lambda, when run() makes the call, so the returned Call holds no
// state and can be kept in a step list.
Call change_ve() {
    return [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::ChangeVeRequest>();
        auto* changes = request.mutable_changes();
        changes->set_name("db-02");
        changes->set_description("edited over gRPC");
        changes->set_vcpus(4);
        // 4096 MiB is 4294967296 bytes, so 4294979641 is sent. The extra 12345 bytes are less than
        // one MiB, and the check of this step expects exactly 4294967296 back.
        changes->set_memory(4096 * kMiB + 12345);  // rounded down to 4096 MiB
        return s.ChangeVe(&c, request, &r);
    };
}

// Gives no index: the agent picks it. On db-01, whose one disk has index 0, the new disk gets
// index 1, which the later removal steps rely on.
Call add_disk() {
    return [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::AddVeDiskRequest>();
        auto* disk = request.mutable_disk();
        disk->set_mode(protocol::VeDisk::IMAGE);
        disk->set_size(1024 * kMiB);
        disk->set_bus(protocol::Bus::SATA);
        return s.AddVeDisk(&c, request, &r);
    };
}

// The index is captured by value because the Call runs after this function has returned.
Call remove_disk(std::uint32_t index) {
    return [index](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::RemoveVeDiskRequest>();
        request.mutable_disk()->set_index(index);
        return s.RemoveVeDisk(&c, request, &r);
    };
}

Call add_iface() {
    return [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::AddVeIfaceRequest>();
        auto* iface = request.mutable_iface();
        iface->set_mode(protocol::VeIface::BRIDGED);
        iface->set_network_id("Bridged");
        // A fixed address lets the first test tell this adapter from the built-in one after that
        // one has been removed.
        iface->set_mac("001C42ABCDEF");
        return s.AddVeIface(&c, request, &r);
    };
}

Call remove_iface(std::uint32_t index) {
    return [index](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::RemoveVeIfaceRequest>();
        request.mutable_iface()->set_index(index);
        return s.RemoveVeIface(&c, request, &r);
    };
}

// Each test gets its own fixture object and its own start of the agent, so the edits within one
// test build on each other but the step numbers of different tests needn't be coordinated.
class VeEditOperations : public korb_test::SimAgentTest {
  protected:
    // Runs before the test body, so the agent is up and the subscriber is named before the first
    // request. run() reads the task's progress from feed_ and has no other source for it.
    void SetUp() override { start({.subscriber = "ve-edit-operations-test"}); }

    // Sends the step's request and follows its task to the end: the Running messages, the last
    // "ve_changed" of the VE before the final update, and the final update.
    struct Outcome {
        std::vector<std::string> progress;
        // Each matching event overwrites the one before, so this ends as the last configuration
        // before the final update. It stays empty when no "ve_changed" of db-01 came, and a caller
        // must test it before use.
        std::optional<protocol::Ve> changed;
        protocol::TaskStateUpdate final_update;
    };
    // `n` must be new within the test and below 1000, since the request id takes 1000 + n: step 4
    // uses ...0004 for the task and ...1004 for the request. The checks here are EXPECT and
    // ADD_FAILURE because gtest's ASSERT macros need a function that returns void; after a failure
    // the caller still gets an Outcome, perhaps a partly filled one.
    Outcome run(const Step& step, int n) {
        const std::string task_id = fresh_id(n);
        const std::string request_id = fresh_id(1000 + n);
        // A ClientContext serves one call only, so GetTask below gets its own.
        grpc::ClientContext context;
        // The task takes its uuid from this metadata. Choosing it here lets the loop below pick
        // out the task's updates and lets the tests look for the id in the log.
        context.AddMetadata("x-task-id", task_id);
        context.AddMetadata("x-request-id", request_id);
        protocol::TaskResponse answer;
        const grpc::Status status = step.call(*stub_, context, answer);
        EXPECT_TRUE(status.ok()) << status.error_message();

        const Task& pending = answer.task();
        EXPECT_EQ(pending.uuid(), task_id);
        EXPECT_EQ(pending.operation(), step.operation);
        // The answer must show the task before it has run, whatever the operation comes to; its
        // end is read from the events.
        EXPECT_EQ(pending.state(), Task::PENDING);
        EXPECT_EQ(pending.ve_id(), korb_test::kDb01.uuid);
        EXPECT_EQ(pending.request_id(), request_id);

        Outcome out;
        // Events of other kinds, other VEs and other tasks are passed over. The first update of
        // this task that isn't RUNNING ends the loop, so a "ve_changed" sent after it isn't
        // counted for this step. That is how the order of configuration and completion is tested.
        for (;;) {
            auto event = feed_->next();
            if (!event) {
                // The feed ended first: the Outcome returned here has an empty final update, and
                // GetTask isn't asked.
                ADD_FAILURE() << "no final task update; log:\n" << agent_->out();
                return out;
            }
            if (event->event_type() == "ve_changed" &&
                event->ve_update().uuid() == korb_test::kDb01.uuid) {
                out.changed = event->ve_update();
            } else if (event->event_type() == "task_state_changed" &&
                       event->task_state_update().uuid() == task_id) {
                const auto& update = event->task_state_update();
                if (update.state() == Task::RUNNING) {
                    out.progress.push_back(update.message());
                } else {
                    out.final_update = update;
                    break;
                }
            }
        }

        // GetTask shows the same end.
        grpc::ClientContext get_context;
        protocol::GetTaskRequest get;
        get.set_uuid(task_id);
        protocol::GetTaskResponse got;
        EXPECT_TRUE(stub_->GetTask(&get_context, get, &got).ok());
        // Compared with the update and not with COMPLETED, so that run() also serves steps that
        // are expected to fail.
        EXPECT_EQ(got.task().state(), out.final_update.state());
        EXPECT_EQ(got.task().message(), out.final_update.message());
        EXPECT_EQ(got.task().operation(), step.operation);
        return out;
    }
};

// The steps run on one VE and their order matters. Disk 1 and adapter 1 are added to the built-in
// disk 0 and adapter 0; then disk 1 and adapter 0 are removed, which leaves disk 0 and adapter 1.
TEST_F(VeEditOperations, EachEditReportsItsMessagesThenTheNewConfigurationThenCompletes) {
    const std::vector<Step> steps = {
        {"ChangeVe", change_ve(), Operation::CHANGE_VE, kChangeMessages,
         "Operation change VM completed",
         [](const protocol::Ve& ve) {
             EXPECT_EQ(ve.name(), "db-02");
             EXPECT_EQ(ve.description(), "edited over gRPC");
             EXPECT_EQ(ve.vcpus(), 4u);
             EXPECT_EQ(ve.memory(), 4096 * kMiB);
         }},
        {"AddVeDisk", add_disk(), Operation::ADD_VE_DISK, kAddDiskMessages,
         "Operation add disk completed",
         [](const protocol::Ve& ve) {
             // A failed ASSERT leaves just this lambda, but that is enough to keep disks(1) from
             // being read when there is no second disk.
             ASSERT_EQ(ve.disks_size(), 2);
             EXPECT_EQ(ve.disks(1).index(), 1u);
             EXPECT_EQ(ve.disks(1).size(), 1024 * kMiB);
             EXPECT_EQ(ve.disks(1).bus(), protocol::Bus::SATA);
         }},
        {"AddVeIface", add_iface(), Operation::ADD_VE_IFACE, kAddIfaceMessages,
         "Operation add interface completed",
         [](const protocol::Ve& ve) {
             ASSERT_EQ(ve.ifaces_size(), 2);
             EXPECT_EQ(ve.ifaces(1).index(), 1u);
             EXPECT_EQ(ve.ifaces(1).network(), "Bridged");
             EXPECT_EQ(ve.ifaces(1).mode(), protocol::VeIface::BRIDGED);
         }},
        {"RemoveVeDisk", remove_disk(1), Operation::REMOVE_VE_DISK, kRemoveDiskMessages,
         "Operation remove disk completed",
         [](const protocol::Ve& ve) {
             ASSERT_EQ(ve.disks_size(), 1);
             EXPECT_EQ(ve.disks(0).index(), 0u);
             // An adapter with index 1 exists at this point too. Both adapters must remain, which
             // shows that the removal of disk 1 is confined to disks.
             EXPECT_EQ(ve.ifaces_size(), 2);
         }},
        {"RemoveVeIface", remove_iface(0), Operation::REMOVE_VE_IFACE, kRemoveIfaceMessages,
         "Operation remove interface completed",
         [](const protocol::Ve& ve) {
             ASSERT_EQ(ve.ifaces_size(), 1);
             // The remaining adapter moves to position 0 of the list but keeps index 1: a removal
             // doesn't renumber the devices. Position and index must therefore not be mixed up.
             EXPECT_EQ(ve.ifaces(0).index(), 1u);
             EXPECT_EQ(ve.disks_size(), 1);
         }},
    };
    auto& sim = agent_->sim();
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Empties the simulator's journal so that the counts below belong to this step alone.
        sim.run("journal clear");
        const Outcome out = run(step, ++n);
        EXPECT_EQ(out.progress, step.progress);
        EXPECT_EQ(out.final_update.state(), Task::COMPLETED) << out.final_update.message();
        EXPECT_EQ(out.final_update.message(), step.final_message);
        // ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(out.changed) << "no ve_changed before the final update";
        step.check(*out.changed);
        // One edit is begun and one committed for each operation, however many properties it
        // changes: ChangeVe sets four in a single commit.
        EXPECT_EQ(sim.journal("HvxVm_BeginEdit").size(), 1u);
        EXPECT_EQ(sim.journal("HvxVm_CommitEx").size(), 1u);
    }

    // GetVe shows the configuration the edits left.
    grpc::ClientContext context;
    protocol::GetVeRequest get;
    get.set_uuid(korb_test::kDb01.uuid);
    protocol::GetVeResponse got;
    ASSERT_TRUE(stub_->GetVe(&context, get, &got).ok());
    EXPECT_EQ(got.ve().name(), "db-02");
    EXPECT_EQ(got.ve().disks_size(), 1);
    ASSERT_EQ(got.ve().ifaces_size(), 1);
    // The address given in add_iface(): the adapter left is the added one, and the built-in one is
    // gone.
    EXPECT_EQ(got.ve().ifaces(0).mac(), "001C42ABCDEF");

    // The operation's span carries its fields, inside the request's.
    const auto lines = korb_test::log_lines(korb_test::without_styling(agent_->out()));
    const int line = korb_test::find_line(lines, "Initiating remove disk operation");
    // A negative result means that no line matched, and `line` is used as an index below.
    ASSERT_GE(line, 0) << agent_->out();
    // RemoveVeDisk is the fourth step, so its task id is fresh_id(4), and disk_index is the 1
    // passed to remove_disk().
    EXPECT_NE(
        lines[line].find(std::string("remove_disk_from_vm{vm_uuid=\"{") + korb_test::kDb01.uuid +
                         "}\" disk_index=1 task_id=Some(\"" + fresh_id(4) + "\")}"),
        std::string::npos)
        << lines[line];
    // Searched in the same line, so both spans must be on the one log entry.
    EXPECT_NE(lines[line].find("grpc_request{task_name=\"REMOVE_VE_DISK\""), std::string::npos)
        << lines[line];
    EXPECT_GE(korb_test::find_line(lines, "ComputeService: RemoveVeDisk disk index: 1"), 0);
    EXPECT_GE(korb_test::find_line(lines, "ComputeService: AddVeIface mode: 3"), 0);
}

TEST_F(VeEditOperations, AnIndexOfNoDeviceOfItsKindFailsWithUnknownErrorAndCommitsNothing) {
    // Index 7: no device at all. After the first step the VE has a hard disk with index 1 and no
    // adapter with it, so removing interface 1 finds none either: only adapters are searched.
    const std::vector<Step> steps = {
        {"RemoveVeDisk 7", remove_disk(7), Operation::REMOVE_VE_DISK, kRemoveDiskMessages,
         "Operation remove disk failed: UNKNOWN ERROR", nullptr},
        {"AddVeDisk", add_disk(), Operation::ADD_VE_DISK, kAddDiskMessages,
         "Operation add disk completed", nullptr},
        {"RemoveVeIface 1", remove_iface(1), Operation::REMOVE_VE_IFACE, kRemoveIfaceMessages,
         "Operation remove interface failed: UNKNOWN ERROR", nullptr},
    };
    auto& sim = agent_->sim();
    // The steps take task ids 101 to 103 and request ids 1101 to 1103.
    int n = 100;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sim.run("journal clear");
        const Outcome out = run(step, ++n);
        // Holds for the failing steps too: they report every progress message and fail after the
        // last one.
        EXPECT_EQ(out.progress, step.progress);
        EXPECT_EQ(out.final_update.message(), step.final_message);
        // A failed removal must end without a commit, so the count is 0 for the two removals and 1
        // for the added disk.
        EXPECT_EQ(sim.journal("HvxVm_CommitEx").size(),
                  out.final_update.state() == Task::COMPLETED ? 1u : 0u);
    }
    // The client is told just "UNKNOWN ERROR"; the reason, with the index, is found in the agent's
    // log alone.
    EXPECT_TRUE(agent_->wait_for_log("Operation remove disk failed: disk index 7 not found"))
        << agent_->out();
    EXPECT_TRUE(
        agent_->wait_for_log("Operation remove interface failed: interface index 1 not found"))
        << agent_->out();
    // The failed edits were abandoned: the VE keeps its one adapter and has its two disks.
    grpc::ClientContext context;
    protocol::GetVeRequest get;
    get.set_uuid(korb_test::kDb01.uuid);
    protocol::GetVeResponse got;
    ASSERT_TRUE(stub_->GetVe(&context, get, &got).ok());
    // The built-in disk and the one added by the second step.
    EXPECT_EQ(got.ve().disks_size(), 2);
    EXPECT_EQ(got.ve().ifaces_size(), 1);
}

TEST_F(VeEditOperations, RefusedRequestsAnswerAtOnceAndRegisterNoTask) {
    using Code = grpc::StatusCode;
    // Well formed as a uuid but the uuid of no VE, so the request gets as far as the lookup and is
    // answered with NOT_FOUND.
    constexpr const char* kUnknownVe = "0bad0bad-0000-4000-8000-000000000000";
    // One request and the exact status it must get. The message is a std::string because one of
    // the expected texts is put together from kUnknownVe.
    struct Refusal {
        const char* name;
        Call call;
        Code code;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        // The VE checks come before the request's own.
        {"AddVeDisk without ve and disk",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             // Both parts are missing, and the message names Ve: that shows which check comes
             // first. The next case does the same with an unknown VE and a missing iface.
             return s.AddVeDisk(&c, protocol::AddVeDiskRequest(), &r);
         },
         Code::INVALID_ARGUMENT, "ADD_VE_DISK request is missing Ve"},
        {"RemoveVeIface of an unknown VE without iface",
         [kUnknownVe](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             protocol::RemoveVeIfaceRequest request;
             request.mutable_ve()->set_uuid(kUnknownVe);
             return s.RemoveVeIface(&c, request, &r);
         },
         Code::NOT_FOUND, std::string("VE '") + kUnknownVe + "' not found"},
        {"ChangeVe without changes",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.ChangeVe(&c, for_ve<protocol::ChangeVeRequest>(), &r);
         },
         Code::INVALID_ARGUMENT, "ChangeVe request is missing changes data"},
        {"ChangeVe with 2^32 MiB of memory",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             auto request = for_ve<protocol::ChangeVeRequest>();
             // 2^32 MiB is 2^52 bytes, which still fits in 64 bits. It is the smallest whole
             // number of MiB that the limit refuses, as the message says "less than".
             request.mutable_changes()->set_memory((std::uint64_t{1} << 32) * kMiB);
             return s.ChangeVe(&c, request, &r);
         },
         Code::INVALID_ARGUMENT, "Memory must be less than 2^32 MiB"},
        {"AddVeDisk without disk",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.AddVeDisk(&c, for_ve<protocol::AddVeDiskRequest>(), &r);
         },
         Code::INVALID_ARGUMENT, "AddVeDisk request is missing disk"},
        {"AddVeDisk of an image without size",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             auto request = for_ve<protocol::AddVeDiskRequest>();
             request.mutable_disk()->set_mode(protocol::VeDisk::IMAGE);
             return s.AddVeDisk(&c, request, &r);
         },
         Code::INVALID_ARGUMENT, "Disk size is required"},
        {"RemoveVeDisk without disk",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.RemoveVeDisk(&c, for_ve<protocol::RemoveVeDiskRequest>(), &r);
         },
         Code::INVALID_ARGUMENT, "RemoveVeDisk request is missing disk"},
        {"AddVeIface without iface",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.AddVeIface(&c, for_ve<protocol::AddVeIfaceRequest>(), &r);
         },
         Code::INVALID_ARGUMENT, "Missing interface specification"},
        {"AddVeIface in DEVICE mode",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             auto request = for_ve<protocol::AddVeIfaceRequest>();
             request.mutable_iface()->set_mode(protocol::VeIface::DEVICE);
             // The network is given, so the mode is what is left to refuse.
             request.mutable_iface()->set_network_id("Bridged");
             return s.AddVeIface(&c, request, &r);
         },
         Code::UNIMPLEMENTED, "DEVICE iface mode is not supported"},
        {"AddVeIface routed with a network",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             auto request = for_ve<protocol::AddVeIfaceRequest>();
             request.mutable_iface()->set_mode(protocol::VeIface::ROUTED);
             request.mutable_iface()->set_network_id("");
             return s.AddVeIface(&c, request, &r);
         },
         Code::INVALID_ARGUMENT, "Network is not supported for ROUTED iface mode"},
        {"RemoveVeIface without iface",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.RemoveVeIface(&c, for_ve<protocol::RemoveVeIfaceRequest>(), &r);
         },
         Code::INVALID_ARGUMENT, "Missing interface specification"},
        {"ChangeVeDisk",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.ChangeVeDisk(&c, for_ve<protocol::ChangeVeDiskRequest>(), &r);
         },
         Code::UNIMPLEMENTED, "ChangeVeDisk is not implemented"},
        {"ChangeVeIface",
         [](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
             return s.ChangeVeIface(&c, for_ve<protocol::ChangeVeIfaceRequest>(), &r);
         },
         Code::UNIMPLEMENTED, "ChangeVeIface is not implemented"},
    };
    // The 13 refusals use ids 201 to 213, and the operation that follows them uses 214.
    int n = 200;
    std::vector<std::string> task_ids;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        task_ids.push_back(fresh_id(++n));
        grpc::ClientContext context;
        // The id is sent although the request will be refused, as a client would do; the list at
        // the end shows that no task was registered under it.
        context.AddMetadata("x-task-id", task_ids.back());
        protocol::TaskResponse answer;
        const grpc::Status status = refusal.call(*stub_, context, answer);
        EXPECT_EQ(status.error_code(), refusal.code);
        EXPECT_EQ(status.error_message(), refusal.message);
    }
    // The mode is logged before the interface is refused for it.
    EXPECT_TRUE(agent_->wait_for_log("ComputeService: AddVeIface mode: 4")) << agent_->out();

    // ChangeVeDisk does not even look at a task id that names a registered task: it is refused,
    // not answered with that task.
    const Outcome done =
        run({"RemoveVeIface 0", remove_iface(0), Operation::REMOVE_VE_IFACE, kRemoveIfaceMessages,
             "Operation remove interface completed", nullptr},
            ++n);
    // The agent still carries out a valid edit after all the refusals, and there is now one
    // registered task to name in the next call.
    EXPECT_EQ(done.final_update.state(), Task::COMPLETED);
    grpc::ClientContext context;
    // `n` is still 214, the number of the operation that has just completed, so this id names a
    // task the agent knows.
    context.AddMetadata("x-task-id", fresh_id(n));
    protocol::TaskResponse answer;
    EXPECT_EQ(stub_->ChangeVeDisk(&context, for_ve<protocol::ChangeVeDiskRequest>(), &answer)
                  .error_code(),
              Code::UNIMPLEMENTED);

    // None of the refused requests left a task; the one operation left its own.
    grpc::ClientContext list_context;
    protocol::ListTasksResponse listed;
    ASSERT_TRUE(stub_->ListTasks(&list_context, protocol::ListTasksRequest(), &listed).ok());
    // Covers the 13 refusals and the ChangeVeDisk call just made. It is an ASSERT because tasks(0)
    // is read next.
    ASSERT_EQ(listed.tasks_size(), 1);
    EXPECT_EQ(listed.tasks(0).uuid(), fresh_id(n));
    EXPECT_EQ(listed.tasks(0).operation(), Operation::REMOVE_VE_IFACE);
}

}  // namespace
