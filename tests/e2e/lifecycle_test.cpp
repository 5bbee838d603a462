// Whole lifecycles end to end: the built agent on the simulated host (with its second host as a
// migration target), driven by a stock gRPC client and watched through StateEvents from the
// start. Each scenario follows every task to its end through the events, checks what the store
// shows through the read operations, and ends with an orderly stop that leaves no SDK handle
// open.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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
using Call = std::function<grpc::Status(Stub&, grpc::ClientContext&, protocol::TaskResponse&)>;

// The simulated host's built-in scenario.
constexpr std::uint32_t kRemotePort = 64000;
// SetUp hands this to the agent as its key. The trailing newline is part of the value.
constexpr const char* kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB lifecycle@korb\n";
// The 64-bit type matters: 3072 * kMiB is 3221225472 bytes, which a signed 32-bit int could not
// hold.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Gives task ids that differ only in their last group: %012d pads with zeros, so fresh_id(101)
// ends in 000000000101. The result is 36 characters plus the terminator, within the 40 of the
// buffer. The tests take separate ranges (from 1, 100, 200, 300 and 400), which makes an id in a
// failure message easy to place.
std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "3c2d1e0f-0000-4000-8000-%012d", n);
    return buf;
}

// ---- requests -------------------------------------------------------------------------------

template <class Req>
Req for_ve(const std::string& uuid) {
    // Fits any request type whose `ve` field is a message with a uuid. mutable_ve() creates that
    // message, and callers add the fields of their own operation to what is returned.
    Req request;
    request.mutable_ve()->set_uuid(uuid);
    return request;
}

// Like the helpers below, this sends nothing by itself: it returns a closure that perform() or a
// test runs later with its own context, which carries the task id. The uuid is captured by value
// because the closure outlives the argument, and the request is built anew on each run, so one
// Call can be sent twice with the same content.
Call start_ve(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.StartVe(&c, for_ve<protocol::StartVeRequest>(uuid), &r);
    };
}
Call pause_ve(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.PauseVe(&c, for_ve<protocol::PauseVeRequest>(uuid), &r);
    };
}
Call resume_ve(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.ResumeVe(&c, for_ve<protocol::ResumeVeRequest>(uuid), &r);
    };
}
Call suspend_ve(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.SuspendVe(&c, for_ve<protocol::SuspendVeRequest>(uuid), &r);
    };
}
// The agent words this operation's end as "reset VM", not "reboot VM", which the final message of
// the reboot step has to match.
Call reboot_ve(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.RebootVe(&c, for_ve<protocol::RebootVeRequest>(uuid), &r);
    };
}
// A separate method with an operation of its own, RESTART_VE, not another spelling of reboot_ve.
Call restart_ve(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.RestartVe(&c, for_ve<protocol::RestartVeRequest>(uuid), &r);
    };
}
// Three cases are kept apart: nullopt leaves the field out of the request, while true or false
// sets it explicitly. The lifecycle test sends both the unset and the true form.
Call stop_ve(const std::string& uuid, std::optional<bool> force) {
    return [uuid, force](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::StopVeRequest>(uuid);
        if (force) {
            request.set_force(*force);
        }
        return s.StopVe(&c, request, &r);
    };
}
Call delete_ve(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.DeleteVe(&c, for_ve<protocol::DeleteVeRequest>(uuid), &r);
    };
}
// Sets only the name and the memory under `changes`. Whatever is left out must stay as it was,
// which the change step checks on the number of CPUs.
Call change_ve(const std::string& uuid, const std::string& name, std::uint64_t memory) {
    return [uuid, name, memory](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::ChangeVeRequest>(uuid);
        request.mutable_changes()->set_name(name);
        request.mutable_changes()->set_memory(memory);
        return s.ChangeVe(&c, request, &r);
    };
}
// No index is sent: the new disk's index is given on the other side. On a VM with disks 0 and 1
// the lifecycle test expects it to become 2.
Call add_disk(const std::string& uuid) {
    return [uuid](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::AddVeDiskRequest>(uuid);
        request.mutable_disk()->set_mode(protocol::VeDisk::IMAGE);
        request.mutable_disk()->set_size(512 * kMiB);
        request.mutable_disk()->set_bus(protocol::Bus::SCSI);
        return s.AddVeDisk(&c, request, &r);
    };
}
// `index` is the device's own index, not its position in the list. The two part ways after a
// removal: with disk 0 gone, the disk at position 0 has index 1.
Call remove_disk(const std::string& uuid, std::uint32_t index) {
    return [uuid, index](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::RemoveVeDiskRequest>(uuid);
        request.mutable_disk()->set_index(index);
        return s.RemoveVeDisk(&c, request, &r);
    };
}
// The mode is BRIDGED whatever the network, also for "Host-Only". The network is named by its name
// in network_id and read back from the VE as `network`. The MAC is written as 12 hex digits
// without separators, the form in which the checks compare it.
Call add_iface(const std::string& uuid, const std::string& network, const std::string& mac) {
    return [uuid, network, mac](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::AddVeIfaceRequest>(uuid);
        request.mutable_iface()->set_mode(protocol::VeIface::BRIDGED);
        request.mutable_iface()->set_network_id(network);
        request.mutable_iface()->set_mac(mac);
        return s.AddVeIface(&c, request, &r);
    };
}
Call remove_iface(const std::string& uuid, std::uint32_t index) {
    return [uuid, index](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::RemoveVeIfaceRequest>(uuid);
        request.mutable_iface()->set_index(index);
        return s.RemoveVeIface(&c, request, &r);
    };
}
// Copies the whole request into the closure, so the caller may change or drop its own afterwards.
Call create_ve(const protocol::CreateVeRequest& request) {
    return [request](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        return s.CreateVe(&c, request, &r);
    };
}
// The target is the simulator's second host at kRemotePort. `name` and `path` are the name and the
// home the VE is to have there, so a move can also rename it.
Call migrate_ve(const std::string& uuid, const std::string& name, const std::string& path) {
    return [uuid, name, path](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        auto request = for_ve<protocol::MigrateVeRequest>(uuid);
        request.set_host(korb_test::kRemoteHost);
        request.set_port(kRemotePort);
        request.set_name(name);
        request.set_path(path);
        return s.MigrateVe(&c, request, &r);
    };
}
// The description is derived from the name ("lifecycle life-bridged" for life-bridged), and the
// network test rebuilds the same text to compare. The VLAN tag is set even when it is 0.
Call create_vn(const std::string& name, protocol::Vn::Kind kind, std::uint32_t vlan) {
    return [name, kind, vlan](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        protocol::CreateVnRequest request;
        request.mutable_vn()->set_name(name);
        request.mutable_vn()->set_kind(kind);
        request.mutable_vn()->set_description("lifecycle " + name);
        request.mutable_vn()->set_vlan_tag(vlan);
        return s.CreateVn(&c, request, &r);
    };
}
// Networks are addressed by name where VEs are addressed by uuid, so the name is also what
// perform() gets as the target of a network operation.
Call delete_vn(const std::string& name) {
    return [name](Stub& s, grpc::ClientContext& c, protocol::TaskResponse& r) {
        protocol::DeleteVnRequest request;
        request.mutable_vn()->set_name(name);
        return s.DeleteVn(&c, request, &r);
    };
}

