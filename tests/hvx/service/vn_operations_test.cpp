// Creating and deleting virtual networks on the simulated host in this process, with the test
// standing in for the notification task: the SDK calls with their arguments, the task's updates,
// the commands sent (none), the lines of the log, and an SDK failure at every call of each flow.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "agent/hvx/service/service.hpp"
#include "tests/hvx/service/service_operation_test.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_test::LogCapture;
using korb_test::sim;
using service::CreateVnRequest;
using service::TaskState;

// Adds a direct view of the host's networks to the base fixture. The tests compare what a flow
// reported with what networks() then reads from the simulated host, so a flow that reports success
// without doing its work is caught.
class VnOperationsTest : public korb_test::ServiceOperationTest {
  protected:
    // The journal is cleared after the base set-up, so that SDK calls made there do not count in a
    // test.
    void SetUp() override {
        ServiceOperationTest::SetUp();
        sim("journal clear");
    }
    // The host's networks as (name, description), in the SDK's order.
    std::vector<std::pair<std::string, std::string>> networks() {
        // This reads the list through the SDK and so adds calls to the journal. Tests have to
        // check the journal before they call networks() or count_named().
        auto listed = korb_test::run_task(service_->server().get_vns_list().wait());
        // A failed listing is recorded as a test failure and gives an empty result, so the caller
        // goes on without reading a missing value.
        EXPECT_TRUE(listed) << listed.error().debug();
        std::vector<std::pair<std::string, std::string>> out;
        if (listed) {
            for (const auto& vn : *listed) {
                // A property that cannot be read becomes "?", which keeps the network in the list
                // instead of ending the test.
                const auto name = vn.get_name();
                const auto description = vn.get_description();
                out.emplace_back(name ? *name : "?", description ? *description : "?");
            }
        }
        return out;
    }

    // Counts exact matches instead of stopping at the first, because the host can hold two
    // networks of one name.
    std::size_t count_named(const std::string& name) {
        std::size_t n = 0;
        for (const auto& [id, description] : networks()) {
            n += id == name ? 1 : 0;
        }
        return n;
    }
};

// Checks that creation passes on the fields that were filled in and no others, then makes one
// registration and one reading of the list.
TEST_F(VnOperationsTest, CreateWritesWhatWasGivenRegistersAndReadsTheListOnce) {
    struct Case {
        CreateVnRequest request;
        // Each entry is the entry point, a bar and what follows the first comma of the journal
        // line, with its leading space and closing bracket: "HvxVirtNet_SetVlanTag| 4095)".
        std::vector<std::string> setters;  // each setter's journal line ends with its argument
        // When unset, no line about an unknown kind may appear at all.
        std::optional<std::string> warning;
    };
    // The first case leaves description, card address and tag empty or 0 and so expects two
    // setters; the second fills them all and expects five. In the third the lower-case "bridged"
    // is not recognised: the type written is 1, as for HOST_ONLY, and a warning is logged.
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
        sim("journal clear");
        LogCapture log("info");
        const auto updates = run(service_->create_vn(c.request, std::string("task-vn")));
        // Creation reports a Running update before the final one, unlike deletion, which has the
        // final one alone.
        ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[0].state, TaskState::Running);
        EXPECT_EQ(updates[0].message, "Starting VN creation");
        EXPECT_EQ(updates[1].state, TaskState::Completed);
        EXPECT_EQ(updates[1].message, "Operation create VN completed");

        // The setters, in order, and no other.
        std::vector<std::string> written;
        std::vector<std::string> jobs;
        // A line such as HvxVirtNet_SetNetworkType(handle, 0) is split at the bracket for the name
        // and after the first comma for the arguments. The handle is dropped because its value is
        // not fixed.
        for (const auto& line : sim("journal")) {
            const std::string ep = line.substr(0, line.find('('));
            if (ep.rfind("HvxVirtNet_Set", 0) == 0) {
                // The entry point and its arguments after the network's handle.
                written.push_back(ep + "|" + line.substr(line.find(',') + 1));
            }
            // Deletion is collected too, although none is expected, so that a stray one would
            // break the comparison below.
            if (ep == "HvxSrv_AddVirtualNetwork" || ep == "HvxSrv_GetVirtualNetworkList" ||
                ep == "HvxSrv_DeleteVirtualNetwork") {
                jobs.push_back(ep);
            }
        }
        // Must stop the test on a mismatch, because the loop below indexes both vectors with the
        // same counter.
        ASSERT_EQ(written.size(), c.setters.size()) << ::testing::PrintToString(written);
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i], c.setters[i]);
        }
        // Exactly two jobs: the registration, then the list.
        EXPECT_EQ(jobs, (std::vector<std::string>{"HvxSrv_AddVirtualNetwork",
                                                  "HvxSrv_GetVirtualNetworkList"}));
        EXPECT_TRUE(take_commands().empty());
        // Asked after the journal has been examined, since the count itself lists the networks
        // again.
        EXPECT_EQ(count_named(c.request.name), 1u);

        const std::string text = log.text();
        // Empty fields stay in the span as empty quotes, so the first case expects description="".
        const std::string span = "create_vn{task_id=Some(\"task-vn\") name=\"" + c.request.name +
                                 "\" description=\"" + c.request.description + "\"}";
        const auto starting = text.find("Starting VN creation\n");
        const auto registration = text.find("VN configuration completed, starting registration");
        ASSERT_NE(starting, std::string::npos) << text;
        // Checked on its own because the order test below would also pass with npos, the largest
        // value, when the line is absent.
        EXPECT_NE(registration, std::string::npos) << text;
        EXPECT_LT(starting, registration);
        EXPECT_NE(text.find(span), std::string::npos) << text;
        // Compares two truth values, so both a missing warning and an unwanted one fail.
        EXPECT_EQ(text.find("Unknown VN kind") != std::string::npos, c.warning.has_value());
        if (c.warning) {
            EXPECT_NE(text.find(*c.warning), std::string::npos) << text;
        }
    }
}

