// How each StateUpdate changes the store and what it publishes, with updates built from the
// simulated host's own objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <functional>
#include <tuple>
#include "agent/compute/store_updates.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent;
namespace n = hvx::notifications;
namespace pb = korb_common::proto;
using hvx::sdk::API;

// The answer of an SDK job that must succeed.
template <class Out>
Out await(hvx::job::JobFuture<Out> future) {
    // The future is taken by value and moved on, so a job is awaited once and its result handed to
    // the caller without a copy.
    auto got = korb_test::await_job(std::move(future));
    if (!got) {
        ADD_FAILURE() << "job failed: " << got.error().debug();
        // ADD_FAILURE records the failure but does not stop the function, and there is no Out
        // value to return, so the whole test program ends here.
        std::abort();
    }
    return std::move(*got);
}

// Every update's SDK objects are released once it has been applied (the fixture's check).
class StateUpdates : public korb_test::SimHostTest {
  protected:
    // The update is moved in, so a caller must not use it afterwards. The store is changed in
    // place and the events come back in the order they were produced.
    std::vector<pb::StateEvent> apply(n::StateUpdate update) {
        return compute::apply_state_update(*store_, std::move(update));
    }
    // Order and repeats are kept, so comparing the result with an expected list checks the number
    // and sequence of events as well as their kinds.
    static std::vector<std::string> types(const std::vector<pb::StateEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.event_type());
        }
        return out;
    }
    // The helpers from here on ask the simulated host at the moment of the call. To see an edit
    // made with sim(), call the helper after the edit; an update built earlier does not stand for
    // the new state.
    n::StateUpdate vm_list() { return n::VmConfigListUpdate{await(server().get_vms_list())}; }
    // Takes the bare uuid, which is also the store's key, and adds the braces that the SDK lookup
    // is given.
    n::StateUpdate vm(const std::string& uuid) {
        return n::VmConfigUpdate{await(server().get_vm_config("{" + uuid + "}"))};
    }
    n::StateUpdate vn_list() { return n::VnListUpdate{await(server().get_vns_list())}; }
    n::StateUpdate server_config() {
        return n::ServerConfigUpdate{await(server().get_config()), server()};
    }
    n::StateUpdate server_info() {
        // Unlike the other reads, this one answers directly, with no job to await.
        auto info = server().get_info();
        EXPECT_TRUE(info);
        return n::ServerInfoUpdate{std::move(*info)};
    }
    n::StateUpdate templates() {
        return n::CtTemplateListUpdate{await(server().get_ct_templates_list())};
    }

    compute::SharedStore store_ = compute::make_store();
};