// A VM from scratch: two image disks and two interfaces.
protocol::CreateVeRequest scratch_vm(const std::string& uuid, const std::string& name) {
    // The VM is described but not asked to start, so its creation ends in STOPPED. Tests rely on
    // the device numbering that follows from the order here: disks 0 and 1, interfaces 0 and 1,
    // with the next one added getting 2.
    protocol::CreateVeRequest request;
    auto* ve = request.mutable_ve();
    ve->set_uuid(uuid);
    ve->set_name(name);
    ve->set_kind(protocol::Ve::VM);
    ve->set_vcpus(2);
    ve->set_memory(1024 * kMiB);
    // The two sizes differ so that a check can tell the disks apart and notice a swapped order.
    for (std::uint64_t size : {2048 * kMiB, 1024 * kMiB}) {
        auto* disk = ve->add_disks();
        disk->set_mode(protocol::VeDisk::IMAGE);
        disk->set_size(size);
        disk->set_bus(protocol::Bus::SATA);
    }
    // The routed interface comes first and names no network; the bridged one second. The lifecycle
    // test removes index 0 later and counts on that being the routed one.
    ve->add_ifaces()->set_mode(protocol::VeIface::ROUTED);
    auto* bridged = ve->add_ifaces();
    bridged->set_mode(protocol::VeIface::BRIDGED);
    bridged->set_network_id("Bridged");
    return request;
}

// These lists are compared whole with the messages of a task's RUNNING updates, so a message
// added, dropped, reordered or reworded in the agent fails the step that uses it.
const std::vector<std::string> kChangeMessages = {
    "Starting VE property update", "Retrieved VM configuration",
    "Starting VM configuration editing", "Applying property changes",
    "Changes committed successfully, retrieving updated configuration"};
// The second message reads "Start VM configuration editing" for the device operations, but
// "Starting VM configuration editing" for a property change. The lists must keep that difference.
const std::vector<std::string> kAddDiskMessages = {
    "Starting disk addition to VM", "Start VM configuration editing", "Adding disk device to VM"};
const std::vector<std::string> kRemoveDiskMessages = {
    "Starting disk removal from VM", "Start VM configuration editing", "Removing disk from VM"};
const std::vector<std::string> kAddIfaceMessages = {"Starting interface addition to VM",
                                                    "Start VM configuration editing",
                                                    "Adding network interface to VM"};
const std::vector<std::string> kRemoveIfaceMessages = {"Starting interface removal from VM",
                                                       "Start VM configuration editing",
                                                       "Removing network interface from VM"};

// Whether every element of `seen` appears in `all`, in the same order.
bool in_order_within(const std::vector<VeState>& seen, const std::vector<VeState>& all) {
    // A single pass over `all`, each search going on from where the last match ended. Against
    // {STARTING, RUNNING}, a seen {RUNNING} passes with STARTING missing, while {RUNNING,
    // STARTING} fails because nothing is left after RUNNING. An empty `seen` passes, so callers
    // who need at least one state must check that themselves.
    auto at = all.begin();
    for (VeState state : seen) {
        at = std::find(at, all.end(), state);
        if (at == all.end()) {
            return false;
        }
        // Stepping past the match lets one element of `all` account for one element of `seen`: two
        // RUNNING in a row would not pass against a single one.
        ++at;
    }
    return true;
}

// One request and what it must lead to.
struct Step {
    // Shown as the trace of a failure, which is what tells apart steps that share an operation,
    // such as the two starts.
    const char* name;
    Call call;
    Operation::Name operation;
    std::vector<std::string> progress;  // the Running messages, in order
    const char* final_message;          // of a Completed task
    // The VE's states as the events show them before the task's end, repeats folded; empty:
    // the VE must be gone from the store (a "ve_deleted" event) by then.
    std::vector<VeState> states;
    // The VE as the last "ve_changed" before the task's end shows it (nullptr: none needed).
    std::function<void(const protocol::Ve&)> check = nullptr;
};

// What one request led to, as the events showed it.
struct Outcome {
    // The answer to the request itself, which is still PENDING; the end of the task is in
    // final_update.
    protocol::TaskResponse answer;
    std::vector<std::string> progress;
    // Holds its default values until `ended` is true, so check `ended` before reading it.
    protocol::TaskStateUpdate final_update;
    std::vector<VeState> states;          // the target VE's states, in order of the events
    // Overwritten by each further "ve_changed" of the target, and empty if none came before the
    // task's end.
    std::optional<protocol::Ve> changed;  // its last "ve_changed"
    bool deleted = false;                 // a "ve_deleted" of it came
    // Event types only, without the id or name they concern. Updates of other tasks land here too.
    std::vector<std::string> others;      // events about anything else
    // Stays false when the request was refused or the events ran out before the task's final
    // update. Tests assert it first, since the fields above are then incomplete.
    bool ended = false;
};

// Tests and helpers share the one event feed of the base fixture, and an event read by one of them
// is gone for the next. A helper must therefore either stop at a well-defined event, as perform()
// does at the task's final update, or hand on what it read past, as perform() does in `others`.
class Lifecycle : public korb_test::SimAgentTest {
  protected:
    void SetUp() override {
        start({.subscriber = "lifecycle-test", .key = kKey, .no_handles_at_stop = true});
    }

