// Creating and deleting virtual networks and migrating a VM, on the simulated host in this
// process, with the test standing in for the notification task: the SDK calls with their
// arguments, the task's updates, the commands sent (none for the networks), the lines of the
// log, the migration onto the simulated second host, and an SDK failure at every call of each
// flow.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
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
using service::CreateVnRequest;
using service::Service;
using service::TaskState;

// web-01 and db-01 of the built-in scenario, and its remote host.
constexpr const char* kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB korb@test\n";

// Gives the last `n` characters, or the whole line when it is shorter; without that check the
// unsigned subtraction would wrap and `substr` would throw. Callers compare only the end of a line
// because its beginning holds handles or a state they don't want to pin down.
std::string tail_of(const std::string& line, std::size_t n) {
    return line.size() < n ? line : line.substr(line.size() - n);
}

// The tests follow one pattern: prepare the host through `sim`, clear the journal, start a
// `LogCapture`, drive the service through `run`, then compare task updates, commands, journal and
// log. `run` returns only after the operation was joined, so the checks after it look at a
// finished flow.
class VnAndMigrateTest : public korb_test::SimServiceTest {
  protected:
    void SetUp() override {
        SimServiceTest::SetUp();
        // The key of the remote log-in comes from a home directory of the test's own.
        use_key_home(kKey);
        // Comes last, so that SDK calls made during the set-up don't appear in the journal whose
        // entries the tests count.
        sim("journal clear");
    }

    // Runs an operation to its end; its task updates, in order.
    std::vector<notifications::TaskStateUpdate> run(asio::awaitable<void> operation) {
        auto task = runtime::spawn("operation", std::move(operation));
        auto joined = korb_test::block_on(task.join());
        // This checks only that the spawned task could be joined. An operation that fails still
        // joins normally, and its failure shows up as a Failed update in the returned list.
        EXPECT_TRUE(joined) << joined.error().to_string();
        // Callers that loop over cases rely on getting just the updates since the previous call:
        // they expect the same small number in each round.
        return task_updates();
    }

    // The host's networks as (name, description), in the SDK's order.
    std::vector<std::pair<std::string, std::string>> networks() {
        // The listing goes through the agent's own server object and therefore adds a list job to
        // the journal. Call this only after the journal checks of a run, or after the journal's
        // content has been copied.
        auto listed = korb_test::run_task(service_->server().get_vns_list().wait());
        EXPECT_TRUE(listed) << listed.error().debug();
        std::vector<std::pair<std::string, std::string>> out;
        // A failed listing has already been recorded as a test failure above; the caller then gets
        // an empty vector instead of dereferencing an error.
        if (listed) {
            for (const auto& vn : *listed) {
                const auto name = vn.get_name();
                const auto description = vn.get_description();
                out.emplace_back(name ? *name : "?", description ? *description : "?");
            }
        }
        return out;
    }

    // Counts instead of searching, because the host accepts several networks of one name: 1 proves
    // both that the network exists and that it was registered just once. The match is exact and
    // case-sensitive.
    std::size_t count_named(const std::string& name) {
        std::size_t n = 0;
        for (const auto& [id, description] : networks()) {
            n += id == name ? 1 : 0;
        }
        return n;
    }

    // The VMs of a host ("vms" lines: uuid, state, name [home PATH]).
    static std::optional<std::string> vm_line(const std::string& uuid, bool remote) {
        for (const auto& line : sim(remote ? "vms remote 0" : "vms")) {
            // Position 0 is required, so a uuid that turns up later in a line doesn't count as
            // that VM.
            if (line.rfind(uuid, 0) == 0) {
                return line;
            }
        }
        // An empty answer means that the host doesn't have the VM; tests use the optional itself
        // as the presence check.
        return std::nullopt;
    }
};

// ---- virtual networks -------------------------------------------------------------------------

