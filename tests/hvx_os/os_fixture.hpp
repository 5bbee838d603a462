// The simulated host of one test binary, started from the binary's scenario, with the handle
// count checked after every test.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/api.hpp"
#include "tests/hvx/support.hpp"
#include "tests/hvx_api/sim_support.hpp"

namespace hvx_os_test {

using namespace korb_agent::hvx;
using namespace hvx_api_test;

class SimHost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("HVX_SIM_SCENARIO", KORB_OS_SCENARIO, 1);
        load_sim();
        if (server_ == nullptr) {
            auto created = sdk::API->new_server();
            ASSERT_TRUE(created) << created.error().debug();
            server_ = new sdk::Server(std::move(*created));
        }
    }
    void SetUp() override {
        sim("clear");
        sim("journal clear");
        baseline_ = settled_handles();
    }
    void TearDown() override {
        sim("clear");
        EXPECT_EQ(live_handles(), baseline_) << "SDK handles leaked or over-released";
    }

    static const sdk::Server& server() { return *server_; }

    // The server object lives for the whole binary, as the agent's does.
    static inline sdk::Server* server_ = nullptr;
    unsigned baseline_ = 0;
};

}  // namespace hvx_os_test