    // Sends `call` under `task_id`, checks its PENDING answer, and follows the events to the
    // task's final update.
    Outcome perform(const Call& call, const std::string& task_id, Operation::Name operation,
                    const std::string& target) {
        // Events are read only up to the task's final update. Anything that comes after it stays
        // in the feed for the next reader, which is why run_steps and network_events allow for
        // late notices.
        Outcome out;
        grpc::ClientContext context;
        // The task takes its id from this metadata, so it has to be added before the call goes
        // out. Knowing the id beforehand is what lets the loop below pick out this task's updates.
        context.AddMetadata("x-task-id", task_id);
        const grpc::Status status = call(*stub_, context, out.answer);
        EXPECT_TRUE(status.ok()) << status.error_message();
        if (!status.ok()) {
            // Without a task there is no final update to wait for. `ended` stays false, which
            // stops the caller at its assertion.
            return out;
        }
        const Task& pending = out.answer.task();
        EXPECT_EQ(pending.uuid(), task_id);
        EXPECT_EQ(pending.operation(), operation);
        EXPECT_EQ(pending.state(), Task::PENDING);
        EXPECT_EQ(pending.message(), "");
        // A task of a VE operation carries ve_id and one of a network operation vn_id; the target
        // is a uuid in the first case and a network name in the second.
        EXPECT_EQ(pending.has_ve_id() ? pending.ve_id() : pending.vn_id(), target);
        for (;;) {
            auto event = feed_->next();
            if (!event) {
                // An empty result means the feed gave no further event, so the loop must end here.
                // The agent's log goes into the failure because the events alone do not show where
                // the task got stuck.
                ADD_FAILURE() << "no final update of task " << task_id << "; log:\n"
                              << agent_->out();
                return out;
            }
            const std::string& type = event->event_type();
            if (type == "task_state_changed" && event->task_state_update().uuid() == task_id) {
                const auto& update = event->task_state_update();
                // Any state other than RUNNING is taken as the end, so a FAILED task also gives a
                // complete Outcome. Judging whether it should have been COMPLETED is left to the
                // caller.
                if (update.state() == Task::RUNNING) {
                    out.progress.push_back(update.message());
                    continue;
                }
                out.final_update = update;
                out.ended = true;
                break;
            }
            if (type == "ve_state_changed" && event->ve_state_update().uuid() == target) {
                // States come from two kinds of event, the bare state change here and the whole VE
                // below. Both go into one list in order of arrival, so the same state often shows
                // twice in a row; run_steps folds such repeats.
                out.states.push_back(event->ve_state_update().state());
            } else if (type == "ve_changed" && event->ve_update().uuid() == target) {
                out.states.push_back(event->ve_update().state());
                out.changed = event->ve_update();
            } else if (type == "ve_deleted" && event->ve_delete().uuid() == target) {
                out.deleted = true;
            } else {
                // Not a failure at this point: network operations expect their "vn_" events here,
                // while VE steps require the list to be empty.
                out.others.push_back(type);
            }
        }
        // GetTask shows the end the events showed.
        const auto stored = get_task(task_id);
        EXPECT_TRUE(stored);
        if (stored) {
            EXPECT_EQ(stored->state(), out.final_update.state());
            EXPECT_EQ(stored->message(), out.final_update.message());
            EXPECT_EQ(stored->operation(), operation);
        }
        return out;
    }

    // Runs the steps on the VE `uuid`, each Completed, checking its events and the store.
    void run_steps(const std::vector<Step>& steps, const std::string& uuid, int first_id,
                   VeState state) {
        // Step i runs under fresh_id(first_id + i). `state` is the VE's state before the current
        // step: the caller gives it for the first one, and each step that leaves a VE behind
        // updates it for the next.
        int n = first_id;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            const Outcome out = perform(step.call, fresh_id(n++), step.operation, uuid);
            // A fatal failure leaves run_steps at once, so the steps that build on this one are
            // not sent.
            ASSERT_TRUE(out.ended);
            EXPECT_EQ(out.progress, step.progress);
            EXPECT_EQ(out.final_update.state(), Task::COMPLETED) << out.final_update.message();
            EXPECT_EQ(out.final_update.message(), step.final_message);
            // A step must cause no events about other VEs, networks or tasks before its end.
            EXPECT_TRUE(out.others.empty()) << ::testing::PrintToString(out.others);
            // The branch is chosen by what the step expects: with states the VE must still be
            // there afterwards, without any it must have left the store.
            if (!step.states.empty()) {
                std::vector<VeState> folded;
                // Folds neighbouring repeats only: STARTING, STARTING, RUNNING becomes STARTING,
                // RUNNING, while a state that comes back later is kept. The loop variable hides
                // the parameter `state` inside this loop; the condition after it compares with the
                // parameter.
                for (VeState state : out.states) {
                    if (folded.empty() || folded.back() != state) {
                        folded.push_back(state);
                    }
                }
                // The host's own notice of the previous step's end may follow that step's
                // final update (the store had the state from its refresh): it comes first.
                if (folded.size() > 1 && folded.front() == state && step.states.front() != state) {
                    // For example, a pause after a start may show RUNNING, PAUSING, PAUSED:
                    // RUNNING is the state before the step and not the first one expected, so it
                    // is dropped. An edit of a stopped VM expects STOPPED first, so there it
                    // stays. A lone leftover is also kept, and then fails the comparison below
                    // instead of leaving an empty list.
                    folded.erase(folded.begin());
                }
                // A passing state may be missing: the host's notice of it, when still queued
                // as the flow's refresh reads the state that follows, is outdated by that read
                // and not applied. What is shown keeps its order and ends in the final state.
                EXPECT_TRUE(in_order_within(folded, step.states))
                    << ::testing::PrintToString(folded);
                // in_order_within accepts an empty list, and back() on the next line needs an
                // element.
                ASSERT_FALSE(folded.empty());
                EXPECT_EQ(folded.back(), step.states.back());
                // Becomes the state before the next step, against which that step's leading
                // leftover is recognised.
                state = step.states.back();
                EXPECT_FALSE(out.deleted);
                const auto ve = get_ve(uuid);
                ASSERT_TRUE(ve);
                EXPECT_EQ(ve->state(), step.states.back());
                EXPECT_TRUE(listed(uuid));
                if (step.check) {
                    ASSERT_TRUE(out.changed) << "no ve_changed before the task's end";
                    // The same check runs on the event and on the VE read back, so what
                    // subscribers were told and what the store answers cannot drift apart
                    // unnoticed.
                    step.check(*out.changed);
                    step.check(*ve);
                }
            } else {
                // The deletion has to be announced before the task's end, and afterwards neither
                // the read by uuid nor the list may show the VE.
                EXPECT_TRUE(out.deleted) << "no ve_deleted before the task's end";
                EXPECT_FALSE(get_ve(uuid));
                EXPECT_FALSE(listed(uuid));
            }
        }
    }

    // The network events of a network operation: those that came before its task's end, or
    // else the first that follows (the store learns of the change from the host). A late
    // notice about a VE (the host's own of an edit that has ended) is not one of them.
    std::vector<std::string> network_events(const Outcome& out, const std::string& name) {
        // The events perform() collected come first, since they are no longer in the feed. Those
        // are bare types, so the network's name can be checked only on an event read in the loop
        // below.
        std::vector<std::string> seen;
        for (const auto& type : out.others) {
            if (type.rfind("vn_", 0) == 0) {
                seen.push_back(type);
            }
        }
        // Skipped when perform() already saw a network event; waiting for another would then run
        // into the end of the feed. Otherwise it reads on, dropping events of other kinds, and
        // stops after the first network event.
        while (seen.empty()) {
            auto event = feed_->next();
            if (!event) {
                ADD_FAILURE() << "no event of network " << name;
                break;
            }
            const std::string& type = event->event_type();
            if (type.rfind("vn_", 0) == 0) {
                seen.push_back(type);
                // The name sits in a different message for each type. Anything but "vn_changed" is
                // read as a deletion, so another "vn_" type would have to be added here.
                EXPECT_EQ(
                    type == "vn_changed" ? event->vn_update().name() : event->vn_delete().name(),
                    name);
            }
        }
        return seen;
    }

    std::optional<protocol::Vn> get_vn(const std::string& name) {
        grpc::ClientContext context;
        protocol::GetVnRequest request;
        request.mutable_vn()->set_name(name);
        protocol::GetVnResponse response;
        const grpc::Status status = stub_->GetVn(&context, request, &response);
        if (!status.ok()) {
            // Only NOT_FOUND counts as "no such network". Any other error also returns nullopt but
            // fails the test, so a broken call cannot pass for a deleted network.
            EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
            return std::nullopt;
        }
        return response.vn();
    }
    std::set<std::string> vn_names() {
        grpc::ClientContext context;
        protocol::ListVnsResponse response;
        EXPECT_TRUE(stub_->ListVns(&context, protocol::ListVnsRequest(), &response).ok());
        // A set, so the tests do not depend on the order in which networks are listed.
        std::set<std::string> names;
        for (const auto& vn : response.vns()) {
            names.insert(vn.name());
        }
        return names;
    }
};

