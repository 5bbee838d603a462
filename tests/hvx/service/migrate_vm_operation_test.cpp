// Migrating a VM on the simulated host in this process, with the test standing in for the
// notification task: the SDK calls with their arguments, the task's updates, the announcement
// sent, the lines of the log, the migration onto the simulated second host, and an SDK failure
// at every call of the flow.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/hvx/service/service.hpp"
#include "tests/hvx/service/service_operation_test.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_test::LogCapture;
using korb_test::sim;
using service::TaskState;

// The agent's public key in the test's own home directory, which the remote log-in offers.
constexpr const char* kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB korb@test\n";

std::string tail_of(const std::string& line, std::size_t n) {
    return line.size() < n ? line : line.substr(line.size() - n);
}

class MigrateVmOperationTest : public korb_test::ServiceOperationTest {
  protected:
    void SetUp() override {
        ServiceOperationTest::SetUp();
        // The key of the remote log-in comes from a home directory of the test's own.
        use_key_home(kKey);
        sim("journal clear");
    }
    // The VMs of a host ("vms" lines: uuid, state, name [home PATH]).
    static std::optional<std::string> vm_line(const std::string& uuid, bool remote) {
        for (const auto& line : sim(remote ? "vms remote 0" : "vms")) {
            if (line.rfind(uuid, 0) == 0) {
                return line;
            }
        }
        return std::nullopt;
    }
};

TEST_F(MigrateVmOperationTest, MigrationMovesTheVmToTheSecondHostUnderItsNewNameAndPath) {
    struct Case {
        const char* label;
        std::optional<std::string> name, path;
        const char* sdk_args;      // the migration job's texts and numbers after the two handles
        const char* shown_name;    // the name on the target in the log line
        const char* arrived_line;  // the VM on the target ("vms" after the uuid and state)
        const char* span_tail;
    };
    const std::vector<Case> cases = {
        {"renamed and moved", std::string("web-moved"), std::string("/vz/moved"),
         "\"web-moved\", \"/vz/moved\", 2, 0, 1)", "web-moved", "web-moved home /vz/moved",
         "name=Some(\"web-moved\") path=Some(\"/vz/moved\")"},
        {"neither", std::nullopt, std::nullopt, "\"\", \"\", 2, 0, 1)", "web-01", "web-01",
         "name=None path=None"},
        // A name given empty is shown as given.
        {"present but empty name", std::string(), std::nullopt, "\"\", \"\", 2, 0, 1)", "",
         "web-01", "name=Some(\"\") path=None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim("restore");
        sim("journal clear");
        LogCapture log("info");
        const auto updates = run(
            service_->migrate_vm(korb_test::kWeb01.sdk_id, korb_test::kRemoteHost,
                                 korb_test::kRemotePort, c.name, c.path, std::string("task-mig")));
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[0].state, TaskState::Running);
        EXPECT_EQ(updates[0].message, "Migrating VM");
        EXPECT_EQ(updates[1].state, TaskState::Completed);
        EXPECT_EQ(updates[1].message, "Operation migrate VM completed");

        // The VM's removal is announced, and it is on the second host now.
        const auto kinds = take_commands();
        ASSERT_EQ(kinds.size(), 1u);
        const auto* deleted = std::get_if<notifications::AnnounceVmDeleted>(&kinds[0]);
        ASSERT_NE(deleted, nullptr);
        EXPECT_EQ(deleted->vm_uuid, korb_test::kWeb01.sdk_id);
        EXPECT_FALSE(vm_line(korb_test::kWeb01.sdk_id, false));
        const auto arrived = vm_line(korb_test::kWeb01.sdk_id, true);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(tail_of(*arrived, std::string(c.arrived_line).size() + 1),
                  std::string(" ") + c.arrived_line);

        // The log-in as root with the key as the file holds it, the migration job, no log-off.
        const auto logins = korb_test::sim().journal("HvxSrv_LoginEx");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_NE(
            logins[0].find(std::string("\"") + korb_test::kRemoteHost + "\", \"root\", \"ssh-rsa "),
            std::string::npos)
            << logins[0];
        EXPECT_NE(logins[0].find("korb@test\\x0a\", NULL, 64000, 0, 2, 16388)"), std::string::npos)
            << logins[0];
        const auto migrations = korb_test::sim().journal("HvxVm_MigrateWithRename");
        ASSERT_EQ(migrations.size(), 1u);
        EXPECT_EQ(tail_of(migrations[0], std::string(c.sdk_args).size()), c.sdk_args);
        EXPECT_TRUE(korb_test::sim().journal("HvxSrv_Logoff").empty());
        EXPECT_EQ(korb_test::sim().journal("HvxSrv_Create").size(), 1u);

        const std::string text = log.text();
        const std::vector<std::string> in_order = {
            std::string("Starting migration flow for VM ") + korb_test::kWeb01.sdk_id +
                " to 198.51.100.20:64000",
            std::string("Migrating VM: web-01 (") + korb_test::kWeb01.sdk_id + ") to " +
                c.shown_name + " (host: 198.51.100.20, port: 64000)",
            "Logging in to target server 198.51.100.20:64000",
            "Successfully logged in to target server for migration",
        };
        std::size_t at = 0;
        for (const auto& line : in_order) {
            const auto found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << text;
            at = found;
        }
        EXPECT_NE(text.find(std::string("migrate_vm{vm_uuid=\"") + korb_test::kWeb01.sdk_id +
                            "\" host=\"198.51.100.20\" port=64000 " + c.span_tail +
                            " task_id=Some(\"task-mig\")}"),
                  std::string::npos)
            << text;
    }
}

