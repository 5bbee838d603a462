// MigrateVe end to end: the built agent on the simulated host migrates a VE onto the simulated
// second host, driven by a stock gRPC client; the agent's home directory inside the simulated
// host is one the test made, holding the key of the log-in.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/e2e/task_events.hpp"
#include "tests/support/builtin_host.hpp"

namespace {

using protocol::Operation;
using protocol::Task;

constexpr const char* kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB e2e@korb\n";

class MigrateVeEndToEnd : public korb_test::TaskEventsTest {
  protected:
    void SetUp() override { start({.subscriber = "migrate-ve-test", .key = kKey}); }
};

TEST_F(MigrateVeEndToEnd, AVeMigratesToTheSecondHostUnderItsNewNameAndLeavesTheStore) {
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
        arrived = arrived ||
                  line == std::string("{") + korb_test::kWeb01.uuid +
                              "} 0x30000002 web-e2e home /vz/web-e2e" ||
                  (line.rfind(std::string("{") + korb_test::kWeb01.uuid + "}", 0) == 0 &&
                   line.find(" web-e2e home /vz/web-e2e") != std::string::npos);
    }
    EXPECT_TRUE(arrived) << ::testing::PrintToString(sim("vms remote 0"));
    bool keyed = false;
    for (const auto& line : sim("journal")) {
        keyed =
            keyed || (line.rfind("HvxSrv_LoginEx(", 0) == 0 &&
                      line.find("\"198.51.100.20\", \"root\", \"ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB "
                                "e2e@korb\\x0a\", NULL, 64000, 0, 2, 16388)") != std::string::npos);
    }
    EXPECT_TRUE(keyed);

    // A log-in that fails: no migration job, the task Failed with the SDK's text.
    sim("journal clear");
    migrate.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
    migrate.set_host("203.0.113.9");
    grpc::ClientContext failing_context;
    failing_context.AddMetadata("x-task-id", fresh_id(11));
    const grpc::Status failing_status = stub_->MigrateVe(&failing_context, migrate, &answer);
    ASSERT_TRUE(failing_status.ok()) << failing_status.error_message();
    seen = until_end(fresh_id(11), [](const Seen&) { return true; });
    ASSERT_EQ(seen.updates.size(), 2u);
    EXPECT_EQ(seen.updates[1].state(), Task::FAILED);
    EXPECT_EQ(seen.updates[1].message().rfind("Operation migrate VM failed: ", 0), 0u)
        << seen.updates[1].message();
    EXPECT_FALSE(has(seen, "ve_deleted", korb_test::kDb01.uuid));
    for (const auto& line : sim("journal")) {
        EXPECT_NE(line.rfind("HvxVm_MigrateWithRename(", 0), 0u) << line;
    }
}

}  // namespace