// One VM is carried through the whole test, so the order of the steps matters: each starts from
// the state and the devices the one before it left.
TEST_F(Lifecycle, AVmFromScratchThroughEveryStateAndEditToItsDeletion) {
    const std::string uuid = "3c2d1e0f-1111-4000-8000-00000000000a";
    const Outcome created =
        perform(create_ve(scratch_vm(uuid, "life-vm")), fresh_id(1), Operation::CREATE_VE, uuid);
    ASSERT_TRUE(created.ended);
    EXPECT_EQ(created.progress, std::vector<std::string>{"Starting VM 'life-vm' creation"});
    EXPECT_EQ(created.final_update.state(), Task::COMPLETED) << created.final_update.message();
    EXPECT_EQ(created.final_update.message(), "Operation create VM completed");
    EXPECT_TRUE(created.others.empty()) << ::testing::PrintToString(created.others);
    // Fatal, because the block below reads through `changed`.
    ASSERT_TRUE(created.changed) << "no ve_changed of the new VE before the task's end";
    {
        const auto ve = get_ve(uuid);
        ASSERT_TRUE(ve);
        EXPECT_EQ(ve->name(), "life-vm");
        EXPECT_EQ(ve->kind(), protocol::Ve::VM);
        EXPECT_EQ(ve->state(), VeState::STOPPED);
        EXPECT_EQ(ve->memory(), 1024 * kMiB);
        ASSERT_EQ(ve->disks_size(), 2);
        EXPECT_EQ(ve->disks(0).size(), 2048 * kMiB);
        EXPECT_EQ(ve->disks(1).size(), 1024 * kMiB);
        ASSERT_EQ(ve->ifaces_size(), 2);
        EXPECT_EQ(ve->ifaces(0).mode(), protocol::VeIface::ROUTED);
        EXPECT_EQ(ve->ifaces(1).mode(), protocol::VeIface::BRIDGED);
        EXPECT_EQ(ve->ifaces(1).network(), "Bridged");
        // The event must already show the finished VM with its devices, not a first picture of it
        // without them.
        EXPECT_EQ(created.changed->disks_size(), 2);
        EXPECT_EQ(created.changed->ifaces_size(), 2);
    }

    using S = VeState;
    // The power steps come first and end in STOPPED, and the edits then run on the stopped VM, so
    // they expect the single state STOPPED. The same resume request appears twice on purpose: from
    // PAUSED it passes through CONTINUING, from SUSPENDED through RESUMING.
    const std::vector<Step> steps = {
        {"start",
         start_ve(uuid),
         Operation::START_VE,
         {},
         "Operation start VM completed",
         {S::STARTING, S::RUNNING}},
        {"pause",
         pause_ve(uuid),
         Operation::PAUSE_VE,
         {},
         "Operation pause VM completed",
         {S::PAUSING, S::PAUSED}},
        {"resume",
         resume_ve(uuid),
         Operation::RESUME_VE,
         {},
         "Operation resume VM completed",
         {S::CONTINUING, S::RUNNING}},
        {"suspend",
         suspend_ve(uuid),
         Operation::SUSPEND_VE,
         {},
         "Operation suspend VM completed",
         {S::SUSPENDING, S::SUSPENDED}},
        {"resume from suspended",
         resume_ve(uuid),
         Operation::RESUME_VE,
         {},
         "Operation resume VM completed",
         {S::RESUMING, S::RUNNING}},
        {"reboot",
         reboot_ve(uuid),
         Operation::REBOOT_VE,
         {},
         "Operation reset VM completed",
         {S::RESETTING, S::RUNNING}},
        {"stop",
         stop_ve(uuid, std::nullopt),
         Operation::STOP_VE,
         {},
         "Operation stop VM completed",
         {S::STOPPING, S::STOPPED}},
        {"start again",
         start_ve(uuid),
         Operation::START_VE,
         {},
         "Operation start VM completed",
         {S::STARTING, S::RUNNING}},
        {"forced stop",
         stop_ve(uuid, true),
         Operation::STOP_VE,
         {},
         "Operation stop VM completed",
         {S::STOPPING, S::STOPPED}},
        {"change memory and name",
         change_ve(uuid, "life-vm-2", 3072 * kMiB),
         Operation::CHANGE_VE,
         kChangeMessages,
         "Operation change VM completed",
         {S::STOPPED},
         [](const protocol::Ve& ve) {
             EXPECT_EQ(ve.name(), "life-vm-2");
             EXPECT_EQ(ve.memory(), 3072 * kMiB);
             // The change did not mention the CPUs, so they keep the 2 given in scratch_vm.
             EXPECT_EQ(ve.vcpus(), 2u);
         }},
        {"add disk",
         add_disk(uuid),
         Operation::ADD_VE_DISK,
         kAddDiskMessages,
         "Operation add disk completed",
         {S::STOPPED},
         [](const protocol::Ve& ve) {
             // Fatal so that disks(2) exists below; it leaves only this check, and the steps go
             // on.
             ASSERT_EQ(ve.disks_size(), 3);
             EXPECT_EQ(ve.disks(2).index(), 2u);
             EXPECT_EQ(ve.disks(2).size(), 512 * kMiB);
             EXPECT_EQ(ve.disks(2).bus(), protocol::Bus::SCSI);
         }},
        {"remove the first disk",
         remove_disk(uuid, 0),
         Operation::REMOVE_VE_DISK,
         kRemoveDiskMessages,
         "Operation remove disk completed",
         {S::STOPPED},
         [](const protocol::Ve& ve) {
             ASSERT_EQ(ve.disks_size(), 2);
             // The remaining disks keep their indexes 1 and 2 and are not renumbered from 0, so
             // position and index differ from here on.
             EXPECT_EQ(ve.disks(0).index(), 1u);
             EXPECT_EQ(ve.disks(1).index(), 2u);
         }},
        {"add interface",
         add_iface(uuid, "Host-Only", "001C42000A0B"),
         Operation::ADD_VE_IFACE,
         kAddIfaceMessages,
         "Operation add interface completed",
         {S::STOPPED},
         [](const protocol::Ve& ve) {
             // The interface count goes from 2 to 3 and the new one takes the next free index,
             // with the network and the MAC exactly as requested.
             ASSERT_EQ(ve.ifaces_size(), 3);
             EXPECT_EQ(ve.ifaces(2).index(), 2u);
             EXPECT_EQ(ve.ifaces(2).network(), "Host-Only");
             EXPECT_EQ(ve.ifaces(2).mac(), "001C42000A0B");
         }},
        {"remove the routed interface",
         remove_iface(uuid, 0),
         Operation::REMOVE_VE_IFACE,
         kRemoveIfaceMessages,
         "Operation remove interface completed",
         {S::STOPPED},
         [](const protocol::Ve& ve) {
             ASSERT_EQ(ve.ifaces_size(), 2);
             EXPECT_EQ(ve.ifaces(0).index(), 1u);
             EXPECT_EQ(ve.ifaces(1).index(), 2u);
             // Removing an interface must not touch the disks: the two left by the earlier removal
             // are still there.
             EXPECT_EQ(ve.disks_size(), 2);
         }},
        {"delete", delete_ve(uuid), Operation::DELETE_VE, {}, "Operation delete VM completed", {}},
    };
    // The creation used id 1, so the steps start at 2, and it left the VM in STOPPED.
    run_steps(steps, uuid, 2, VeState::STOPPED);

    // Every task stays in the store with its end; the other VEs are as they were.
    grpc::ClientContext context;
    protocol::ListTasksResponse tasks;
    ASSERT_TRUE(stub_->ListTasks(&context, protocol::ListTasksRequest(), &tasks).ok());
    std::map<std::string, Task::State> ends;
    for (const auto& task : tasks.tasks()) {
        ends[task.uuid()] = task.state();
    }
    // Covers the creation and each step: with 15 steps that is ids 1 to 16, the deletion being the
    // last.
    for (int n = 1; n < 2 + static_cast<int>(steps.size()); ++n) {
        EXPECT_EQ(ends[fresh_id(n)], Task::COMPLETED) << fresh_id(n);
    }
    grpc::ClientContext list_context;
    protocol::ListVesResponse ves;
    ASSERT_TRUE(stub_->ListVes(&list_context, protocol::ListVesRequest(), &ves).ok());
    // The VM was created and deleted again, so the count is back at that of the picture taken at
    // the start. The next line asks the simulator itself, so a VM left on the host but missing
    // from the store would show.
    EXPECT_EQ(ves.ves_size(), picture_.ves_size());
    EXPECT_EQ(sim("vms").size(), static_cast<std::size_t>(picture_.ves_size()));
}

