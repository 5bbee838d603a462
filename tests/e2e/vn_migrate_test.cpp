// Virtual networks and migration end to end: the built agent on the simulated host (with its
// second host as the migration target), driven by a stock gRPC client. The agent's home
// directory inside the simulated host is one the test made, holding the key of the log-in.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using Stub = protocol::Compute::Stub;

// Drives the agent through a gRPC stub and checks each operation from three sides: the immediate
// answer, the events that follow, and the state left in the store or on the simulated host. The
// fixture starts the agent with a subscriber name and the key below. A test sends a request under
// a task id it chose, then calls until_end() with that id to collect events up to the task's end.
// The answer itself only says PENDING, so results are checked after that wait. The collected
// events are then searched with has().
constexpr const char* kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB e2e@korb\n";

// The fixed part is 24 characters and %012d pads the number to 12, so fresh_id(1) ends in
// 000000000001 and the 36 characters plus the terminator fit in buf. Numbers must differ within a
// test, because until_end() tells tasks apart by this id alone.
std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "8b0c9d1e-0000-4000-8000-%012d", n);
    return buf;
}

class VnMigrateEndToEnd : public korb_test::SimAgentTest {
  protected:
    void SetUp() override { start({.subscriber = "vn-migrate-test", .key = kKey}); }

    // Reads events until the task `task_id` has ended and `also` (if any) has been seen; the
    // event types seen, in order, and the task's updates.
    struct Seen {
        // Holds a type name for each event kept, with "task" standing for an update of the awaited
        // task, so the order between the two lists below is not lost.
        std::vector<std::string> types;
        std::vector<protocol::TaskStateUpdate> updates;
        std::vector<protocol::StateEvent> others;
    };
    // Blocks on the feed, so `also` must become true at some point or the loop runs until the feed
    // gives out. It must hold a callable: a test with no further condition passes a lambda that
    // returns true.
    Seen until_end(const std::string& task_id, const std::function<bool(const Seen&)>& also) {
        Seen seen;
        // Any latest state other than RUNNING counts as the end. `also` is asked only after that,
        // and events keep being collected until it agrees, so a host event may arrive before or
        // after the task's last update.
        const auto ended = [&] {
            return !seen.updates.empty() && seen.updates.back().state() != Task::RUNNING &&
                   also(seen);
        };
        while (!ended()) {
            auto event = feed_->next();
            if (!event) {
                // This failure does not stop the test, so the caller gets what was collected so
                // far. That is why callers assert the number of updates before they index them.
                ADD_FAILURE() << "the events stopped; log:\n" << agent_->out();
                break;
            }
            if (event->event_type() == "task_state_changed") {
                // Updates of other tasks are dropped without a trace, so a leftover update from an
                // earlier operation cannot end this wait.
                if (event->task_state_update().uuid() == task_id) {
                    seen.types.push_back("task");
                    seen.updates.push_back(event->task_state_update());
                }
                continue;
            }
            seen.types.push_back(event->event_type());
            seen.others.push_back(*event);
        }
        return seen;
    }