TEST_F(VnAndMigrateTest, CreateWritesWhatWasGivenRegistersAndReadsTheListOnce) {
    // One request with the setter calls it must cause. A field left empty or 0 in the request has
    // no entry in `setters`, since it must not be written at all; `warning` is set when the kind
    // is not recognised.
    struct Case {
        CreateVnRequest request;
        std::vector<std::string> setters;  // each setter's journal line ends with its argument
        std::optional<std::string> warning;
    };
    // Kinds are matched case-sensitively: "BRIDGED" writes type 0, while "bridged" is unknown, so
    // it writes type 1 like HOST_ONLY and logs the warning. The second case fills each optional
    // field and expects five setters; the other two expect only type and id.
    const std::vector<Case> cases = {
        {{"BRIDGED", "korb-b", "", "", 0},
         {"HvxVirtNet_SetNetworkType| 0)", "HvxVirtNet_SetNetworkId| \"korb-b\")"},
         std::nullopt},
        {{"HOST_ONLY", "korb-h", "lab net", "00:1c:42:aa:bb:cc", 4095},
         {"HvxVirtNet_SetNetworkType| 1)", "HvxVirtNet_SetNetworkId| \"korb-h\")",
          "HvxVirtNet_SetDescription| \"lab net\")",
          "HvxVirtNet_SetBoundCardMac| \"00:1c:42:aa:bb:cc\")", "HvxVirtNet_SetVlanTag| 4095)"},
         std::nullopt},
        {{"bridged", "korb-l", "", "", 0},
         {"HvxVirtNet_SetNetworkType| 1)", "HvxVirtNet_SetNetworkId| \"korb-l\")"},
         "Unknown VN kind 'bridged', defaulting to HOST_ONLY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.name);
        // The networks of earlier cases stay registered, but the journal starts afresh, so the
        // setter and job lists below belong to this case alone.
        sim("journal clear");
        LogCapture log("info");
        const auto updates = run(service_->create_vn(c.request, std::string("task-vn")));
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[0].state, TaskState::Running);
        EXPECT_EQ(updates[0].message, "Starting VN creation");
        EXPECT_EQ(updates[1].state, TaskState::Completed);
        EXPECT_EQ(updates[1].message, "Operation create VN completed");

        // The setters, in order, and no other.
        std::vector<std::string> written;
        std::vector<std::string> jobs;
        for (const auto& line : sim("journal")) {
            const std::string ep = line.substr(0, line.find('('));
            // Cutting at the first comma drops the handle, which the test can't predict. A line of
            // the form `HvxVirtNet_SetVlanTag(<handle>, 4095)` becomes `HvxVirtNet_SetVlanTag|
            // 4095)`, with the space after the comma kept, which is why the expected texts have it
            // too.
            if (ep.rfind("HvxVirtNet_Set", 0) == 0) {
                // The entry point and its arguments after the network's handle.
                written.push_back(ep + "|" + line.substr(line.find(',') + 1));
            }
            // The deletion is collected as well, although none is expected: an unwanted one would
            // then break the comparison of the job list below.
            if (ep == "HvxSrv_AddVirtualNetwork" || ep == "HvxSrv_GetVirtualNetworkList" ||
                ep == "HvxSrv_DeleteVirtualNetwork") {
                jobs.push_back(ep);
            }
        }
        // Must stop the test on a mismatch, because the loop below indexes `c.setters` with
        // positions of `written`.
        ASSERT_EQ(written.size(), c.setters.size()) << ::testing::PrintToString(written);
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i], c.setters[i]);
        }
        // Exactly two jobs: the registration, then the list.
        EXPECT_EQ(jobs, (std::vector<std::string>{"HvxSrv_AddVirtualNetwork",
                                                  "HvxSrv_GetVirtualNetworkList"}));
        // Networks are created without sending a command to the notification side; the outcome is
        // visible only in the task updates.
        EXPECT_TRUE(take_commands().empty());
        EXPECT_EQ(count_named(c.request.name), 1u);

        const std::string text = log.text();
        // The span prints the description even when it is empty, unlike the SDK setter, which is
        // skipped then.
        const std::string span = "create_vn{task_id=Some(\"task-vn\") name=\"" + c.request.name +
                                 "\" description=\"" + c.request.description + "\"}";
        const auto starting = text.find("Starting VN creation\n");
        const auto registration = text.find("VN configuration completed, starting registration");
        ASSERT_NE(starting, std::string::npos) << text;
        // Needed beside the order check: `npos` is the largest position, so a missing registration
        // line would still satisfy `starting < registration`.
        EXPECT_NE(registration, std::string::npos) << text;
        EXPECT_LT(starting, registration);
        EXPECT_NE(text.find(span), std::string::npos) << text;
        // Checked in both directions, so a recognised kind that logs the warning fails just like
        // an unknown kind that doesn't.
        EXPECT_EQ(text.find("Unknown VN kind") != std::string::npos, c.warning.has_value());
        if (c.warning) {
            EXPECT_NE(text.find(*c.warning), std::string::npos) << text;
        }
    }
}

