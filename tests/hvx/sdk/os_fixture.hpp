// The simulated host of one test binary, started from the binary's scenario.
#pragma once

#include "agent/hvx/sdk/api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace hvx_os_test {

using namespace korb_agent::hvx;

using SimHost = korb_test::SimHostTest;

}  // namespace hvx_os_test