    // Static so that the capture-free lambdas given to until_end() can call it.
    static bool has(const Seen& seen, const std::string& type, const std::string& name) {
        for (const auto& e : seen.others) {
            if (e.event_type() != type) {
                continue;
            }
            // The type decides which field `name` is compared with: the network's name for the two
            // vn events, the uuid for ve_deleted. Any other type yields false.
            if ((type == "vn_changed" && e.vn_update().name() == name) ||
                (type == "vn_deleted" && e.vn_delete().name() == name) ||
                (type == "ve_deleted" && e.ve_delete().uuid() == name)) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(VnMigrateEndToEnd, NetworksAreCreatedAndDeletedAndTheStoreLearnsFromTheHost) {
    // Create.
    protocol::CreateVnRequest create;
    create.mutable_vn()->set_name("korb-e2e");
    create.mutable_vn()->set_kind(protocol::Vn::BRIDGED);
    create.mutable_vn()->set_description("made by a test");
    create.mutable_vn()->set_vlan_tag(42);
    grpc::ClientContext create_context;
    // The task takes its id from this metadata, which is what lets the test wait for the same id
    // below.
    create_context.AddMetadata("x-task-id", fresh_id(1));
    protocol::TaskResponse created;
    const grpc::Status create_status = stub_->CreateVn(&create_context, create, &created);
    ASSERT_TRUE(create_status.ok()) << create_status.error_message();
    EXPECT_EQ(created.task().operation(), Operation::CREATE_VN);
    EXPECT_EQ(created.task().state(), Task::PENDING);
    EXPECT_EQ(created.task().vn_id(), "korb-e2e");
    EXPECT_EQ(created.task().ve_id(), "");
    // Waits for the host's change event as well as the task's end, so that the read through GetVn
    // comes after the change has been announced.
    auto seen =
        until_end(fresh_id(1), [](const Seen& s) { return has(s, "vn_changed", "korb-e2e"); });
    ASSERT_EQ(seen.updates.size(), 2u);
    EXPECT_EQ(seen.updates[0].state(), Task::RUNNING);
    EXPECT_EQ(seen.updates[0].message(), "Starting VN creation");
    EXPECT_EQ(seen.updates[1].state(), Task::COMPLETED);
    EXPECT_EQ(seen.updates[1].message(), "Operation create VN completed");

    grpc::ClientContext get_context;
    protocol::GetVnRequest get;
    get.mutable_vn()->set_name("korb-e2e");
    protocol::GetVnResponse got;
    const grpc::Status get_status = stub_->GetVn(&get_context, get, &got);
    ASSERT_TRUE(get_status.ok()) << get_status.error_message();
    EXPECT_EQ(got.vn().kind(), protocol::Vn::BRIDGED);
    EXPECT_EQ(got.vn().description(), "made by a test");
    EXPECT_EQ(got.vn().vlan_tag(), 42u);

    // Delete it, then a name nobody knows.
    for (const char* name : {"korb-e2e", "korb-nowhere"}) {
        SCOPED_TRACE(name);
        // Index 5 is the first character after "korb-": 'e' in korb-e2e gives id 2, 'n' in
        // korb-nowhere gives id 3.
        const std::string id = fresh_id(name[5] == 'e' ? 2 : 3);
        protocol::DeleteVnRequest remove;
        remove.mutable_vn()->set_name(name);
        grpc::ClientContext context;
        context.AddMetadata("x-task-id", id);
        protocol::TaskResponse answer;
        const grpc::Status status = stub_->DeleteVn(&context, remove, &answer);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(answer.task().state(), Task::PENDING);
        EXPECT_EQ(answer.task().operation(), Operation::DELETE_VN);
        EXPECT_EQ(answer.task().vn_id(), name);
        // No vn_deleted event is expected for the unknown name, so waiting for one would not end;
        // for that name the task's end is enough.
        const bool exists = std::string(name) == "korb-e2e";
        seen = until_end(id, [&](const Seen& s) { return !exists || has(s, "vn_deleted", name); });
        // Creation reports a RUNNING update and then the end, whereas deletion reports the end
        // alone.
        ASSERT_EQ(seen.updates.size(), 1u);  // no progress
        EXPECT_EQ(seen.updates[0].state(), Task::COMPLETED);
        EXPECT_EQ(seen.updates[0].message(), "Operation delete VN completed");
    }
    grpc::ClientContext gone_context;
    // A ClientContext serves a single call, hence the new one. `get` still names korb-e2e, the
    // network that was really deleted.
    const grpc::Status gone = stub_->GetVn(&gone_context, get, &got);
    EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND);
    // Both deletions end in the same COMPLETED message, so the log is what shows that the unknown
    // name took the other path.
    EXPECT_TRUE(agent_->wait_for_log("VN 'korb-nowhere' not found, treating as success"));
}

TEST_F(VnMigrateEndToEnd, AVeMigratesToTheSecondHostUnderItsNewNameAndLeavesTheStore) {
    protocol::MigrateVeRequest migrate;
    migrate.mutable_ve()->set_uuid(korb_test::kWeb01.uuid);
    migrate.set_host("198.51.100.20");
    migrate.set_port(64000);
    migrate.set_name("web-e2e");
    migrate.set_path("/vz/web-e2e");
    grpc::ClientContext context;
    context.AddMetadata("x-task-id", fresh_id(10));
    protocol::TaskResponse answer;
    const grpc::Status status = stub_->MigrateVe(&context, migrate, &answer);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer.task().operation(), Operation::MIGRATE_VE);
    EXPECT_EQ(answer.task().state(), Task::PENDING);
    EXPECT_EQ(answer.task().ve_id(), korb_test::kWeb01.uuid);

    // Waits for nothing beyond the task's end, so a ve_deleted event found in `seen` must have
    // come before the final update.
    auto seen = until_end(fresh_id(10), [](const Seen&) { return true; });
    ASSERT_EQ(seen.updates.size(), 2u);
    EXPECT_EQ(seen.updates[0].message(), "Migrating VM");
    EXPECT_EQ(seen.updates[1].state(), Task::COMPLETED) << agent_->out();
    EXPECT_EQ(seen.updates[1].message(), "Operation migrate VM completed");
    // The VE left the store before the task ended.
    ASSERT_TRUE(has(seen, "ve_deleted", korb_test::kWeb01.uuid)) << agent_->out();

    grpc::ClientContext get_context;
    protocol::GetVeRequest get;
    get.set_uuid(korb_test::kWeb01.uuid);
    protocol::GetVeResponse got;
    EXPECT_EQ(stub_->GetVe(&get_context, get, &got).error_code(), grpc::StatusCode::NOT_FOUND);

    // On the second host under its new name and home; the log-in carried the test's key.
    bool arrived = false;
    for (const auto& line : sim("vms remote 0")) {
        // Once true, `arrived` stays true over the remaining lines. The first form is the exact
        // line; the second accepts other text between the uuid and the new name and home.
        arrived = arrived ||
                  line == std::string("{") + korb_test::kWeb01.uuid +
                              "} 0x30000002 web-e2e home /vz/web-e2e" ||
                  (line.rfind(std::string("{") + korb_test::kWeb01.uuid + "}", 0) == 0 &&
                   line.find(" web-e2e home /vz/web-e2e") != std::string::npos);
    }
    EXPECT_TRUE(arrived) << ::testing::PrintToString(sim("vms remote 0"));
    bool keyed = false;
    for (const auto& line : sim("journal")) {
        // The line must start with the log-in call and carry the requested host, port 64000 and
        // the whole key. The newline that ends kKey appears in the journal as \x0a.
        keyed =
            keyed || (line.rfind("HvxSrv_LoginEx(", 0) == 0 &&
                      line.find("\"198.51.100.20\", \"root\", \"ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB "
                                "e2e@korb\\x0a\", NULL, 64000, 0, 2, 16388)") != std::string::npos);
    }
    EXPECT_TRUE(keyed);

    // A log-in that fails: no migration job, the task Failed with the SDK's text.
    sim("journal clear");
    // The message is reused with a new uuid and host; port, name and path stay as they were. The
    // journal is emptied first so that the successful migration's calls cannot be found by the
    // last loop.
    migrate.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
    migrate.set_host("203.0.113.9");
    grpc::ClientContext failing_context;
    failing_context.AddMetadata("x-task-id", fresh_id(11));
    const grpc::Status failing_status = stub_->MigrateVe(&failing_context, migrate, &answer);
    // The call itself still succeeds: the failed log-in shows up only in the task's events.
    ASSERT_TRUE(failing_status.ok()) << failing_status.error_message();
    seen = until_end(fresh_id(11), [](const Seen&) { return true; });
    ASSERT_EQ(seen.updates.size(), 2u);
    EXPECT_EQ(seen.updates[1].state(), Task::FAILED);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // text after it open.
    EXPECT_EQ(seen.updates[1].message().rfind("Operation migrate VM failed: ", 0), 0u)
        << seen.updates[1].message();
    EXPECT_FALSE(has(seen, "ve_deleted", korb_test::kDb01.uuid));
    for (const auto& line : sim("journal")) {
        EXPECT_NE(line.rfind("HvxVm_MigrateWithRename(", 0), 0u) << line;
    }
}

}  // namespace
