#include "tests/support/sim_host_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/sdk/api.hpp"

namespace korb_test {

using namespace korb_agent;
using hvx::sdk::API;

SimControl& load_sim_into_table(const std::string& scenario) {
    SimControl& control = SimControl::in_process(scenario);
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto r = hvx::binding::load_hvx_sdk_from_file_for_testing(KORB_SIM_PATH); !r) {
            std::fprintf(stderr, "cannot load %s: %s\n", KORB_SIM_PATH, r.error().c_str());
            std::abort();
        }
    });
    return control;
}

void SimHostTest::set_up_suite(const std::string& scenario) {
    scenario_ = scenario;
    load_sim_into_table(scenario);
    if (runtime_ == nullptr) {
        runtime_ = new runtime::Runtime();
    }
    if (server_ == nullptr) {
        auto created = API->new_server();
        ASSERT_TRUE(created) << created.error().debug();
        server_ = new hvx::sdk::Server(std::move(*created));
        auto login = await_job(server_->login_local());
        ASSERT_TRUE(login) << login.error().debug();
    }
}

void SimHostTest::TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
}

void SimHostTest::SetUp() {
    sim().run("clear");
    // Idle first: a job callback still running (the suite's log-in job) would otherwise free its
    // handle into the test's journal.
    sim().idle();
    sim().run("journal clear");
    baseline_ = sim().live_handles();
}

void SimHostTest::TearDown() {
    sim().run("clear");
    sim().idle();
    EXPECT_EQ(sim().live_handles(), baseline_) << "SDK handles leaked or over-released";
    EXPECT_EQ(API->job_wakers().size(), 0u) << "a job wait is still parked";
}

}  // namespace korb_test
