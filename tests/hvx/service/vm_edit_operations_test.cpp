// The five configuration-editing flows on the simulated host, in this process, with the test
// standing in for the notification task: an SDK failure at every call of every flow ends it with
// the failing step's context phrase over the SDK error, having sent exactly the progress
// messages of the steps up to the failing one, commits nothing unless the commit itself was the
// call, asks for no refresh and leaks no handle; the operations' task updates and the "not
// found" failures of the removals.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/hvx/service/vm_edit_operations.hpp"
#include "agent/runtime/spawn.hpp"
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
using service::FlowResult;
using service::Service;
using service::TaskContext;
using service::TaskState;

// db-01 of the built-in scenario: stopped; one hard disk, one CD-ROM drive and one adapter, each
// with index 0.

// A flow, how it is run, and the context phrase in force from the first call of each marker
// entry point on (in the order the flow makes them). Each progress message is sent right before
// its step: `sent_before` names, per message, the entry point of that step's first SDK call, or
// is empty for a message after the flow's last SDK call.
struct EditFlow {
    const char* operation;
    std::vector<std::string> progress;
    std::function<asio::awaitable<FlowResult>(const TaskContext&)> flow;
    std::vector<std::pair<std::string, std::string>> phrases;
    std::vector<std::string> sent_before;
};

service::ChangeVmRequest some_changes() {
    service::ChangeVmRequest r;
    r.name = "db-02";
    r.description = "edited";
    r.hostname = "db-02.local";
    r.cpu_count = 4;
    r.memory_mb = 4096;
    r.iops_limit = 300;
    return r;
}

service::VeDiskConfig some_disk() {
    service::VeDiskConfig d;
    d.index = 3;
    d.size_mb = 1024;
    d.bus = service::DiskBus::SATA;
    return d;
}

service::VeIfaceConfig some_iface() {
    service::VeIfaceConfig i;
    i.emulated_type = "BRIDGED";
    i.index = 4;
    i.network = "Bridged";
    i.mac = "001C42ABCDEF";
    i.ips = std::vector<std::string>{"10.1.0.5/24"};
    i.promiscuous = false;
    return i;
}