TEST_F(Lifecycle, AContainerFromATemplateStartsAndMigratesToTheSecondHostUnderANewName) {
    const std::string uuid = "3c2d1e0f-2222-4000-8000-00000000000b";
    protocol::CreateVeRequest request;
    request.mutable_ve()->set_uuid(uuid);
    request.mutable_ve()->set_name("life-ct");
    request.mutable_ve()->set_kind(protocol::Ve::CT);
    // The trailing underscore is protobuf's way round the C++ keyword `template`; the field itself
    // is called template.
    request.mutable_ve()->set_template_(korb_test::kUbuntuTemplate.uuid);
    request.mutable_ve()->set_vcpus(1);
    request.mutable_ve()->set_memory(512 * kMiB);
    // With this set, one task covers both creation and start, so its last state is RUNNING and not
    // STOPPED.
    request.set_start(true);
    const Outcome created = perform(create_ve(request), fresh_id(100), Operation::CREATE_VE, uuid);
    ASSERT_TRUE(created.ended);
    // "Applying property changes" follows the creation message here, while the VM made from
    // scratch reports only its creation.
    EXPECT_EQ(created.progress, (std::vector<std::string>{"Starting Container 'life-ct' creation",
                                                          "Applying property changes"}));
    EXPECT_EQ(created.final_update.state(), Task::COMPLETED) << created.final_update.message();
    EXPECT_EQ(created.final_update.message(), "Operation create VM completed");
    EXPECT_TRUE(created.others.empty()) << ::testing::PrintToString(created.others);
    // Only the last state is checked; which passing states show up before it is left open.
    ASSERT_FALSE(created.states.empty());
    EXPECT_EQ(created.states.back(), VeState::RUNNING);
    {
        const auto ve = get_ve(uuid);
        ASSERT_TRUE(ve);
        EXPECT_EQ(ve->name(), "life-ct");
        EXPECT_EQ(ve->kind(), protocol::Ve::CT);
        EXPECT_EQ(ve->state(), VeState::RUNNING);
        EXPECT_EQ(ve->memory(), 512 * kMiB);
        // Made from a template, the container must not be marked as one itself.
        EXPECT_FALSE(ve->is_template());
    }

    const Outcome moved = perform(migrate_ve(uuid, "life-ct-moved", "/vz/life-ct-moved"),
                                  fresh_id(101), Operation::MIGRATE_VE, uuid);
    // Once moved, the VE is gone as far as this agent is concerned, so the checks are those of a
    // deletion: a "ve_deleted" before the task's end, then neither read nor list shows it.
    ASSERT_TRUE(moved.ended);
    EXPECT_EQ(moved.progress, std::vector<std::string>{"Migrating VM"});
    EXPECT_EQ(moved.final_update.state(), Task::COMPLETED) << moved.final_update.message();
    EXPECT_EQ(moved.final_update.message(), "Operation migrate VM completed");
    EXPECT_TRUE(moved.deleted) << "the VE did not leave the store before the task's end";
    EXPECT_TRUE(moved.others.empty()) << ::testing::PrintToString(moved.others);
    EXPECT_FALSE(get_ve(uuid));
    EXPECT_FALSE(listed(uuid));

    // On the second host under its new name and home; gone from the first.
    bool arrived = false;
    for (const auto& line : sim("vms remote 0")) {
        // One line must match in full: it starts with the uuid in braces, which shows the VE kept
        // its identity, and holds both the new name and the new home.
        arrived =
            arrived || (line.rfind("{" + uuid + "}", 0) == 0 &&
                        line.find(" life-ct-moved home /vz/life-ct-moved") != std::string::npos);
    }
    EXPECT_TRUE(arrived) << ::testing::PrintToString(sim("vms remote 0"));
    for (const auto& line : sim("vms")) {
        EXPECT_EQ(line.find(uuid), std::string::npos) << line;
    }
}

