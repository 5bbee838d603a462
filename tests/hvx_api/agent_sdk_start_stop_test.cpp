// The real agent on the simulated host, through its fixed library paths: it starts,
// initialises the SDK and makes its server object, and on an interrupt stops in order,
// de-initialising the SDK with no handle left open.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/agent_process.hpp"

namespace {

using korb_test::AgentOptions;
using korb_test::RunningAgent;

TEST(AgentSdkTest, StartsAndStopsTheSdkWithNoHandleLeftOpen) {
    // An inherited Unix-domain listening socket, so no TCP port is taken.
    RunningAgent agent({.listener = AgentOptions::Listener::Unix, .log_filter = "trace"});
    ASSERT_TRUE(agent.wait_for_log("Web server listening on Unix socket"))
        << agent.out() << agent.err();
    const auto status = agent.stop();
    ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << agent.out() << agent.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string log = korb_test::without_styling(agent.out());
    const auto lines = korb_test::log_lines(log);
    int at = 0;
    for (const char* line : {"Web server stopped listening.", "drop is called",
                             "HVX_SDK: HvxDbg_GetHandlesNum() -> 0", "SDK thread stopped"}) {
        const int found = korb_test::find_line(lines, line, at);
        EXPECT_GE(found, at) << "missing or out of order: " << line << "\n" << log;
        at = found >= 0 ? found + 1 : at;
    }
    EXPECT_EQ(log.find("not all handles were freed"), std::string::npos) << log;
}

}  // namespace