TEST_F(StateUpdates, EachKindChangesTheStoreOnceAndPublishesItsEvent) {
    korb_test::LogCapture log("korb_agent::compute=debug");
    struct Step {
        std::string name;
        // A function rather than a ready update, so the SDK objects are fetched when the step runs
        // and need not be held through the steps before it.
        std::function<n::StateUpdate()> update;
        std::vector<std::string> events;
        std::string line;  // expected among the log lines of this step
    };
    // The steps share one store and build on each other, so their order matters. "same vm list"
    // publishes nothing because the step before it stored the same list, and "state" needs that
    // list to find its VE. Templates differ from the other lists: a repeat still publishes.
    const std::vector<Step> steps = {
        {"vm list",
         [&] { return vm_list(); },
         {"ves_list_changed"},
         "INFO|ComputeService: Updated VE list in store"},
        {"same vm list", [&] { return vm_list(); }, {}, "No VE list update required"},
        {"vm",
         [&] { return vm(korb_test::kWeb01.uuid); },
         {},
         "No VE update required for " + korb_test::kWeb01.uuid},
        {"vn list",
         [&] { return vn_list(); },
         {"vn_changed", "vn_changed"},
         "ComputeService: Updated VN list in store"},
        {"same vn list", [&] { return vn_list(); }, {}, "No VN list update required"},
        {"templates",
         [&] { return templates(); },
         {"ct_templates_list_changed"},
         "ComputeService: Updated OS template list in store"},
        {"same templates",
         [&] { return templates(); },
         {"ct_templates_list_changed"},
         "Processing CtTemplateListUpdate with 3 CT templates"},
        {"server config",
         [&] { return server_config(); },
         {"server_config_changed"},
         "ComputeService: Updated Server config in store"},
        {"same server config",
         [&] { return server_config(); },
         {},
         "No Server config update required"},
        {"server info",
         [&] { return server_info(); },
         {"server_info_changed"},
         "ComputeService: Updated Server info in store"},
        {"same server info", [&] { return server_info(); }, {}, "No Server info update required"},
        {"state",
         [&] {
             // The braces are stripped before the lookup, and the code 0x30000004 becomes protocol
             // state 4, so the log reads 1 -> 4.
             return n::VmStateUpdate{"{" + korb_test::kDb01.uuid + "}", {0x30000004u}};
         },
         {"ve_state_changed"},
         "ComputeService: Updated VE " + korb_test::kDb01.uuid + " state: 1 -> 4"},
        {"same state",
         [&] {
             // A state update is not compared with the stored state: 4 -> 4 still publishes an
             // event, unlike an unchanged list or configuration. The bare uuid finds the same
             // entry as the braced one.
             return n::VmStateUpdate{korb_test::kDb01.uuid, {0x30000004u}};
         },
         {"ve_state_changed"},
         "ComputeService: Updated VE " + korb_test::kDb01.uuid + " state: 4 -> 4"},
        {"unknown state",
         [&] {
             // Doubled braces are stripped as well. An unrecognised code becomes 0; its low byte
             // 0x99 is not passed through as 153.
             return n::VmStateUpdate{"{{" + korb_test::kDb01.uuid + "}}", {0x30000099u}};
         },
         {"ve_state_changed"},
         "ComputeService: Updated VE " + korb_test::kDb01.uuid + " state: 4 -> 0"},
        {"state of an unknown VE",
         [&] {
             // With no entry to change, nothing is published and no entry is created. A deletion
             // differs: the "deleted again" step publishes although its VE is already gone.
             return n::VmStateUpdate{"{nope}", {0x30000004u}};
         },
         {},
         "WARN|ComputeService: VE nope not found in store for state update"},
        {"deleted",
         [&] { return n::VmDeleted{"{" + korb_test::kDb01.uuid + "}"}; },
         {"ve_deleted"},
         "ComputeService: Removed VE " + korb_test::kDb01.uuid + " (db-01) from store"},
        {"deleted again",
         [&] { return n::VmDeleted{korb_test::kDb01.uuid}; },
         {"ve_deleted"},
         "ComputeService: VE " + korb_test::kDb01.uuid + " not found in store for deletion"},
        {"disconnected",
         [&] { return n::ServerDisconnected{}; },
         {"server_disconnected"},
         "WARN|ComputeService: Processing ServerDisconnected"},
        {"task never registered",
         [&] {
             // The event goes out even though the store holds no such task, and the update does
             // not register one: the task map is still empty at the end.
             return n::TaskStateUpdate{"t-1", n::TaskState::Failed, "boom"};
         },
         {"task_state_changed"},
         "ComputeService: Updated task t-1 in store"},
    };
    for (const auto& step : steps) {
        // Marks where this step's log lines begin, so that a similar line from an earlier step
        // cannot satisfy the search.
        const std::size_t before = log.lines().size();
        auto events = apply(step.update());
        EXPECT_EQ(types(events), step.events) << step.name;
        // A set drops duplicates, so equal sizes mean distinct ids. The first network list is the
        // step that tests this, as it publishes two events at once.
        std::set<std::string> ids;
        for (const auto& e : events) {
            EXPECT_EQ(e.event_id().size(), 36u) << step.name;
            EXPECT_GT(e.timestamp(), 0) << step.name;
            ids.insert(e.event_id());
        }
        EXPECT_EQ(ids.size(), events.size()) << step.name << ": every event has its own id";
        // "LEVEL|message" or just the message.
        const auto bar = step.line.find('|');
        // The spaces make the level match as a whole word: "INFO|text" gives " INFO " and "text".
        // Without a bar the level is empty, which is found in any line, so just the message
        // counts.
        const std::string level =
            bar == std::string::npos ? "" : " " + step.line.substr(0, bar) + " ";
        const std::string message =
            bar == std::string::npos ? step.line : step.line.substr(bar + 1);
        auto lines = log.lines();
        const bool found = std::any_of(
            lines.begin() + static_cast<long>(before), lines.end(), [&](const std::string& l) {
                return l.find(message) != std::string::npos && l.find(level) != std::string::npos;
            });
        EXPECT_TRUE(found) << step.name << ": no line with " << step.line;
    }
    auto s = store_->lock();
    // Still connected after the ServerDisconnected step: that update publishes an event but leaves
    // the host and server data in the store.
    EXPECT_TRUE(s->is_connected());
    // The list brought five VEs and db-01 was deleted. The unknown "nope" added none.
    EXPECT_EQ(s->ves.size(), 4u);
    EXPECT_EQ(s->ves.at(korb_test::kWeb01.uuid).ve().state(), pb::VeState(4));
    EXPECT_EQ(s->vns.size(), 2u);
    EXPECT_EQ(s->ct_templates.size(), 3u);
    EXPECT_GT(s->server->guest_oses_size(), 0);
    EXPECT_EQ(s->host->uuid(), "5b1c6f64-8a43-4c5e-9d1a-000000000001");
    EXPECT_TRUE(s->tasks.empty());
}