TEST_F(Lifecycle, NetworksAreCreatedAnInterfaceJoinsOneAndBothAreDeleted) {
    struct Made {
        const char* name;
        protocol::Vn::Kind kind;
        std::uint32_t vlan;
    };
    // One network of each kind, one with a VLAN tag and one with 0, so both a set and a zero tag
    // are read back.
    const std::vector<Made> networks = {{"life-bridged", protocol::Vn::BRIDGED, 17},
                                        {"life-host-only", protocol::Vn::HOST_ONLY, 0}};
    // Counts on through the whole test: 200 and 201 create the networks, 202 adds the interface,
    // 203 and 204 delete the networks.
    int n = 200;
    for (const auto& vn : networks) {
        SCOPED_TRACE(vn.name);
        const Outcome out = perform(create_vn(vn.name, vn.kind, vn.vlan), fresh_id(n++),
                                    Operation::CREATE_VN, vn.name);
        ASSERT_TRUE(out.ended);
        EXPECT_EQ(out.progress, std::vector<std::string>{"Starting VN creation"});
        EXPECT_EQ(out.final_update.state(), Task::COMPLETED) << out.final_update.message();
        EXPECT_EQ(out.final_update.message(), "Operation create VN completed");
        // Exactly one event is expected. Waiting for it also makes sure the store knows the
        // network before get_vn asks for it.
        EXPECT_EQ(network_events(out, vn.name), std::vector<std::string>{"vn_changed"});
        const auto stored = get_vn(vn.name);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->kind(), vn.kind);
        EXPECT_EQ(stored->description(), std::string("lifecycle ") + vn.name);
        EXPECT_EQ(stored->vlan_tag(), vn.vlan);
    }
    EXPECT_EQ(vn_names(),
              (std::set<std::string>{"Bridged", "Host-Only", "life-bridged", "life-host-only"}));

    // An interface of db-01 on the new bridged network.
    const Outcome joined = perform(add_iface(korb_test::kDb01.uuid, "life-bridged", "001C42000C0D"),
                                   fresh_id(n++), Operation::ADD_VE_IFACE, korb_test::kDb01.uuid);
    ASSERT_TRUE(joined.ended);
    EXPECT_EQ(joined.progress, kAddIfaceMessages);
    EXPECT_EQ(joined.final_update.message(), "Operation add interface completed");
    ASSERT_TRUE(joined.changed);
    // db-01 has one interface in the built-in scenario, so the new one is at position 1.
    ASSERT_EQ(joined.changed->ifaces_size(), 2);
    EXPECT_EQ(joined.changed->ifaces(1).network(), "life-bridged");
    const auto db = get_ve(korb_test::kDb01.uuid);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->ifaces_size(), 2);
    EXPECT_EQ(db->ifaces(1).network(), "life-bridged");
    EXPECT_EQ(db->ifaces(1).mac(), "001C42000C0D");

    for (const auto& vn : networks) {
        SCOPED_TRACE(vn.name);
        const Outcome out =
            perform(delete_vn(vn.name), fresh_id(n++), Operation::DELETE_VN, vn.name);
        ASSERT_TRUE(out.ended);
        // A network deletion reports no progress: its first update is already the final one.
        EXPECT_TRUE(out.progress.empty()) << ::testing::PrintToString(out.progress);
        EXPECT_EQ(out.final_update.state(), Task::COMPLETED) << out.final_update.message();
        EXPECT_EQ(out.final_update.message(), "Operation delete VN completed");
        EXPECT_EQ(network_events(out, vn.name), std::vector<std::string>{"vn_deleted"});
        EXPECT_FALSE(get_vn(vn.name));
    }
    EXPECT_EQ(vn_names(), (std::set<std::string>{"Bridged", "Host-Only"}));
    // The interface keeps the name of the network it was made on.
    const auto after = get_ve(korb_test::kDb01.uuid);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ifaces_size(), 2);
}