std::vector<EditFlow> flows() {
    return {
        {"change VM",
         {"Starting VE property update", "Retrieved VM configuration",
          "Starting VM configuration editing", "Applying property changes",
          "Changes committed successfully, retrieving updated configuration"},
         [](const TaskContext& c) {
             return service::change_vm_flow(c, korb_test::kDb01.sdk_id, some_changes());
         },
         {{"HvxSrv_GetVmConfig", "get VM config for property update"},
          {"HvxVm_BeginEdit", "begin VM config edit for property update"},
          {"HvxVmCfg_SetName", "apply property updates"},
          {"HvxVm_CommitEx", "commit VM config after property update"}},
         // Read; "Retrieved" and "Starting ... editing" both between the read and the edit;
         // the applier's first setter; after the commit, before the refresh.
         {"HvxSrv_GetVmConfig", "HvxVm_BeginEdit", "HvxVm_BeginEdit", "HvxVmCfg_SetName", ""}},
        {"add disk",
         {"Starting disk addition to VM", "Start VM configuration editing",
          "Adding disk device to VM"},
         [](const TaskContext& c) {
             return service::add_disk_flow(c, korb_test::kDb01.sdk_id, some_disk());
         },
         {{"HvxSrv_GetVmConfig", "get VM config for add disk"},
          {"HvxVm_BeginEdit", "begin VM config edit for add disk"},
          {"HvxSrv_GetSrvConfig", "get server config"},
          {"HvxVmCfg_AddDefaultDeviceEx", "add disk device to VM"},
          {"HvxVmDev_SetIndex", "apply disk config"},
          {"HvxVm_CommitEx", "commit VM config after add disk"}},
         {"HvxSrv_GetVmConfig", "HvxVm_BeginEdit", "HvxSrv_GetSrvConfig"}},
        {"remove disk",
         {"Starting disk removal from VM", "Start VM configuration editing",
          "Removing disk from VM"},
         [](const TaskContext& c) {
             return service::remove_disk_flow(c, korb_test::kDb01.sdk_id, 0);
         },
         {{"HvxSrv_GetVmConfig", "get VM config for remove disk"},
          {"HvxVm_BeginEdit", "begin VM config edit for remove disk"},
          {"HvxVmCfg_GetDevsCountByType", "get disk device by index"},
          {"HvxVmDev_Remove", "remove disk device"},
          {"HvxVm_CommitEx", "commit VM config after remove disk"}},
         {"HvxSrv_GetVmConfig", "HvxVm_BeginEdit", "HvxVmCfg_GetDevsCountByType"}},
        {"add interface",
         {"Starting interface addition to VM", "Start VM configuration editing",
          "Adding network interface to VM"},
         [](const TaskContext& c) {
             return service::add_iface_flow(c, korb_test::kDb01.sdk_id, some_iface());
         },
         {{"HvxSrv_GetVmConfig", "get VM config for add interface"},
          {"HvxVm_BeginEdit", "begin VM config edit for add interface"},
          {"HvxSrv_GetSrvConfig", "get server config"},
          {"HvxVmCfg_AddDefaultDeviceEx", "add network device to VM"},
          {"HvxVmDev_SetIndex", "apply interface config"},
          {"HvxVm_CommitEx", "commit VM config after add interface"}},
         {"HvxSrv_GetVmConfig", "HvxVm_BeginEdit", "HvxSrv_GetSrvConfig"}},
        {"remove interface",
         {"Starting interface removal from VM", "Start VM configuration editing",
          "Removing network interface from VM"},
         [](const TaskContext& c) {
             return service::remove_iface_flow(c, korb_test::kDb01.sdk_id, 0);
         },
         {{"HvxSrv_GetVmConfig", "get VM config for remove interface"},
          {"HvxVm_BeginEdit", "begin VM config edit for remove interface"},
          {"HvxVmCfg_GetDevsCountByType", "get network adapter by index"},
          {"HvxVmDev_Remove", "remove network interface"},
          {"HvxVm_CommitEx", "commit VM config after remove interface"}},
         {"HvxSrv_GetVmConfig", "HvxVm_BeginEdit", "HvxVmCfg_GetDevsCountByType"}},
    };
}

// The position of the `ordinal`-th call of `entry_point` in `recorded`; its size when none.
std::size_t position_of(const std::vector<std::string>& recorded, const std::string& entry_point,
                        unsigned ordinal) {
    unsigned seen = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (recorded[i].substr(0, recorded[i].find('(')) == entry_point && ++seen == ordinal) {
            return i;
        }
    }
    return recorded.size();
}

// The phrase in force at the `ordinal`-th call of `entry_point` in `recorded`: that of the last
// marker seen at or before it; empty when none.
std::string phrase_at(const EditFlow& flow, const std::vector<std::string>& recorded,
                      const std::string& entry_point, unsigned ordinal) {
    std::string phrase;
    std::size_t next_marker = 0;
    unsigned seen = 0;
    for (const auto& line : recorded) {
        const std::string ep = line.substr(0, line.find('('));
        if (next_marker < flow.phrases.size() && ep == flow.phrases[next_marker].first) {
            phrase = flow.phrases[next_marker].second;
            ++next_marker;
        }
        if (ep == entry_point && ++seen == ordinal) {
            return phrase;
        }
    }
    return {};
}

// The progress messages sent before a failure at the `ordinal`-th call of `entry_point` in
// `recorded`: those whose step begins at or before that call.
std::vector<std::string> progress_before(const EditFlow& flow,
                                         const std::vector<std::string>& recorded,
                                         const std::string& entry_point, unsigned ordinal) {
    const std::size_t failing = position_of(recorded, entry_point, ordinal);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < flow.progress.size(); ++i) {
        const std::string& step = flow.sent_before.at(i);
        if (!step.empty() && position_of(recorded, step, 1) <= failing) {
            sent.push_back(flow.progress[i]);
        }
    }
    return sent;
}

