// SimHostTest: a test fixture on the simulated host, in this process. The simulated library is
// loaded into the agent's entry-point table (the first use of `API` initialises it), a runtime
// with the 4 workers runs, and one logged-in server object lives for the whole binary, as the
// agent's own does. Every test starts with no fault rule and an empty journal, on an idle
// library, and must end with as many live SDK handles as it started with and no parked job
// wait (checked after waiting for the library to be idle).
//
//     class VmConfigTest : public korb_test::SimHostTest {};
//
//     TEST_F(VmConfigTest, CommitFails) {
//         sim().run("job commit rc 5 once");
//         auto r = korb_test::await_job(vm.commit());
//         ...
//     }
//
// A binary that needs a scenario of its own gives it before anything starts the library:
//
//     class OsTest : public korb_test::SimHostTest {
//       protected:
//         static void SetUpTestSuite() { set_up_suite(KORB_OS_SCENARIO); }
//     };
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/server.hpp"
#include "agent/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/sim_control.hpp"

namespace korb_test {

class SimHostTest : public ::testing::Test {
  public:
    static SimControl& sim() { return SimControl::in_process(scenario_); }
    // The binary's logged-in server object.
    static const korb_agent::hvx::sdk::Server& server() { return *server_; }

  protected:
    static void SetUpTestSuite() { set_up_suite({}); }
    // Loads the library (with `scenario`, if any) the first time, then makes sure the runtime
    // and the server object exist.
    static void set_up_suite(const std::string& scenario);
    // The runtime ends with each suite; the library and the server object stay.
    static void TearDownTestSuite();

    void SetUp() override;
    void TearDown() override;

    // Live handles when the test began.
    unsigned baseline() const { return baseline_; }

  private:
    static inline std::string scenario_;
    static inline korb_agent::runtime::Runtime* runtime_ = nullptr;
    static inline korb_agent::hvx::sdk::Server* server_ = nullptr;
    unsigned baseline_ = 0;
};

// Loads the simulated library into the agent's entry-point table (once per process) and returns
// its control; for tests that need the table without the fixture (death tests, own set-ups).
SimControl& load_sim_into_table(const std::string& scenario = {});

}  // namespace korb_test