TEST_F(VnAndMigrateTest, DeleteTakesTheFirstExactMatchAndAMissingNameIsNoFailure) {
    sim("add-vn lan");
    sim("add-vn dup");
    sim("add-vn dup duplicate");
    sim("set-vn dup description first");  // the first of the two
    struct Case {
        const char* name;
        const char* rule;  // a fault in force during the run ("" none)
        bool deletes;
    };
    // The cases share one host that is not restored between them, so their order matters. "lan"
    // must survive the case with the unreadable name, because the next case deletes it; the near
    // misses "LAN" and "la" also need it in place to mean anything.
    const std::vector<Case> cases = {
        {"korb-nowhere", "", false},
        {"LAN", "", false},  // the comparison is exact
        {"la", "", false},
        {"lan", "fail HvxVirtNet_GetNetworkId 0x80000003", false},  // unreadable never matches
        {"lan", "", true},
        {"dup", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.rule);
        // An empty rule stands for no fault and is not sent to the simulator.
        if (*c.rule != '\0') {
            sim(c.rule);
        }
        sim("journal clear");
        LogCapture log("info");
        const auto updates = run(service_->delete_vn(c.name, std::string("task-del")));
        // Lifts the fault before the networks are read again. It leaves the journal alone, which
        // the counts below still need.
        sim("clear");
        // No progress: Pending straight to the end.
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].state, TaskState::Completed);
        EXPECT_EQ(updates[0].message, "Operation delete VN completed");
        EXPECT_EQ(korb_test::sim().journal("HvxSrv_GetVirtualNetworkList").size(), 1u);
        // The deletion job is started only for a match; a missing name ends after the list job and
        // still completes the task.
        EXPECT_EQ(korb_test::sim().journal("HvxSrv_DeleteVirtualNetwork").size(),
                  c.deletes ? 1u : 0u);
        EXPECT_TRUE(take_commands().empty());
        const std::string text = log.text();
        EXPECT_NE(text.find("Processing VN list retrieval result"), std::string::npos);
        EXPECT_NE(text.find(std::string("delete_vn{vn_name=\"") + c.name +
                            "\" task_id=Some(\"task-del\")}"),
                  std::string::npos)
            << text;
        const std::string not_found =
            std::string("VN '") + c.name + "' not found, treating as success";
        // The "not found" line and the deletion line exclude each other, and the two checks
        // together pin down which path was taken.
        EXPECT_EQ(text.find(not_found) != std::string::npos, !c.deletes) << text;
        EXPECT_EQ(text.find("Processing VN deletion result") != std::string::npos, c.deletes);
    }
    EXPECT_EQ(count_named("lan"), 0u);
    // Of the two networks named dup only the first went.
    std::vector<std::string> dups;
    for (const auto& [name, description] : networks()) {
        if (name == "dup") {
            dups.push_back(description);
        }
    }
    // Only the first "dup" was given the description "first", so finding that text here would mean
    // that the second network had been deleted instead.
    EXPECT_EQ(dups, std::vector<std::string>{""});
}

// ---- migration --------------------------------------------------------------------------------