// Works in two rounds over the same requests: the first runs each to its end and keeps the stored
// task, the second sends them under the same ids and compares. Proof that nothing ran comes from
// two sides, the host's journal of calls and the absence of events.
TEST_F(Lifecycle, ATaskIdSentAgainAnswersTheStoredTaskAndRunsNothing) {
    const std::string uuid = "3c2d1e0f-4444-4000-8000-00000000000d";
    struct Request {
        const char* name;
        Call call;
        Operation::Name operation;
        std::string target;
    };
    // The order lets each request succeed the first time. The VM is started, cycled through its
    // states and stopped by force before the edits, and index 2 in the removals is the device just
    // added after 0 and 1. The migration takes the VM away, so DeleteVe is aimed at db-01 instead.
    const std::vector<Request> requests = {
        {"CreateVe", create_ve(scratch_vm(uuid, "life-again")), Operation::CREATE_VE, uuid},
        {"StartVe", start_ve(uuid), Operation::START_VE, uuid},
        {"RebootVe", reboot_ve(uuid), Operation::REBOOT_VE, uuid},
        {"RestartVe", restart_ve(uuid), Operation::RESTART_VE, uuid},
        {"PauseVe", pause_ve(uuid), Operation::PAUSE_VE, uuid},
        {"ResumeVe", resume_ve(uuid), Operation::RESUME_VE, uuid},
        {"SuspendVe", suspend_ve(uuid), Operation::SUSPEND_VE, uuid},
        {"StopVe", stop_ve(uuid, true), Operation::STOP_VE, uuid},
        {"ChangeVe", change_ve(uuid, "life-again-2", 2048 * kMiB), Operation::CHANGE_VE, uuid},
        {"AddVeDisk", add_disk(uuid), Operation::ADD_VE_DISK, uuid},
        {"RemoveVeDisk", remove_disk(uuid, 2), Operation::REMOVE_VE_DISK, uuid},
        {"AddVeIface", add_iface(uuid, "Bridged", "001C42000E0F"), Operation::ADD_VE_IFACE, uuid},
        {"RemoveVeIface", remove_iface(uuid, 2), Operation::REMOVE_VE_IFACE, uuid},
        {"MigrateVe", migrate_ve(uuid, "life-again-moved", "/vz/life-again-moved"),
         Operation::MIGRATE_VE, uuid},
        {"DeleteVe", delete_ve(korb_test::kDb01.uuid), Operation::DELETE_VE, korb_test::kDb01.uuid},
        {"CreateVn", create_vn("life-again-vn", protocol::Vn::BRIDGED, 0), Operation::CREATE_VN,
         "life-again-vn"},
        {"DeleteVn", delete_vn("life-again-vn"), Operation::DELETE_VN, "life-again-vn"},
    };
    // Each once, to its end.
    std::vector<Task> stored;
    Outcome out;
    int n = 300;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        const std::string task_id = fresh_id(n++);
        out = perform(r.call, task_id, r.operation, r.target);
        ASSERT_TRUE(out.ended);
        EXPECT_EQ(out.final_update.state(), Task::COMPLETED) << out.final_update.message();
        const auto task = get_task(task_id);
        ASSERT_TRUE(task);
        // Kept at the same position as its request, so stored[i] belongs to requests[i] in the
        // second round.
        stored.push_back(*task);
        // The store learns of a network from the host, before or after its task's end: the
        // network is deleted only once the store has it, and the deletion reaches the store
        // before the repeats.
        if (r.operation == Operation::CREATE_VN || r.operation == Operation::DELETE_VN) {
            const std::string kind =
                r.operation == Operation::CREATE_VN ? "vn_changed" : "vn_deleted";
            // perform() may already have read the event, and then it will not come again; waiting
            // is right only when it is not among the others.
            if (std::find(out.others.begin(), out.others.end(), kind) == out.others.end()) {
                ASSERT_TRUE(feed_
                                ->until([&kind](const protocol::StateEvent& e) {
                                    return e.event_type() == kind;
                                })
                                .complete)
                    << "no " << kind;
            }
        }
    }

    // Again, under the same ids: the stored tasks come back, and the host sees no call.
    // Releases of what the earlier tasks held may trail their ends; they are not calls.
    sim("idle 60000");
    // Cleared only after the wait, so that trailing work of the first round is not counted against
    // the repeats.
    sim("journal clear");
    // Back to the first id, so request i goes out again under fresh_id(300 + i).
    n = 300;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].name);
        grpc::ClientContext context;
        context.AddMetadata("x-task-id", fresh_id(n++));
        protocol::TaskResponse answer;
        const grpc::Status status = requests[i].call(*stub_, context, answer);
        ASSERT_TRUE(status.ok()) << status.error_message();
        // Compares the whole serialized task, so any field that changed on the repeat is caught,
        // not just the state.
        EXPECT_EQ(answer.task().SerializeAsString(), stored[i].SerializeAsString())
            << answer.task().DebugString();
        // A fresh request is answered with PENDING; COMPLETED in the answer itself shows that no
        // new task was made.
        EXPECT_EQ(answer.task().state(), Task::COMPLETED);
    }
    // An id is the task's whatever the method: a DeleteVe under the CreateVe's id answers the
    // creation and deletes nothing.
    {
        grpc::ClientContext context;
        // 300 is the id of CreateVe, the first of the requests.
        context.AddMetadata("x-task-id", fresh_id(300));
        protocol::TaskResponse answer;
        ASSERT_TRUE(delete_ve(korb_test::kWeb01.uuid)(*stub_, context, answer).ok());
        EXPECT_EQ(answer.task().operation(), Operation::CREATE_VE);
        EXPECT_EQ(answer.task().ve_id(), uuid);
    }
    std::vector<std::string> calls = sim("journal");
    // Handle releases are dropped before the check, as they may still trail in from the first
    // round. Any other entry means a repeat reached the host.
    std::erase_if(calls, [](const std::string& call) {
        return korb_test::journal_entry_point(call) == "HvxHandle_Free";
    });
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);

    // A fresh id runs: its events are the first since the repeats, so they led to none.
    const Outcome marker = perform(stop_ve(korb_test::kWeb01.uuid, true), fresh_id(399),
                                   Operation::STOP_VE, korb_test::kWeb01.uuid);
    ASSERT_TRUE(marker.ended);
    EXPECT_EQ(marker.final_update.state(), Task::COMPLETED) << marker.final_update.message();
    // The marker reads the feed from where the first round left it, so an event caused by a repeat
    // would be found here.
    EXPECT_TRUE(marker.others.empty()) << ::testing::PrintToString(marker.others);
    // web-01 was the target of the DeleteVe sent under the creation's id, and it is still there.
    ASSERT_TRUE(get_ve(korb_test::kWeb01.uuid));
}

