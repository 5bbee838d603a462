#include "tests/support/sim_host_fixture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "tests/support/eventually.hpp"

namespace korb_test {

using namespace korb_agent;
using hvx::sdk::API;

namespace {

// The runtime of the current suite, and the binary's server object (made by the first suite
// that wants one).
runtime::Runtime* g_runtime = nullptr;
hvx::sdk::Server* g_server = nullptr;

}  // namespace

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

const hvx::sdk::Server& SimHostTest::server() {
    if (g_server == nullptr) {
        ADD_FAILURE() << "this suite has no server object of the fixture (SimTaskTest)";
        std::abort();
    }
    return *g_server;
}

void SimHostTest::set_up_suite(const std::string& scenario, bool logged_in_server) {
    load_sim_into_table(scenario);
    (void)API->is_deinitialised();  // initialises the library
    if (g_runtime == nullptr) {
        g_runtime = new runtime::Runtime();
    }
    if (logged_in_server && g_server == nullptr) {
        auto created = API->new_server();
        ASSERT_TRUE(created) << created.error().debug();
        g_server = new hvx::sdk::Server(std::move(*created));
        auto login = await_job(g_server->login_local());
        ASSERT_TRUE(login) << login.error().debug();
    }
}

void SimHostTest::TearDownTestSuite() {
    delete g_runtime;
    g_runtime = nullptr;
}

void SimHostTest::SetUp() {
    sim("clear");
    sim("restore");
    // Idle first: a job callback still running (the suite's log-in job) would otherwise free its
    // handle into the test's journal.
    sim().idle();
    sim("journal clear");
    baseline_ = sim().live_handles();
}

void SimHostTest::TearDown() {
    sim("clear");
    sim().idle();
    // A task may still be unwinding when its last update has reached the test: its SDK objects
    // go with its frame. Wait for the count to settle; a leak or an over-release stays.
    korb_test::eventually([&] { return sim().live_handles() == baseline_; },
                          std::chrono::seconds(2));
    EXPECT_EQ(sim().live_handles(), baseline_) << "SDK handles leaked or over-released";
    EXPECT_EQ(API->job_wakers().size(), 0u) << "a job wait is still parked";
}

void SimHostTest::settle(unsigned held) {
    sim().idle();
    EXPECT_EQ(sim().live_handles(), baseline_ + held)
        << "handles held, expected " << held << " more than at the test's start";
}

hvx::sdk::ServerConfig SimHostTest::server_config() {
    auto config = await_job(server().get_config());
    EXPECT_TRUE(config) << config.error().debug();
    settle(1);
    sim("journal clear");
    return std::move(*config);
}

}  // namespace korb_test