TEST_F(VnAndMigrateTest, MigrationMovesTheVmToTheSecondHostUnderItsNewNameAndPath) {
    // The expected texts are kept apart because a missing name shows differently in each place:
    // the SDK receives an empty string, the log line falls back to the VM's current name, and the
    // span prints `None`.
    struct Case {
        const char* label;
        std::optional<std::string> name, path;
        const char* sdk_args;      // the migration job's texts and numbers after the two handles
        const char* shown_name;    // the name on the target in the log line
        const char* arrived_line;  // the VM on the target ("vms" after the uuid and state)
        const char* span_tail;
    };
    // The last two cases make the same SDK call, `"", "", 2, 0, 1`, and the VM arrives as web-01
    // both times. Only the log tells them apart: no name is shown as "web-01", an empty one as
    // nothing.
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
        // The previous case moved web-01 away; restoring puts it back on the first host, where
        // this case has to find it.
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
        // Stops here on a wrong count, since the next line takes the first element's address.
        ASSERT_EQ(kinds.size(), 1u);
        // `get_if` yields null when the command is of another kind, so the following check also
        // proves the kind.
        const auto* deleted = std::get_if<notifications::AnnounceVmDeleted>(&kinds[0]);
        ASSERT_NE(deleted, nullptr);
        EXPECT_EQ(deleted->vm_uuid, korb_test::kWeb01.sdk_id);
        EXPECT_FALSE(vm_line(korb_test::kWeb01.sdk_id, false));
        const auto arrived = vm_line(korb_test::kWeb01.sdk_id, true);
        ASSERT_TRUE(arrived);
        // One more character than the expected text is compared, with a leading space, so the name
        // must start a field: for "web-01" the last seven characters must be " web-01". A line
        // that went on with a home path would fail too.
        EXPECT_EQ(tail_of(*arrived, std::string(c.arrived_line).size() + 1),
                  std::string(" ") + c.arrived_line);

        // The log-in as root with the key as the file holds it, the migration job, no log-off.
        const auto logins = korb_test::sim().journal("HvxSrv_LoginEx");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_NE(
            logins[0].find(std::string("\"") + korb_test::kRemoteHost + "\", \"root\", \"ssh-rsa "),
            std::string::npos)
            << logins[0];
        // The key file's text ends in a newline, and the journal shows it as `\x0a`: the key is
        // passed on without trimming.
        EXPECT_NE(logins[0].find("korb@test\\x0a\", NULL, 64000, 0, 2, 16388)"), std::string::npos)
            << logins[0];
        const auto migrations = korb_test::sim().journal("HvxVm_MigrateWithRename");
        ASSERT_EQ(migrations.size(), 1u);
        // Only the end is compared; the two handles before it differ from run to run.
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
        // Each search starts where the previous line was found, so the lines must appear in this
        // order; other lines may stand between them.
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

TEST_F(VnAndMigrateTest, FailedMigrationsLeaveTheVmAndAnnounceNothing) {
    // Each case names the point where the flow breaks: `migrate_started` is false when the log-in
    // fails and true when the log-in works and the migration job itself is refused.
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
    // A missing key file does not stop the flow early. The load error is only logged, the log-in
    // is still tried, and its refusal is the code that fails the task. The port 4294967295, the
    // largest 32-bit value, must reach the SDK as it is rather than cut to 16 bits.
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
             // Occupies the name "taken" on the second host by moving db-01 there, so that web-01
             // collides with it. Without a task id the operation sends no updates, which is why
             // the result must be empty.
             auto moved = run(service_->migrate_vm(korb_test::kDb01.sdk_id, korb_test::kRemoteHost,
                                                   korb_test::kRemotePort, std::string("taken"),
                                                   std::nullopt, std::nullopt));
             EXPECT_TRUE(moved.empty());
             // Drops the announcement of db-01's removal, which would otherwise be counted against
             // the failed migration below.
             take_commands();
         },
         korb_test::kWeb01.sdk_id, korb_test::kRemoteHost, korb_test::kRemotePort,
         std::string("taken"), static_cast<std::int32_t>(HVX_ERR_VM_ALREADY_EXISTS), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim("restore");
        // Written again for each case, because the case without a key file removes it.
        home_->write_key(kKey);
        // Runs after the restore, which would undo it, and before the journal is cleared, so the
        // log-in and migration of a preparing move are not counted.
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
        // The VM must still be on the first host, whichever step failed.
        EXPECT_TRUE(vm_line(c.vm, false));
        const auto logins = korb_test::sim().journal("HvxSrv_LoginEx");
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_NE(logins[0].find(", NULL, " + std::to_string(c.port) + ", 0, 2, 16388)"),
                  std::string::npos)
            << logins[0];
        EXPECT_EQ(korb_test::sim().journal("HvxVm_MigrateWithRename").size(),
                  c.migrate_started ? 1u : 0u);
        const std::string text = log.text();
        // A successful log-in and a started migration job go together in these cases, so one flag
        // serves both checks.
        EXPECT_EQ(text.find("Successfully logged in") != std::string::npos, c.migrate_started);
        if (*c.line != '\0') {
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
        }
    }
}