TEST_F(StateUpdates, EventPayloadsCarryTheNormalisedIdsAndTheConvertedObjects) {
    apply(vm_list());
    // web-01 is stored under its bare uuid, so the braced id must be reduced for the lookup and
    // again in the event that clients receive.
    auto changed = apply(n::VmStateUpdate{"{" + korb_test::kWeb01.uuid + "}", {0x30000005u}});
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].ve_state_update().uuid(), korb_test::kWeb01.uuid);
    EXPECT_EQ(changed[0].ve_state_update().state(), pb::VeState(5));
    EXPECT_EQ(store_->lock()->ves.at(korb_test::kWeb01.uuid).ve().state(), pb::VeState(5));

    // The edit changes the simulated host; the store learns of it when the VM is read again and
    // applied. Without a difference the update would publish nothing.
    sim("edit-vm {" + korb_test::kWeb01.uuid + "} name web-renamed");
    auto renamed = apply(vm(korb_test::kWeb01.uuid));
    ASSERT_EQ(types(renamed), std::vector<std::string>{"ve_changed"});
    EXPECT_EQ(renamed[0].ve_update().name(), "web-renamed");
    EXPECT_EQ(store_->lock()->ves.at(korb_test::kWeb01.uuid).ve().name(), "web-renamed");

    auto deleted = apply(n::VmDeleted{"{" + korb_test::kWeb01.uuid + "}"});
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].ve_delete().uuid(), korb_test::kWeb01.uuid);
    // A deletion carries the uuid and not the last known VE, so a receiver that needs more has to
    // remember it.
    EXPECT_FALSE(deleted[0].has_ve_update());

    auto disconnected = apply(n::ServerDisconnected{});
    // The event type alone carries the message here; no payload is set.
    EXPECT_EQ(disconnected[0].event_data_case(), pb::StateEvent::EVENT_DATA_NOT_SET);

    // A task's progress reaches the stored task and the event alike.
    {
        pb::Task t;
        t.set_uuid("t-1");
        // The node and request ids are set so that the checks below can show that progress updates
        // leave them alone.
        t.set_node_id("node");
        t.set_request_id("r");
        store_->lock()->tasks.emplace("t-1", t);
    }
    // Each tuple is the incoming state, the protocol state and the result. The numbers do not
    // follow the order of the list: Cancelled is 6. Ending with Pending shows that a task may move
    // back from a final state, and the result returns from 2 to 0 once the task is no longer
    // Failed.
    for (auto [state, task_state, result] :
         {std::tuple{n::TaskState::Running, 2, 0}, std::tuple{n::TaskState::Completed, 3, 1},
          std::tuple{n::TaskState::Failed, 4, 2}, std::tuple{n::TaskState::Cancelled, 6, 0},
          std::tuple{n::TaskState::Pending, 1, 0}}) {
        auto e = apply(n::TaskStateUpdate{"t-1", state, "step"});
        ASSERT_EQ(e.size(), 1u);
        const auto& u = e[0].task_state_update();
        EXPECT_EQ(u.uuid(), "t-1");
        // The event is built from the update, which knows no node, so the field is empty here
        // although the stored task keeps "node".
        EXPECT_EQ(u.node_id(), "");
        EXPECT_EQ(static_cast<int>(u.state()), task_state);
        EXPECT_EQ(static_cast<int>(u.result()), result);
        EXPECT_EQ(u.message(), "step");
        // Copied out within the statement, because the lock is gone by the next line.
        const auto stored = store_->lock()->tasks.at("t-1").task();
        EXPECT_EQ(static_cast<int>(stored.state()), task_state);
        EXPECT_EQ(static_cast<int>(stored.result()), result);
        EXPECT_EQ(stored.node_id(), "node");
        EXPECT_EQ(stored.request_id(), "r");
    }
}

