// Virtual networks end to end: CreateVn and DeleteVn through the built agent on the simulated
// host, driven by a stock gRPC client; the store learns of each change from the host.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/e2e/task_events.hpp"

namespace {

using protocol::Operation;
using protocol::Task;

// Creates a network through the agent, reads it back, deletes it, and then deletes a name that
// does not exist. Each request carries a task id chosen by the test, and until_end() gathers the
// events up to that task's end before anything is checked. The fixture starts the agent with a
// subscriber name and no other setting.
class VnOperationsEndToEnd : public korb_test::TaskEventsTest {
  protected:
    void SetUp() override { start({.subscriber = "vn-operations-test"}); }
};

TEST_F(VnOperationsEndToEnd, NetworksAreCreatedAndDeletedAndTheStoreLearnsFromTheHost) {
    // Create.
    protocol::CreateVnRequest create;
    create.mutable_vn()->set_name("korb-e2e");
    create.mutable_vn()->set_kind(protocol::Vn::BRIDGED);
    create.mutable_vn()->set_description("made by a test");
    create.mutable_vn()->set_vlan_tag(42);
    grpc::ClientContext create_context;
    // The same id is passed to until_end() below; a different one would leave the wait without its
    // task.
    create_context.AddMetadata("x-task-id", fresh_id(1));
    protocol::TaskResponse created;
    const grpc::Status create_status = stub_->CreateVn(&create_context, create, &created);
    ASSERT_TRUE(create_status.ok()) << create_status.error_message();
    EXPECT_EQ(created.task().operation(), Operation::CREATE_VN);
    EXPECT_EQ(created.task().state(), Task::PENDING);
    EXPECT_EQ(created.task().vn_id(), "korb-e2e");
    EXPECT_EQ(created.task().ve_id(), "");
    // The second condition holds the wait open until the host's change event is in, whichever of
    // the two comes first.
    auto seen =
        until_end(fresh_id(1), [](const Seen& s) { return has(s, "vn_changed", "korb-e2e"); });
    // Stops the test before the indexing below if an update is lacking.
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
        // The character after "korb-" picks the id: 'e' gives 2, 'n' gives 3, so the two deletions
        // do not share a task.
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
        // Only the existing network yields a vn_deleted event to wait for; the unknown name is
        // done when its task ends.
        const bool exists = std::string(name) == "korb-e2e";
        seen = until_end(id, [&](const Seen& s) { return !exists || has(s, "vn_deleted", name); });
        ASSERT_EQ(seen.updates.size(), 1u);  // no progress
        EXPECT_EQ(seen.updates[0].state(), Task::COMPLETED);
        EXPECT_EQ(seen.updates[0].message(), "Operation delete VN completed");
    }
    grpc::ClientContext gone_context;
    // Asks again for korb-e2e with the earlier request, under a new context because a
    // ClientContext serves one call.
    const grpc::Status gone = stub_->GetVn(&gone_context, get, &got);
    EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND);
    // The answers for both names look alike, so the log line is what proves the missing network
    // was noticed.
    EXPECT_TRUE(agent_->wait_for_log("VN 'korb-nowhere' not found, treating as success"));
}

}  // namespace
