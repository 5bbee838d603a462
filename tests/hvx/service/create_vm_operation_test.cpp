// Creating a VE on the simulated host, in this process, with the test standing in for the
// notification task: both paths with their SDK calls, progress messages and the command that
// ends the flow, the span of an operation whose id is made inside it, a device that cannot be
// created, and an SDK failure at every call of both paths.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/create_vm_operation.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx/service/create_vm_request.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_service_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_test::LogCapture;
using korb_test::sim;
using service::CreateVmRequest;
using service::Service;
using service::TaskState;

// ubuntu-template of the built-in scenario.

using task_test::request_with_devices;

// Prints n in decimal, zero-padded to twelve digits, as the last group of an otherwise fixed id:
// uuid_of(20) gives {5c2e1f30-0000-4000-8000-000000000020}. With the braces that is 38 characters,
// which fits the buffer with its terminator. Different n give different ids, and the tests rely on
// that to tell one run's VM from another's.
std::string uuid_of(int n) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{5c2e1f30-0000-4000-8000-%012d}", n);
    return buf;
}

// Each test goes through create() and then checks what the operation left behind: task updates,
// notification commands, log text, the simulator's journal and its list of VMs.
class CreateVmOperationTest : public korb_test::SimServiceTest {
  protected:
    // Runs the creation to its end; its task updates, in order.
    std::vector<notifications::TaskStateUpdate> create(std::string name, std::string kind,
                                                       std::optional<std::string> uuid,
                                                       CreateVmRequest request, bool start) {
        (void)take_commands();
        // Leftover commands are taken just before this, so that an earlier run in the same test
        // does not count towards the single refresh command expected of this one.
        auto task = runtime::spawn(
            "create", service_->create_vm(std::move(name), std::move(kind), std::move(uuid),
                                          std::string("task-c"), std::move(request), start));
        // Blocks until the operation has ended, so the updates returned below are complete and the
        // caller can check commands and journal without racing the flow.
        auto joined = korb_test::block_on(task.join());
        // A creation that fails must still join normally, because the failure tests come through
        // here too. The outcome of the operation is read from the last task update, not from the
        // join.
        EXPECT_TRUE(joined) << joined.error().to_string();
        return task_updates();
    }