class VmEditOperationsTest : public korb_test::SimServiceTest {
  protected:
    // The host as the scenario gave it, no commands seen, an empty journal.
    void prepare() {
        sim("restore");
        sim("journal clear");
        (void)take_commands();
    }

    std::size_t command_count() {
        std::lock_guard lock(commands_->mutex);
        for (const auto& kind : commands_->kinds) {
            const auto* refresh = std::get_if<notifications::RefreshVmConfig>(&kind);
            EXPECT_NE(refresh, nullptr);
            if (refresh != nullptr) {
                EXPECT_EQ(refresh->vm_uuid, korb_test::kDb01.sdk_id);
            }
        }
        return commands_->kinds.size();
    }

    // Runs `flow` under a context reporting to "task-e" and hands back its result.
    FlowResult run_flow(const EditFlow& flow) {
        const Service& svc = *service_;
        return korb_test::run_task([&]() -> asio::awaitable<FlowResult> {
            const TaskContext context(svc, std::string("task-e"), flow.operation);
            co_return co_await flow.flow(context);
        }());
    }
};

TEST_F(VmEditOperationsTest, AnSdkFailureAtEachCallEndsEveryFlowInItsStepWithNothingCommitted) {
    for (const auto& flow : flows()) {
        SCOPED_TRACE(flow.operation);
        ASSERT_EQ(flow.sent_before.size(), flow.progress.size());
        std::vector<std::string> recorded;
        const unsigned failing_runs =
            korb_test::fail_each_sdk_call(sim(), [&](const korb_test::SdkCall* failing) {
                prepare();
                const FlowResult result = run_flow(flow);
                const auto sent = task_updates();
                std::vector<std::string> progress;
                for (const auto& u : sent) {
                    EXPECT_EQ(u.task_id, "task-e");
                    EXPECT_EQ(u.state, TaskState::Running);
                    progress.push_back(u.message);
                }
                const auto commits = korb_test::sim().journal("HvxVm_CommitEx").size();
                if (failing == nullptr) {
                    recorded = sim("journal");
                    // Every step a message goes before is made, in the messages' order.
                    std::size_t last = 0;
                    for (const auto& step : flow.sent_before) {
                        if (!step.empty()) {
                            const std::size_t at = position_of(recorded, step, 1);
                            EXPECT_LT(at, recorded.size()) << step << " is never called";
                            EXPECT_GE(at, last) << step;
                            last = at;
                        }
                    }
                    EXPECT_TRUE(result) << result.error().display();
                    EXPECT_EQ(progress, flow.progress);
                    EXPECT_EQ(commits, 1u);
                    EXPECT_EQ(command_count(), 1u);
                    return;
                }
                SCOPED_TRACE(failing->describe());
                ASSERT_FALSE(result);
                const auto& error = result.error();
                // The SDK error at the root, under exactly the failing step's phrase.
                ASSERT_TRUE(error.sdk_error());
                EXPECT_EQ(error.sdk_error()->display(), Error::result(failing->code).display());
                const std::string phrase =
                    phrase_at(flow, recorded, failing->entry_point, failing->ordinal);
                EXPECT_EQ(error.phrases(), std::vector<std::string>{phrase});
                const auto outcome = service::flow_outcome(flow.operation, result);
                EXPECT_EQ(outcome.state, TaskState::Failed);
                EXPECT_EQ(outcome.message,
                          std::string("Operation ") + flow.operation +
                              " failed: " + Error::result(failing->code).display());
                // Exactly the messages of the steps up to the failing one: each is sent right
                // before its step, none after a failure.
                EXPECT_EQ(progress,
                          progress_before(flow, recorded, failing->entry_point, failing->ordinal));
                // Nothing committed unless the commit had been asked for when the failing call
                // came (the commit itself or the reading of its job's result); no refresh.
                const bool commit_asked =
                    position_of(recorded, failing->entry_point, failing->ordinal) >=
                    position_of(recorded, "HvxVm_CommitEx", 1);
                EXPECT_EQ(commits, commit_asked ? 1u : 0u);
                EXPECT_EQ(command_count(), 0u);
            });
        EXPECT_GE(failing_runs, flow.phrases.size());
    }
}