TEST_F(MigrateVmOperationTest, FailedMigrationsLeaveTheVmAndAnnounceNothing) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        std::string vm;
        std::string host;
        std::uint32_t port;
        std::optional<std::string> name;
        std::int32_t code;     // the SDK's answer that fails the task
        bool migrate_started;  // whether the migration job was started
        const char* line;      // a line the log must hold ("" none)
    };
    const std::vector<Case> cases = {
        {"unknown host", [] {}, korb_test::kWeb01.sdk_id, "203.0.113.9", korb_test::kRemotePort,
         std::nullopt, static_cast<std::int32_t>(HVX_ERR_HOST_UNREACHABLE), false, ""},
        {"port passed unchanged", [] {}, korb_test::kWeb01.sdk_id, korb_test::kRemoteHost,
         4294967295u, std::nullopt, static_cast<std::int32_t>(HVX_ERR_HOST_UNREACHABLE), false, ""},
        {"no key file", [this] { std::filesystem::remove(home_->key_file()); },
         korb_test::kWeb01.sdk_id, korb_test::kRemoteHost, korb_test::kRemotePort, std::nullopt,
         static_cast<std::int32_t>(HVX_ERR_AUTH_FAILED), false,
         "Failed to load SSH public key: Result(HvxError: -2147483639("},
        {"name taken on the target",
         [this] {
             auto moved = run(service_->migrate_vm(korb_test::kDb01.sdk_id, korb_test::kRemoteHost,
                                                   korb_test::kRemotePort, std::string("taken"),
                                                   std::nullopt, std::nullopt));
             EXPECT_TRUE(moved.empty());
             take_commands();
         },
         korb_test::kWeb01.sdk_id, korb_test::kRemoteHost, korb_test::kRemotePort,
         std::string("taken"), static_cast<std::int32_t>(HVX_ERR_VM_ALREADY_EXISTS), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim("restore");
        home_->write_key(kKey);
        c.prepare();
        sim("journal clear");
        LogCapture log("info");
        const auto updates =
            run(service_->migrate_vm(c.vm, c.host, c.port, c.name, std::nullopt, std::string("t")));
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[1].state, TaskState::Failed);
        EXPECT_EQ(updates[1].message,
                  "Operation migrate VM failed: " + Error::result(c.code).display());
        EXPECT_TRUE(take_commands().empty());
        EXPECT_TRUE(vm_line(c.vm, false));
        const auto logins = korb_test::sim().journal("HvxSrv_LoginEx");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_NE(logins[0].find(", NULL, " + std::to_string(c.port) + ", 0, 2, 16388)"),
                  std::string::npos)
            << logins[0];
        EXPECT_EQ(korb_test::sim().journal("HvxVm_MigrateWithRename").size(),
                  c.migrate_started ? 1u : 0u);
        const std::string text = log.text();
        EXPECT_EQ(text.find("Successfully logged in") != std::string::npos, c.migrate_started);
        if (*c.line != '\0') {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }
    }
}

TEST_F(MigrateVmOperationTest, AnSdkFailureAtEachCallEndsTheFlowCleanly) {
    const std::vector<Flow> flows = {
        {"migrate VM",
         [this] {
             return service_->migrate_vm(korb_test::kWeb01.sdk_id, korb_test::kRemoteHost,
                                         korb_test::kRemotePort, std::string("web-f"),
                                         std::string("/vz/f"), std::string("task-f"));
         },
         // The current name is only for the log line.
         [](const std::string& ep) { return ep == "HvxVmCfg_GetName"; }},
    };
    expect_each_sdk_failure_ends_cleanly(flows);
}

}  // namespace