TEST_F(StateUpdates, ListsReplaceTheStoreWholeWithTheLaterOfTwoEqualKeys) {
    apply(vm_list());
    // Two configurations of one VM: the later one counts.
    {
        auto list = await(server().get_vms_list());
        // Read before the rename, with the same uuid as an entry the list already holds. The
        // configuration read after the rename is appended last, and its name must win.
        list.push_back(await(server().get_vm_config("{" + korb_test::kWeb01.uuid + "}")));
        sim("edit-vm {" + korb_test::kWeb01.uuid + "} name later");
        list.push_back(await(server().get_vm_config("{" + korb_test::kWeb01.uuid + "}")));
        auto e = apply(n::VmConfigListUpdate{std::move(list)});
        EXPECT_EQ(types(e), std::vector<std::string>{"ves_list_changed"});
        EXPECT_EQ(store_->lock()->ves.at(korb_test::kWeb01.uuid).ve().name(), "later");
        EXPECT_FALSE(e[0].has_ve_update());
    }
    // An empty list empties the store once.
    EXPECT_EQ(types(apply(n::VmConfigListUpdate{})), std::vector<std::string>{"ves_list_changed"});
    EXPECT_TRUE(store_->lock()->ves.empty());
    // The second empty list finds an empty store, so nothing differs and nothing is published.
    EXPECT_TRUE(apply(n::VmConfigListUpdate{}).empty());

    // A renamed network: the old name goes first, then the new one comes.
    apply(vn_list());
    sim("set-vn Host-Only rename Lab");
    auto e = apply(vn_list());
    // Networks are keyed by name, so a rename looks like one network removed and another added.
    // The second, untouched network gives no event.
    ASSERT_EQ(types(e), (std::vector<std::string>{"vn_deleted", "vn_changed"}));
    EXPECT_EQ(e[0].vn_delete().name(), "Host-Only");
    EXPECT_EQ(e[1].vn_update().name(), "Lab");
    EXPECT_NE(e[0].event_id(), e[1].event_id());
    // Every network gone.
    auto gone = apply(n::VnListUpdate{});
    EXPECT_EQ(types(gone), (std::vector<std::string>{"vn_deleted", "vn_deleted"}));
    EXPECT_TRUE(store_->lock()->vns.empty());
    // The rename was made on the simulated host, which emptying the store does not undo, so the
    // name is put back there.
    sim("set-vn Lab rename Host-Only");
}

