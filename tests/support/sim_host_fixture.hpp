// SimHostTest: a test fixture on the simulated host, in this process. The simulated library is
// loaded into the agent's entry-point table (the first use of `API` initialises it), a runtime
// with the 4 workers runs, and one logged-in server object lives for the whole binary, as the
// agent's own does. Every test starts with no fault rule, the host's data as the scenario gives
// it and an empty journal, on an idle library, and must end with as many live SDK handles as it
// started with and no parked job wait (checked after waiting for the library to be idle).
//
//     class VmConfigTest : public korb_test::SimHostTest {};
//
//     TEST_F(VmConfigTest, CommitFails) {
//         sim("job commit rc 5 once");
//         auto r = korb_test::await_job(vm.commit());
//         ...
//     }
//
// The host is the one of the test target's scenario file (its KORB_SIM_SCENARIO definition), or
// the library's built-in host (tests/support/builtin_host.hpp) without one.
//
// SimTaskTest is the same host without the fixture's server object, for tests that make their
// own (a Service and its notification task, say): nothing of the fixture logs in, receives the
// host's events or sees a lost connection. SimServiceTest (sim_service_fixture.hpp) adds a
// Service on it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/sim_control.hpp"

// The scenario file of this test binary, if its target names one.
#ifdef KORB_SIM_SCENARIO
#define KORB_TEST_SIM_SCENARIO KORB_SIM_SCENARIO
#else
#define KORB_TEST_SIM_SCENARIO ""
#endif

namespace korb_test {

class SimHostTest : public ::testing::Test {
  public:
    // The library's control channel (korb_test::sim), and one command of it.
    static SimControl& sim() { return korb_test::sim(); }
    static std::vector<std::string> sim(const std::string& command) {
        return korb_test::sim(command);
    }
    // The binary's logged-in server object.
    static const korb_agent::hvx::sdk::Server& server();

  protected:
    static void SetUpTestSuite() { set_up_suite(KORB_TEST_SIM_SCENARIO); }
    // Loads the library (with `scenario`, if any) the first time, then makes sure the runtime
    // and (with `logged_in_server`) the server object exist.
    static void set_up_suite(const std::string& scenario, bool logged_in_server = true);
    // The runtime ends with each suite; the library and the server object stay.
    static void TearDownTestSuite();

    void SetUp() override;
    void TearDown() override;

    // Live handles when the test began.
    unsigned baseline() const { return baseline_; }
    // Once the library is idle, the client holds exactly `held` handles more than at the test's
    // start (an awaited job's own handle is let go on the SDK's thread, a little after its
    // answer).
    void settle(unsigned held);
    // The server's configuration, read by a job; the test holds it (one handle more, settled),
    // and the journal starts after its reading.
    korb_agent::hvx::sdk::ServerConfig server_config();

  private:
    unsigned baseline_ = 0;
};

class SimTaskTest : public SimHostTest {
  protected:
    static void SetUpTestSuite() { set_up_suite(KORB_TEST_SIM_SCENARIO, false); }
};

// Loads the simulated library into the agent's entry-point table (once per process) and returns
// its control; for tests that need the table without the fixture (death tests, own set-ups).
SimControl& load_sim_into_table(const std::string& scenario = KORB_TEST_SIM_SCENARIO);

}  // namespace korb_test
