// Units: every flow of agent/hvx/service/ (vm_state_operations, create_vm_operation,
// vm_edit_operations, vn_operations, migrate_vm_operation) run through task_context.hpp.
// Every task flow on the simulated host with each of its SDK jobs in turn never finishing: the
// task waits (no SDK job has a time limit) without ending and without an update of its end; the
// stop drops it with its job wait (as Api::deinit does), which releases every handle it held;
// and the same flow then runs to its end again. The failure of each SDK call is the other half
// of the sweep: the fail-each loops of the flows' own tests (this binary), whose run count is
// printed here too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx/service/create_vm_request.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/sim_service_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_test::sim;
using service::Service;
using service::TaskState;

constexpr const char* kNewVm = "{5c2e1f30-0000-4000-8000-00000000f00d}";

struct Flow {
    const char* operation;
    // Brings the restored host to where the flow starts ("" nothing, else control commands
    // separated by ';').
    std::string prepare;
    std::function<asio::awaitable<void>(const Service&)> run;
};

std::vector<Flow> flows() {
    const std::string web = korb_test::kWeb01.sdk_id;
    const std::string db = korb_test::kDb01.sdk_id;
    return {
        {"start VM", "set-state " + web + " 0x30000001",
         [web](const Service& s) { return s.start_vm(web, "task-h"); }},
        {"stop VM", "", [web](const Service& s) { return s.stop_vm(web, false, "task-h"); }},
        {"pause VM", "", [web](const Service& s) { return s.pause_vm(web, true, "task-h"); }},
        {"resume VM", "set-state " + web + " 0x30000005",
         [web](const Service& s) { return s.resume_vm(web, "task-h"); }},
        {"suspend VM", "", [web](const Service& s) { return s.suspend_vm(web, "task-h"); }},
        {"reset VM", "", [web](const Service& s) { return s.reset_vm(web, "task-h"); }},
        {"restart VM", "", [web](const Service& s) { return s.restart_vm(web, "task-h"); }},
        {"delete VM", "set-state " + web + " 0x30000001",
         [web](const Service& s) { return s.delete_vm(web, "task-h"); }},
        {"create VM from template", "",
         [](const Service& s) {
             return s.create_vm(
                 "swept", "VM", std::string(kNewVm), "task-h",
                 task_test::request_with_devices(std::string(korb_test::kUbuntuTemplate.sdk_id)),
                 true);
         }},
        {"create VM from scratch", "",
         [](const Service& s) {
             return s.create_vm("swept", "VM", std::string(kNewVm), "task-h",
                                task_test::request_with_devices(std::nullopt), true);
         }},
        {"change VM", "",
         [db](const Service& s) {
             service::ChangeVmRequest changes;
             changes.name = "db-02";
             changes.memory_mb = 4096;
             return s.change_vm(db, "task-h", std::move(changes));
         }},
        {"add disk", "",
         [db](const Service& s) {
             service::VeDiskConfig disk;
             disk.size_mb = 1024;
             disk.bus = service::DiskBus::SATA;
             return s.add_disk_to_vm(db, disk, "task-h");
         }},
        {"remove disk", "",
         [db](const Service& s) { return s.remove_disk_from_vm(db, 0, "task-h"); }},
        {"add interface", "",
         [db](const Service& s) {
             service::VeIfaceConfig iface;
             iface.emulated_type = "BRIDGED";
             iface.network = "Bridged";
             return s.add_iface_to_vm(db, iface, "task-h");
         }},
        {"remove interface", "",
         [db](const Service& s) { return s.remove_iface_from_vm(db, 0, "task-h"); }},
        {"migrate VM", "",
         [web](const Service& s) {
             return s.migrate_vm(web, korb_test::kRemoteHost, korb_test::kRemotePort,
                                 std::string("web-m"), std::string("/vz/m"), "task-h");
         }},
        {"create VN", "",
         [](const Service& s) {
             return s.create_vn({"BRIDGED", "korb-s", "swept", "", 7}, "task-h");
         }},
        {"delete VN", "add-vn korb-s",
         [](const Service& s) { return s.delete_vn("korb-s", "task-h"); }},
    };
}