// ---- an SDK failure at every call -------------------------------------------------------------

TEST_F(VnAndMigrateTest, AnSdkFailureAtEachCallEndsEveryFlowCleanly) {
    struct Flow {
        const char* operation;
        // A factory rather than a stored operation: an awaitable can be run only once, and the
        // flow runs again for each failing call.
        std::function<asio::awaitable<void>()> run;
        // Calls whose failure the flow passes over: the task still completes.
        std::function<bool(const std::string&)> harmless;
    };
    const std::vector<Flow> flows = {
        {"create VN",
         [this] {
             // Fills all the optional fields, so that their setters are called too and each gets
             // its turn to fail.
             return service_->create_vn({"BRIDGED", "korb-f", "desc", "00:1c:42:00:00:01", 12},
                                        std::string("task-f"));
         },
         [](const std::string&) { return false; }},
        {"delete VN", [this] { return service_->delete_vn("korb-f", std::string("task-f")); },
         // An unreadable name is passed over: the network is then not found.
         [](const std::string& ep) { return ep == "HvxVirtNet_GetNetworkId"; }},
        {"migrate VM",
         [this] {
             return service_->migrate_vm(korb_test::kWeb01.sdk_id, korb_test::kRemoteHost,
                                         korb_test::kRemotePort, std::string("web-f"),
                                         std::string("/vz/f"), std::string("task-f"));
         },
         // The current name is only for the log line.
         [](const std::string& ep) { return ep == "HvxVmCfg_GetName"; }},
    };
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.operation);
        const unsigned failing_runs =
            korb_test::fail_each_sdk_call(sim(), [&](const korb_test::SdkCall* failing) {
                // Each run starts from the scenario's hosts (the delete's network in place).
                const std::string rules = failing ? "fail " + failing->entry_point + " " +
                                                        std::to_string(failing->code) + " nth " +
                                                        std::to_string(failing->ordinal)
                                                  : "";
                // Rules are dropped first and the failing one is set again only after the
                // preparations, so that the fault can't hit those. The restore also undoes what
                // the previous run did, such as the created network or the moved VM.
                sim("clear");
                sim("restore");
                if (std::string(flow.operation) == "delete VN") {
                    sim("add-vn korb-f");
                }
                // Empties what an earlier run left: a completed migration announces the VM's
                // removal, and the early return below doesn't collect it.
                take_commands();
                sim("journal clear");
                if (failing) {
                    sim(rules);
                }
                LogCapture log("info");
                const auto updates = run(flow.run());
                // Leaves only this callback, not the whole test, and keeps `back()` from being
                // called on an empty vector.
                ASSERT_FALSE(updates.empty());
                const auto& last = updates.back();
                const std::string done = std::string("Operation ") + flow.operation + " completed";
                // `failing` is null in a run without faults. Such a run and one whose failing call
                // is harmless must both end in Completed.
                if (failing == nullptr || flow.harmless(failing->entry_point)) {
                    EXPECT_EQ(last.state, TaskState::Completed) << last.message;
                    EXPECT_EQ(last.message, done);
                    return;
                }
                SCOPED_TRACE(failing->describe());
                const std::string expected = std::string("Operation ") + flow.operation +
                                             " failed: " + Error::result(failing->code).display();
                EXPECT_EQ(last.state, TaskState::Failed);
                EXPECT_EQ(last.message, expected);
                // The log must hold the same text as the task's update, and the newline makes sure
                // that nothing follows it on the line.
                EXPECT_NE(log.text().find(expected + "\n"), std::string::npos) << log.text();
                // A failed migration announces nothing.
                EXPECT_TRUE(take_commands().empty());
            });
        // Guards against a loop that passes because hardly a call was recorded; the exact number
        // is left open, since it follows the SDK calls of each flow.
        EXPECT_GE(failing_runs, 3u);
    }
}

}  // namespace