    // The host's VMs, one line each, as the simulator lists them.
    static bool host_has(const std::string& uuid) {
        // A plain, case-sensitive substring search, so the id must be spelled as the simulator
        // prints it. An empty id would match the first line.
        for (const auto& line : sim("vms")) {
            if (line.find(uuid) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// Reduces the updates to their texts, in order, so that a whole run can be compared with one
// expected list.
std::vector<std::string> messages(const std::vector<notifications::TaskStateUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        out.push_back(u.message);
    }
    return out;
}

TEST_F(CreateVmOperationTest, BothPathsMakeTheVmAndHaveItsConfigurationRefreshed) {
    struct Case {
        const char* name;
        const char* kind;
        bool from_template;
        bool start;
        // Compared as a whole: an extra, missing or reordered progress message fails the case.
        std::vector<std::string> messages;
        // Each must occur somewhere in the captured log; order and other lines do not matter. {U}
        // stands for the id of the case.
        std::vector<std::string> lines;
        std::vector<const char*> called;
        // Entry points that belong to the other path, or to a start that was not requested.
        std::vector<const char*> not_called;
    };
    // The rows pair the path with the kind and the start flag. Only the exact kind "CT" gives the
    // Container wording: the last row passes "ct" and expects "Starting VM". The line about
    // starting after creation says VM even for a container, as the third row shows. The progress
    // message about property changes belongs to the template path alone.
    const std::vector<Case> cases = {
        {"scratch-ct",
         "CT",
         false,
         false,
         {"Starting Container 'scratch-ct' creation", "Operation create VM completed"},
         {"Starting Container 'scratch-ct' creation with UUID {U}",
          "VM configuration completed, starting registration",
          "VM 'scratch-ct' registered successfully!",
          "Container 'scratch-ct' created successfully!"},
         {"HvxSrv_GetSrvConfig", "HvxSrv_CreateVm", "HvxVm_RegEx"},
         {"HvxSrv_GetVmConfig", "HvxVm_CloneWithUuid", "HvxVm_BeginEdit", "HvxVm_CommitEx",
          "HvxVm_Start"}},
        {"clone-vm",
         "VM",
         true,
         true,
         {"Starting VM 'clone-vm' creation", "Applying property changes",
          "Operation create VM completed"},
         {"Starting VM 'clone-vm' creation with UUID {U}",
          "Retrieved VE template configuration: 'ubuntu-template'",
          "VE template cloned successfully to VM 'clone-vm' with UUID {U}!",
          "Property updates applied successfully, committing changes",
          "VM 'clone-vm' created successfully!",
          "Starting VM 'clone-vm' after creation as requested"},
         {"HvxSrv_GetSrvConfig", "HvxSrv_GetVmConfig", "HvxVm_CloneWithUuid", "HvxVm_BeginEdit",
          "HvxVm_CommitEx", "HvxVm_Start"},
         {"HvxSrv_CreateVm", "HvxVm_RegEx"}},
        {"clone-ct-started",
         "CT",
         true,
         true,
         {"Starting Container 'clone-ct-started' creation", "Applying property changes",
          "Operation create VM completed"},
         {"Container 'clone-ct-started' created successfully!",
          "Starting VM 'clone-ct-started' after creation as requested"},
         {"HvxVm_CloneWithUuid", "HvxVm_Start"},
         {"HvxSrv_CreateVm", "HvxVm_RegEx"}},
        {"scratch-other-kind",
         "ct",
         false,
         true,
         {"Starting VM 'scratch-other-kind' creation", "Operation create VM completed"},
         {"VM 'scratch-other-kind' created successfully!"},
         {"HvxSrv_CreateVm", "HvxVm_RegEx", "HvxVm_Start"},
         {"HvxVm_BeginEdit", "HvxVm_CommitEx"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = uuid_of(++n);
        // The journal would otherwise still hold the calls of the previous case, which would break
        // the not_called checks and the counts of exactly one clone or registration.
        sim("journal clear");
        LogCapture log("info");
        // The presence of a template id in the request is what selects cloning; without one the VM
        // is created from scratch and registered.
        const auto updates = create(
            c.name, c.kind, uuid,
            request_with_devices(c.from_template
                                     ? std::optional<std::string>(korb_test::kUbuntuTemplate.sdk_id)
                                     : std::nullopt),
            c.start);
        EXPECT_EQ(messages(updates), c.messages);
        // Stops here on an empty list, since back() on an empty vector is undefined.
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back().state, TaskState::Completed);
        for (const auto& u : updates) {
            EXPECT_EQ(u.task_id, "task-c");
        }
        const std::string text = log.text();
        // Taken by value because the placeholder is replaced in the copy while the table stays
        // const.
        for (std::string line : c.lines) {
            // Replaces every {U}, and ends because the inserted id begins with "{5" and so never
            // forms a new placeholder.
            for (auto at = line.find("{U}"); at != std::string::npos; at = line.find("{U}")) {
                line.replace(at, 3, uuid);
            }
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        for (const char* entry : c.called) {
            EXPECT_FALSE(korb_test::sim().journal(entry).empty()) << entry;
        }
        for (const char* entry : c.not_called) {
            EXPECT_TRUE(korb_test::sim().journal(entry).empty()) << entry;
        }
        if (c.from_template) {
            const auto clone = korb_test::sim().journal("HvxVm_CloneWithUuid");
            ASSERT_EQ(clone.size(), 1u);
            // Matches the tail of the journalled argument list in one piece, so name, id, path and
            // final 0 must also come in this order. For the second case it begins "clone-vm",
            // "{5c2e1f30-0000-4000-8000-000000000002}".
            EXPECT_NE(clone[0].find(std::string("\"") + c.name + "\", \"" + uuid +
                                    "\", \"/qz/vmprivate\", 0)"),
                      std::string::npos)
                << clone[0];
        } else {
            const auto reg = korb_test::sim().journal("HvxVm_RegEx");
            ASSERT_EQ(reg.size(), 1u);
            EXPECT_NE(reg[0].find("\"/qz/vmprivate\", 0)"), std::string::npos) << reg[0];
        }
        // The new VM is on the host, and the flow ended by having its configuration re-read.
        EXPECT_TRUE(host_has(uuid));
        const auto kinds = commands();
        // Exactly one command, whether or not the VM was also started.
        ASSERT_EQ(kinds.size(), 1u);
        // Yields null when the command is of another type, which the assertion below turns into a
        // failure instead of a bad dereference.
        const auto* refresh = std::get_if<notifications::RefreshVmConfig>(&kinds[0]);
        ASSERT_NE(refresh, nullptr);
        EXPECT_EQ(refresh->vm_uuid, uuid);
    }
}

// With no id supplied, the test learns the generated one from the refresh command and then looks
// for the same id on the host and in the log.
TEST_F(CreateVmOperationTest, AnIdMadeInsideTheOperationIsUsedThroughoutAndTheSpanShowsNone) {
    LogCapture log("info");
    const auto updates =
        create("fresh", "VM", std::nullopt, request_with_devices(std::nullopt), false);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().state, TaskState::Completed);
    const auto kinds = commands();
    ASSERT_EQ(kinds.size(), 1u);
    const auto* refresh = std::get_if<notifications::RefreshVmConfig>(&kinds[0]);
    ASSERT_NE(refresh, nullptr);
    const std::string& id = refresh->vm_uuid;
    // 32 hex digits, four hyphens and two braces make 38. This has to be an assertion, since the
    // checks below index into the string.
    ASSERT_EQ(id.size(), 38u) << id;
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    // Index 0 is the brace, 1 to 8 the first group, 9 a hyphen, 10 to 13 the second group and 14 a
    // hyphen, so 15 is the first digit of the third group.
    EXPECT_EQ(id[15], '4') << id;  // version 4
    // Hex letters must be lower case.
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    EXPECT_TRUE(host_has(id));
    const std::string text = log.text();
    EXPECT_NE(text.find("Starting VM 'fresh' creation with UUID " + id), std::string::npos) << text;
    // The span shows the arguments as they were passed in, hence vm_uuid=None although the message
    // above carries the generated id. The fields are matched as one string, so their order and
    // formatting count.
    EXPECT_NE(text.find("create_vm{vm_name=\"fresh\" vm_kind=\"VM\" vm_uuid=None "
                        "task_id=Some(\"task-c\") start_after_creation=false}"),
              std::string::npos)
        << text;
}

TEST_F(CreateVmOperationTest, ADiskThatCannotBeCreatedFailsTheTaskACdromOnlyWarns) {
    // The request's devices are added in the order disk, interface, CD-ROMs: the first
    // HvxVmCfg_AddDefaultDeviceEx is the disk's, the third the first CD-ROM's.
    for (const bool from_template : {false, true}) {
        SCOPED_TRACE(from_template ? "template" : "scratch");
        const auto source = from_template
                                ? std::optional<std::string>(korb_test::kUbuntuTemplate.sdk_id)
                                : std::nullopt;
        {
            // Ids 20 to 23 keep the four runs apart, so a VM left by one run cannot satisfy the
            // host check of another.
            const std::string uuid = uuid_of(from_template ? 21 : 20);
            sim("fail HvxVmCfg_AddDefaultDeviceEx -2147483645 nth 1");
            LogCapture log("info");
            const auto updates = create("no-disk", "VM", uuid, request_with_devices(source), false);
            // Lifts the injected failure before the next run arms its own. The journal has its own
            // clear at the end of the block.
            sim("clear");
            ASSERT_FALSE(updates.empty());
            EXPECT_EQ(updates.back().state, TaskState::Failed);
            // rfind with position 0 tests for a prefix: only the start of the message is fixed
            // here, the error text after it is left open.
            EXPECT_EQ(updates.back().message.rfind("Operation create VM failed: ", 0), 0u)
                << updates.back().message;
            EXPECT_NE(log.text().find("Failed to create disk device"), std::string::npos);
            // Nothing is registered or committed, and the store is not asked to refresh.
            EXPECT_TRUE(
                korb_test::sim().journal(from_template ? "HvxVm_CommitEx" : "HvxVm_RegEx").empty());
            EXPECT_TRUE(commands().empty());
            sim("journal clear");
        }
        {
            const std::string uuid = uuid_of(from_template ? 23 : 22);
            sim("fail HvxVmCfg_AddDefaultDeviceEx -2147483645 nth 3");
            LogCapture log("info");
            // Two CD-ROMs are requested and the third add call fails, so the first is lost and the
            // second must still be created. That is why both the warning and the success line are
            // expected in the log.
            const auto updates =
                create("no-cdrom", "VM", uuid, request_with_devices(source, 2), false);
            sim("clear");
            ASSERT_FALSE(updates.empty());
            EXPECT_EQ(updates.back().state, TaskState::Completed);
            const std::string text = log.text();
            EXPECT_NE(text.find("Failed to create CD-ROM device"), std::string::npos) << text;
            EXPECT_NE(text.find("Created CD-ROM device"), std::string::npos) << text;
            EXPECT_TRUE(host_has(uuid));
            EXPECT_EQ(commands().size(), 1u);
            sim("journal clear");
        }
    }
}

// The helper runs the lambda once per SDK call with that call failing, and passes null for a run
// without an injected failure. Start is requested so that HvxVm_Start is among the calls that get
// to fail.
TEST_F(CreateVmOperationTest, AnSdkFailureAtEachCallEndsBothPathsCleanly) {
    for (const bool from_template : {false, true}) {
        SCOPED_TRACE(from_template ? "template" : "scratch");
        // Scratch runs count from 101 and template runs from 1001, so the two paths do not share
        // ids unless one needs 900 runs.
        int n = from_template ? 1000 : 100;
        const unsigned failing_runs =
            korb_test::fail_each_sdk_call(sim(), [&](const korb_test::SdkCall* failing) {
                // A fresh id for every run, since VMs made by earlier runs may still be on the
                // host.
                const std::string uuid = uuid_of(++n);
                sim("journal clear");
                LogCapture log("info");
                const auto updates = create(
                    "each", "VM", uuid,
                    request_with_devices(from_template ? std::optional<std::string>(
                                                             korb_test::kUbuntuTemplate.sdk_id)
                                                       : std::nullopt),
                    true);
                // Inside the lambda a failed assertion leaves only this run; the helper goes on to
                // the next call.
                ASSERT_FALSE(updates.empty());
                const auto& last = updates.back();
                if (failing == nullptr) {
                    EXPECT_EQ(last.state, TaskState::Completed);
                    return;
                }
                SCOPED_TRACE(failing->describe());
                const std::string text = log.text();
                // Failures the flow lives with: the template's name is only for a log line,
                // a CD-ROM that cannot be added is skipped.
                const bool tolerated = (failing->entry_point == "HvxVmCfg_GetName") ||
                                       (failing->entry_point == "HvxVmCfg_AddDefaultDeviceEx" &&
                                        failing->ordinal == 3);
                // Everything outside these two cases must fail the task, so an SDK call newly
                // added to the flow is treated as fatal here until it is listed.
                if (tolerated) {
                    EXPECT_EQ(last.state, TaskState::Completed) << text;
                    EXPECT_EQ(commands().size(), 1u);
                    return;
                }
                EXPECT_EQ(last.state, TaskState::Failed) << text;
                // The message must carry the error of the very call that failed, built from its
                // code, and not a later or more general one.
                EXPECT_EQ(last.message,
                          "Operation create VM failed: " + Error::result(failing->code).display());
                // No refresh after a failed step.
                EXPECT_TRUE(commands().empty());
                // The server configuration is read before anything is made, so when that read
                // fails neither path may have reached its creating call.
                if (failing->entry_point == "HvxSrv_GetSrvConfig") {
                    EXPECT_TRUE(korb_test::sim().journal("HvxSrv_CreateVm").empty());
                    EXPECT_TRUE(korb_test::sim().journal("HvxVm_CloneWithUuid").empty());
                }
            });
        // Guards against a loop that passes because it injected hardly anything. It is a lower
        // bound, so further SDK calls in the flow do not break it.
        EXPECT_GE(failing_runs, 10u);
    }
}

}  // namespace