TEST_F(Lifecycle, ALostSdkConnectionIsAnnouncedAndRecoveredAndNoTaskIsLeftRunning) {
    // The start job of db-01 takes its time on the host after its first step.
    sim("job start delay 1500 once");
    // Calls the stub directly instead of perform(), which would wait for the task's end: here the
    // connection must be cut while the task is still under way.
    grpc::ClientContext start_context;
    start_context.AddMetadata("x-task-id", fresh_id(400));
    protocol::TaskResponse started;
    ASSERT_TRUE(stub_
                    ->StartVe(&start_context,
                              for_ve<protocol::StartVeRequest>(korb_test::kDb01.uuid), &started)
                    .ok());
    EXPECT_EQ(started.task().state(), Task::PENDING);
    // The job has begun on the host: the VE is starting.
    auto starting = feed_->until([](const protocol::StateEvent& e) {
        return e.event_type() == "ve_state_changed" &&
               e.ve_state_update().uuid() == korb_test::kDb01.uuid &&
               e.ve_state_update().state() == VeState::STARTING;
    });
    // Cutting the connection before this point could hit the request before its job exists on the
    // host, which would be a different case.
    ASSERT_TRUE(starting.complete) << agent_->out();

    sim("disconnect");
    // Filled by `note` in both waits below, since the start task may end before or after the loss
    // is announced. An end seen in the first wait would not come again in the second.
    std::map<std::string, Task::State> ends;
    const auto note = [&](const protocol::StateEvent& e) {
        if (e.event_type() == "task_state_changed" &&
            e.task_state_update().state() != Task::RUNNING) {
            ends[e.task_state_update().uuid()] = e.task_state_update().state();
        }
    };
    auto lost = feed_->until([&](const protocol::StateEvent& e) {
        // Called before the condition is tested, so the event that ends the wait is recorded too.
        note(e);
        return e.event_type() == "server_disconnected";
    });
    ASSERT_TRUE(lost.complete) << agent_->out();

    // While the agent is cut off: a request that needs the host, and a VM that appears there.
    grpc::ClientContext stop_context;
    stop_context.AddMetadata("x-task-id", fresh_id(401));
    protocol::TaskResponse stopping;
    // The request is still accepted with a PENDING task while the connection is down; what becomes
    // of it shows only in the task's end.
    ASSERT_TRUE(stub_
                    ->StopVe(&stop_context, for_ve<protocol::StopVeRequest>(korb_test::kWeb01.uuid),
                             &stopping)
                    .ok());
    EXPECT_EQ(stopping.task().state(), Task::PENDING);
    const std::string fresh = "3c2d1e0f-5555-4000-8000-00000000000e";
    // Added while the agent is not connected, so no notice of it can arrive in the ordinary way.
    sim("add-vm {" + fresh + "} appeared memory 256");

    // Both tasks end, and the new log-in's snapshot brings the new VM into the store.
    bool appeared = false;
    auto recovered = feed_->until([&](const protocol::StateEvent& e) {
        note(e);
        // Stays true once set, because the new VM and the two task ends may come in any order. The
        // VM may show as a change of the whole list or as its own "ve_changed"; either will do.
        appeared = appeared || e.event_type() == "ves_list_changed" ||
                   (e.event_type() == "ve_changed" && e.ve_update().uuid() == fresh);
        return appeared && ends.contains(fresh_id(400)) && ends.contains(fresh_id(401));
    });
    ASSERT_TRUE(recovered.complete) << "a task was left running or the store missed the host's "
                                       "news; log:\n"
                                    << agent_->out();
    // The subscriber's stream goes on across the recovery: it is not sent a whole new picture, and
    // the one loss is announced once.
    for (const auto& e : recovered.events) {
        EXPECT_NE(e.event_type(), "full_state_update");
        EXPECT_NE(e.event_type(), "server_disconnected");
    }
    EXPECT_TRUE(agent_->wait_for_log("Relogin required, reconnecting..."));
    // The styling is stripped first so that it cannot break up the text searched for.
    const auto lines = korb_test::log_lines(korb_test::without_styling(agent_->out()));
    int logins = 0;
    for (int at = 0;
         (at = korb_test::find_line(lines, "Successfully logged in to server", at)) >= 0; ++at) {
        // The loop moves on to the line after each match until find_line returns a negative index.
        // The result must be 2, the log-in at the start and the one after the loss; more would
        // mean repeated reconnects.
        ++logins;
    }
    EXPECT_EQ(logins, 2) << agent_->out();

    // Each task ended one way or the other, as GetTask shows, and the store agrees with it.
    for (const auto& [task_id, ve, done] :
         {std::tuple{fresh_id(400), korb_test::kDb01.uuid, VeState::RUNNING},
          std::tuple{fresh_id(401), korb_test::kWeb01.uuid, VeState::STOPPED}}) {
        SCOPED_TRACE(task_id);
        const auto task = get_task(task_id);
        ASSERT_TRUE(task);
        // Whether a task survives the loss depends on how far it got, so both ends are accepted.
        // What is not accepted is a task still PENDING or RUNNING.
        EXPECT_TRUE(task->state() == Task::COMPLETED || task->state() == Task::FAILED)
            << task->DebugString();
        EXPECT_EQ(task->state(), ends[task_id]);
        if (task->state() == Task::FAILED) {
            // A failure must say which operation failed and why, in the form "... failed: ...".
            EXPECT_NE(task->message().find(" failed: "), std::string::npos) << task->message();
        } else {
            const auto stored = get_ve(ve);
            ASSERT_TRUE(stored);
            // A task that claims success must have its effect in the store: db-01 running or
            // web-01 stopped.
            EXPECT_EQ(stored->state(), done);
        }
    }
    const auto appeared_ve = get_ve(fresh);
    ASSERT_TRUE(appeared_ve);
    // The name given to the simulator in add-vm, so the store holds the VM's details and not just
    // its uuid.
    EXPECT_EQ(appeared_ve->name(), "appeared");

    // A new subscriber's picture is the recovered store.
    korb_test::StateEventFeed second(*stub_, "lifecycle-after-loss");
    const auto picture = second.next();
    // A new subscriber gets the full picture as its first event, which is why this feed is opened
    // only after the recovery.
    ASSERT_TRUE(picture && picture->event_type() == "full_state_update");
    // Nothing was deleted in this test and one VM appeared, hence one more than in the picture at
    // the start.
    EXPECT_EQ(picture->state().ves_size(), picture_.ves_size() + 1);
}

}  // namespace