TEST_F(StateUpdates, AVmThatDoesNotConvertKeepsItsEntryAndTheOthersApply) {
    korb_test::LogCapture log("korb_agent::compute=debug");
    apply(vm_list());
    // Two VMs are renamed so that a single failed conversion leaves one visibly updated and one
    // visibly old, whichever of them the list puts first.
    sim("edit-vm {" + korb_test::kDb01.uuid + "} name db-renamed");
    sim("edit-vm {" + korb_test::kWeb01.uuid + "} name web-renamed");
    // The name read of the first VM in the list fails (its conversion reads the name early).
    sim("fail HvxVmCfg_GetName 0x80000003 nth 1");
    auto e = apply(vm_list());
    sim("clear");
    EXPECT_EQ(types(e), std::vector<std::string>{"ves_list_changed"});
    auto s = store_->lock();
    // A list normally replaces the store whole, so the VM that failed would vanish if its old
    // entry were not carried over. The count stays at five.
    EXPECT_EQ(s->ves.size(), 5u);
    int renamed = 0;
    for (const auto& [uuid, ve] : s->ves) {
        renamed += ve.ve().name().ends_with("-renamed") ? 1 : 0;
    }
    // One of the two renamed VMs did not convert and kept its stored entry.
    EXPECT_EQ(renamed, 1);
    EXPECT_EQ(log.matching("ComputeService: Failed to convert VE {4f1e0d2c-").size(), 1u);
    sim("edit-vm {" + korb_test::kDb01.uuid + "} name db-01");
    sim("edit-vm {" + korb_test::kWeb01.uuid + "} name web-01");
}

TEST_F(StateUpdates, AnUnreadableGuestOsCatalogueKeepsTheStoredOne) {
    korb_test::LogCapture log("korb_agent::compute=debug");
    apply(server_config());
    const int stored = store_->lock()->server->guest_oses_size();
    // With an empty catalogue the later equality would hold as 0 == 0 and prove nothing, so the
    // test stops here in that case.
    ASSERT_GT(stored, 0);
    sim("fail HvxSrv_GetSupportedOses 0x80000003");
    // The new RAM size gives the update a real difference, and finding 123456 in the store shows
    // that the rest of the configuration was applied despite the failed catalogue read.
    sim("set-server ram 123456");
    auto e = apply(server_config());
    sim("clear");
    EXPECT_EQ(types(e), std::vector<std::string>{"server_config_changed"});
    EXPECT_EQ(store_->lock()->server->guest_oses_size(), stored);
    EXPECT_EQ(store_->lock()->server->ram_mb(), 123456u);
    EXPECT_EQ(log.matching("ComputeService: Failed to convert Guest OSes to proto: ").size(), 1u);
}

TEST_F(StateUpdates, TheDebugFormOfEachKind) {
    auto web = await(server().get_vm_config("{" + korb_test::kWeb01.uuid + "}"));
    // The handle's text is taken from the object itself, so the expected strings do not depend on
    // a particular handle value.
    const std::string handle = web.handle.debug();
    struct Case {
        n::StateUpdate update;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back(
        {n::VmConfigUpdate{web}, "VmConfigUpdate(VmConfig { handle: " + handle + " })"});
    // The outer braces build the update and the inner ones its list. Holding the same
    // configuration twice shows the separator between items.
    cases.push_back(
        {n::VmConfigListUpdate{{web, web}}, "VmConfigListUpdate([VmConfig { handle: " + handle +
                                                " }, VmConfig { handle: " + handle + " }])"});
    // The id is printed as received, braces included, with its quote escaped. The code appears in
    // decimal: 0x30000004 is 805306368 + 4 = 805306372.
    cases.push_back({n::VmStateUpdate{"{a\"b}", {0x30000004u}},
                     "VmStateUpdate(\"{a\\\"b}\", _VIRTUAL_MACHINE_STATE(805306372))"});
    cases.push_back({n::VmDeleted{"x"}, "VmDeleted(\"x\")"});
    cases.push_back({n::VnListUpdate{}, "VnListUpdate([])"});
    cases.push_back({n::CtTemplateListUpdate{}, "CtTemplateListUpdate([])"});
    cases.push_back({n::ServerDisconnected{}, "ServerDisconnected"});
    // The line break in the message is printed as a backslash and an n, so the debug form stays on
    // one line.
    cases.push_back(
        {n::TaskStateUpdate{"t", n::TaskState::Failed, "line\nnext"},
         "TaskStateUpdate { task_id: \"t\", state: Failed, message: \"line\\nnext\" }"});
    for (const auto& c : cases) {
        EXPECT_EQ(n::debug(c.update), c.text);
    }
}

}  // namespace
