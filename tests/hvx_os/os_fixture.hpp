// The simulated host of one test binary, started from the binary's scenario.
#pragma once

#include "agent/hvx/sdk/api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace hvx_os_test {

using namespace korb_agent::hvx;

class SimHost : public korb_test::SimHostTest {
  protected:
    static void SetUpTestSuite() { set_up_suite(KORB_OS_SCENARIO); }
};

}  // namespace hvx_os_test