class FaultSweep : public korb_test::SimServiceTest {
  protected:
    void SetUp() override {
        SimServiceTest::SetUp();
        use_key_home("ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB korb@sweep\n");
    }

    void prepare(const Flow& flow) {
        sim("clear");
        sim("restore");
        std::string commands = flow.prepare;
        for (std::size_t at = 0; !commands.empty();) {
            const auto end = commands.find(';', at);
            sim(commands.substr(at, end - at));
            if (end == std::string::npos) {
                break;
            }
            at = end + 1;
        }
        (void)task_updates();
        sim("journal clear");
    }

    // Runs the flow to its end without faults; the jobs it started.
    unsigned run_clean(const Flow& flow) {
        prepare(flow);
        auto task = runtime::spawn("operation", flow.run(*service_));
        const auto joined = korb_test::block_on(task.join());
        EXPECT_TRUE(joined) << joined.error().to_string();
        const auto updates = task_updates();
        EXPECT_FALSE(updates.empty());
        if (!updates.empty()) {
            EXPECT_EQ(updates.back().state, TaskState::Completed) << updates.back().message;
        }
        return sim().jobs_started();
    }
};

unsigned g_hang_runs = 0;

TEST_F(FaultSweep, AJobThatNeverFinishesLeavesTheTaskWaitingUntilTheStopDropsIt) {
    for (const Flow& flow : flows()) {
        SCOPED_TRACE(flow.operation);
        sim("clear");
        const unsigned baseline = sim().settled_handles();
        const unsigned jobs = run_clean(flow);
        EXPECT_GE(jobs, 1u);
        for (unsigned k = 1; k <= jobs; ++k) {
            SCOPED_TRACE("job " + std::to_string(k) + " of " + std::to_string(jobs) + " hangs");
            prepare(flow);
            sim("job * hang nth " + std::to_string(k));
            auto task = runtime::spawn("operation", flow.run(*service_));
            // The k-th job was started and the task waits for it: nothing else can happen.
            ASSERT_TRUE(korb_test::eventually(
                [&] { return sdk::API->job_wakers().size() == 1 && sim().jobs_started() == k; }));
            sim("idle");
            EXPECT_FALSE(task.is_finished());
            for (const auto& update : task_updates()) {
                EXPECT_EQ(update.state, TaskState::Running) << update.message;
            }
            // The stop's drop: the task ends where it waits, its handles go with it.
            EXPECT_EQ(sdk::API->job_wakers().drop_all(), 1u);
            const auto joined = korb_test::block_on(task.join());
            ASSERT_FALSE(joined);
            EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
            EXPECT_EQ(sdk::API->job_wakers().size(), 0u);
            sim("clear");
            EXPECT_TRUE(korb_test::eventually([&] { return sim().live_handles() == baseline; }))
                << sim().live_handles() << " != " << baseline;
            // Serving on: the same flow runs to its end.
            EXPECT_EQ(run_clean(flow), jobs);
            EXPECT_EQ(sim().settled_handles(), baseline);
            ++g_hang_runs;
        }
    }
    // Two jobs at least per flow (a read and the change), more for most.
    EXPECT_GE(g_hang_runs, 2 * flows().size());
}

// The figures of the sweep, once every test of the binary has run.
class SweepFigures : public ::testing::Environment {
  public:
    void TearDown() override {
        std::printf(
            "fault sweep: %u runs with one SDK call failing, %u runs with one job never "
            "finishing\n",
            korb_test::fail_each_runs(), g_hang_runs);
    }
};

[[maybe_unused]] const auto* const kFigures = ::testing::AddGlobalTestEnvironment(new SweepFigures);

}  // namespace