TEST_F(VnOperationsTest, DeleteTakesTheFirstExactMatchAndAMissingNameIsNoFailure) {
    sim("add-vn lan");
    sim("add-vn dup");
    sim("add-vn dup duplicate");
    // Gives the two networks of the same name different descriptions; after the deletion this
    // shows which of them is left.
    sim("set-vn dup description first");  // the first of the two
    struct Case {
        const char* name;
        // Set before the run and lifted right after it, so it affects one row.
        const char* rule;  // a fault in force during the run ("" none)
        bool deletes;
    };
    // The order matters: "lan" must survive the row with the unreadable name in order to be
    // deleted by the next one. The rows before that show that neither case nor a prefix is enough
    // for a match.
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
        if (*c.rule != '\0') {
            sim(c.rule);
        }
        sim("journal clear");
        LogCapture log("info");
        const auto updates = run(service_->delete_vn(c.name, std::string("task-del")));
        // Lifts the fault before the next row and before networks() reads the names at the end.
        sim("clear");
        // No progress: Pending straight to the end.
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].state, TaskState::Completed);
        EXPECT_EQ(updates[0].message, "Operation delete VN completed");
        // The list is read once whether or not the name is found; the deletion job follows just
        // when there was a match.
        EXPECT_EQ(korb_test::sim().journal("HvxSrv_GetVirtualNetworkList").size(), 1u);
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
        // Checked in both directions: the line must be there when nothing was deleted and must be
        // absent otherwise.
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
    // The network left over has the empty description, so the one described as "first" was
    // deleted.
    EXPECT_EQ(dups, std::vector<std::string>{""});
}

TEST_F(VnOperationsTest, AnSdkFailureAtEachCallEndsEveryFlowCleanly) {
    // Each flow gives its name, a way to start it and a test for entry points whose failure it
    // survives. Creation survives none. Deletion also names a simulator command that adds the
    // network, so that there is something to find and delete.
    const std::vector<Flow> flows = {
        {"create VN",
         [this] {
             // Every field is filled in, so that the optional setters are called too and each gets
             // its turn to fail.
             return service_->create_vn({"BRIDGED", "korb-f", "desc", "00:1c:42:00:00:01", 12},
                                        std::string("task-f"));
         },
         [](const std::string&) { return false; }},
        {"delete VN", [this] { return service_->delete_vn("korb-f", std::string("task-f")); },
         // An unreadable name is passed over: the network is then not found.
         [](const std::string& ep) { return ep == "HvxVirtNet_GetNetworkId"; }, "add-vn korb-f"},
    };
    expect_each_sdk_failure_ends_cleanly(flows);
}

}  // namespace
