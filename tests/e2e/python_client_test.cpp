// The lifecycle scenarios of lifecycle_client.py, run by Python's grpcio (Debian's, seen only by
// /usr/bin/python3) against the built agent on the simulated host: a second client that shares
// nothing with grpc++. The script's checks are its own; this test starts the agent (with the
// simulated host's control socket, and a public key for a migration's remote log-in), runs the
// script to its end, checks that the lost connection was logged in again once, and stops the
// agent with no SDK handle left open.
// Then busy_client.py cancelling calls as it makes them, as grpc-core sends its resets.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_path.hpp"

namespace {

// Runs the client to its end with its output in `log`; the raw wait status. The script bounds
// each of its waits for an event; it always ends.
int run_client(const std::string& target, const std::string& control, const std::string& log) {
    return korb_test::run_program({"/usr/bin/python3", KORB_PY_CLIENT, "--target", target,
                                   "--stubs", KORB_PY_STUBS, "--control", control},
                                  log);
}

TEST(PythonClient, LifecyclesThroughGrpcio) {
    const korb_test::TempDir dir("korb_e2e_py");
    const korb_test::KeyHome home("ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB python@korb\n");
    {
        korb_test::AgentOptions options;
        options.control_socket = true;
        options.home = home.path();
        // The SDK layer's trace shows the count of handles left open at the stop.
        options.log_filter = "info,korb_agent::hvx::sdk=trace";
        korb_test::RunningAgent agent(options);
        ASSERT_TRUE(agent.wait_ready()) << agent.out() << agent.err();
        ASSERT_TRUE(agent.wait_for_log("ComputeService: Updated Server info in store"))
            << agent.out();

        const std::string log = dir / "client.log";
        const int status = run_client(agent.grpc_target(), agent.control_path(), log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << "\n"
            << korb_test::read_file(log) << "\nagent log:\n"
            << agent.out();
        EXPECT_NE(korb_test::read_file(log).find("0 failed checks"), std::string::npos)
            << korb_test::read_file(log);

        // The lost connection: logged in again once.
        const auto lines = korb_test::log_lines(korb_test::without_styling(agent.out()));
        EXPECT_GE(korb_test::find_line(lines, "Relogin required, reconnecting...", 0), 0);
        int logins = 0;
        for (int at = 0;
             (at = korb_test::find_line(lines, "Successfully logged in to server", at)) >= 0;
             ++at) {
            ++logins;
        }
        EXPECT_EQ(logins, 2) << agent.out();

        const auto stopped = agent.stop();
        ASSERT_TRUE(stopped.has_value()) << "the agent did not stop";
        EXPECT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << agent.out();
        const std::string out = korb_test::without_styling(agent.out());
        EXPECT_NE(out.find("HVX_SDK: HvxDbg_GetHandlesNum() -> 0"), std::string::npos) << out;
        EXPECT_EQ(out.find("not all handles were freed"), std::string::npos);
    }
}

// A grpcio client that cancels one call in three right after making it (`future.cancel()`),
// 6,000 GetVe in batches of 50 on one channel: grpc-core resets such a call, now and then before
// it has sent the call's header block (a reset of a stream the agent has not seen opened, which
// RFC 9113 would have end the connection), and resets as many calls as its caller cancels. It
// keeps its connection to its end, and loses none of the calls it did not cancel.
TEST(PythonClient, AClientCancellingOneCallInThreeKeepsItsConnection) {
    const korb_test::TempDir dir("korb_e2e_py_cancel");
    korb_test::AgentOptions options;
    options.log_filter = "info,http_server=trace";
    korb_test::RunningAgent agent(options);
    ASSERT_TRUE(agent.wait_ready()) << agent.out() << agent.err();
    const std::string log = dir / "client.log";
    const int status = korb_test::run_program(
        {"/usr/bin/python3", KORB_PY_BUSY_CLIENT, "--target", agent.grpc_target(), "--stubs",
         KORB_PY_STUBS, "--uuid", korb_test::kWeb01.uuid, "cancelling", "6000", "--every", "3"},
        log);
    const std::string said = korb_test::read_file(log);
    std::printf("%s", said.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("2000 cancelled, 4000 answered, 0 lost"), std::string::npos) << said;
    // Its one connection, closed by the client at its end; nothing ended by the agent.
    ASSERT_TRUE(agent.wait_for_log("connection closed")) << agent.out();
    const auto stopped = agent.stop();
    ASSERT_TRUE(stopped.has_value()) << "the agent did not stop";
    const auto lines = korb_test::log_lines(korb_test::without_styling(agent.out()));
    int closed = 0;
    for (int at = 0; (at = korb_test::find_line(lines, "connection closed", at)) >= 0; ++at)
        ++closed;
    EXPECT_EQ(closed, 1) << agent.out();
    EXPECT_EQ(korb_test::find_line(lines, "GOAWAY", 0), -1) << agent.out();
    EXPECT_EQ(korb_test::find_line(lines, "connection ended", 0), -1) << agent.out();
}

}  // namespace
