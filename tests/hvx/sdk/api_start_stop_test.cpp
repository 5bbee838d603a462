// The real agent on the simulated host, through its fixed library paths: it starts,
// initialises the SDK and makes its server object, and on an interrupt stops in order,
// de-initialising the SDK with no handle of its own left open.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/agent_process.hpp"

namespace {

using korb_test::AgentOptions;
using korb_test::RunningAgent;

TEST(AgentSdkTest, StartsAndStopsTheSdkWithNoHandleLeftOpen) {
    struct Case {
        const char* name;
        // Stop once start-up has settled and the SDK has run every job callback; otherwise at
        // once, with the snapshot in flight.
        bool settled;
    };
    for (const Case c : {Case{"settled", true}, Case{"during start-up", false}}) {
        SCOPED_TRACE(c.name);
        // An inherited Unix-domain listening socket, so no TCP port is taken.
        RunningAgent agent({.listener = AgentOptions::Listener::Unix,
                            .log_filter = "trace",
                            .control_socket = true});
        ASSERT_TRUE(agent.wait_for_log("Web server listening on Unix socket"))
            << agent.out() << agent.err();
        if (c.settled) {
            ASSERT_TRUE(agent.wait_for_log("Event processing started."))
                << agent.out() << agent.err();
            // A job callback the SDK has still queued holds its handle until it runs.
            agent.sim().run("idle");
        }
        const auto status = agent.stop();
        ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << agent.out() << agent.err();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        const std::string log = korb_test::without_styling(agent.out());
        const auto lines = korb_test::log_lines(log);
        int at = 0;
        for (const char* line :
             {"Web server stopped listening.", "drop is called", "SDK thread stopped"}) {
            const int found = korb_test::find_line(lines, line, at);
            EXPECT_GE(found, at) << "missing or out of order: " << line << "\n" << log;
            at = found >= 0 ? found + 1 : at;
        }
        // Whatever the stop interrupts, nothing the agent holds outlives the SDK: no update
        // is still being applied, and no read fails on a de-initialised SDK.
        EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
        if (c.settled) {
            // Reported between "drop is called" and the de-initialisation.
            EXPECT_NE(log.find("HVX_SDK: HvxDbg_GetHandlesNum() -> 0"), std::string::npos) << log;
            EXPECT_EQ(log.find("not all handles were freed"), std::string::npos) << log;
        }
    }
}

}  // namespace