TEST_F(VmEditOperationsTest, TheOperationsReportProgressThenTheirEndUnderTheirNames) {
    struct Case {
        const char* final_message;
        std::size_t progress;
        std::function<asio::awaitable<void>(const Service&)> run;
    };
    const std::vector<Case> cases = {
        {"Operation change VM completed", 5,
         [](const Service& s) {
             return s.change_vm(korb_test::kDb01.sdk_id, std::string("t"), some_changes());
         }},
        {"Operation add disk completed", 3,
         [](const Service& s) {
             return s.add_disk_to_vm(korb_test::kDb01.sdk_id, some_disk(), std::string("t"));
         }},
        {"Operation remove disk completed", 3,
         [](const Service& s) {
             return s.remove_disk_from_vm(korb_test::kDb01.sdk_id, 0, std::string("t"));
         }},
        {"Operation add interface completed", 3,
         [](const Service& s) {
             return s.add_iface_to_vm(korb_test::kDb01.sdk_id, some_iface(), std::string("t"));
         }},
        {"Operation remove interface completed", 3,
         [](const Service& s) {
             return s.remove_iface_from_vm(korb_test::kDb01.sdk_id, 0, std::string("t"));
         }},
        // No hard disk with index 7: a plain failure, reported without its text.
        {"Operation remove disk failed: UNKNOWN ERROR", 3,
         [](const Service& s) {
             return s.remove_disk_from_vm(korb_test::kDb01.sdk_id, 7, std::string("t"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.final_message);
        prepare();
        LogCapture log("info");
        korb_test::run_task(c.run(*service_));
        const auto sent = task_updates();
        ASSERT_EQ(sent.size(), c.progress + 1);
        EXPECT_EQ(sent.back().message, c.final_message);
        const bool completed = std::string(c.final_message).ends_with("completed");
        EXPECT_EQ(sent.back().state, completed ? TaskState::Completed : TaskState::Failed);
        EXPECT_EQ(korb_test::sim().journal("HvxVm_CommitEx").size(), completed ? 1u : 0u);
        EXPECT_EQ(command_count(), completed ? 1u : 0u);
        if (!completed) {
            EXPECT_NE(log.text().find("Operation remove disk failed: disk index 7 not found\n"),
                      std::string::npos)
                << log.text();
        }
    }
}

TEST_F(VmEditOperationsTest, RemovalsSearchOnlyDevicesOfTheirOwnKind) {
    // After the adapter is removed, index 0 is still the hard disk's and the CD-ROM drive's, but
    // no adapter's; after the disk is removed, index 0 is still the adapter's but no disk's.
    struct Case {
        const char* first;  // removes the one device of that kind
        const char* not_found;
        bool disk;
    };
    for (const Case& c : {Case{"iface", "interface index 0 not found", false},
                          Case{"disk", "disk index 0 not found", true}}) {
        SCOPED_TRACE(c.first);
        prepare();
        const auto& all = flows();
        const EditFlow& removal = c.disk ? all[2] : all[4];
        ASSERT_TRUE(run_flow(removal));
        (void)task_updates();
        const FlowResult again = run_flow(removal);
        ASSERT_FALSE(again);
        EXPECT_FALSE(again.error().sdk_error());
        EXPECT_TRUE(again.error().phrases().empty());
        EXPECT_EQ(again.error().display(), c.not_found);
        const auto outcome = service::flow_outcome(removal.operation, again);
        EXPECT_EQ(outcome.message,
                  std::string("Operation ") + removal.operation + " failed: UNKNOWN ERROR");
        EXPECT_EQ(outcome.error_line, std::optional<std::string>(c.not_found));
        (void)task_updates();
        // The other kind's device with index 0 is still there: its removal succeeds.
        const EditFlow& other = c.disk ? all[4] : all[2];
        EXPECT_TRUE(run_flow(other));
        (void)task_updates();
    }
}

}  // namespace
