// Thousands of SDK jobs awaited at once by tasks on the 4 workers while the simulated SDK
// completes them on its own thread: none may hang, none may leak a handle or a registry entry.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx_api/sim_support.hpp"
#include "tests/hvx_api/test_wrappers.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using namespace hvx_api_test;
using sdk::API;

asio::awaitable<int> run_jobs(const sdk::Server& server, int count) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        auto config = co_await server.get_config<test::AnyServerConfig>().wait();
        ok += config ? 1 : 0;
    }
    co_return ok;
}

TEST(JobStressTest, ConcurrentJobsCompletingOnSdkThreadsAllWakeTheirTasks) {
    load_sim();
    runtime::Runtime rt;
    auto server = API->new_server();
    ASSERT_TRUE(server);
    auto login = block_on([&]() -> asio::awaitable<korb::Expected<sdk::LoginResponse, Error>> {
        auto task = runtime::spawn("login", server->login_local().wait());
        auto joined = co_await task.join();
        co_return std::move(*joined);
    }());
    ASSERT_TRUE(login);
    login = korb::unexpected(Error::job_lost());
    const unsigned baseline = settled_handles();

    constexpr int kTasks = 64;
    constexpr int kJobsPerTask = 64;
    // A third of the jobs take a little while, so that many waits are parked at once, while
    // the others race their completion against the first status read.
    sim("job get-srv-config delay 1 times 1500");
    std::vector<runtime::JoinHandle<int>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(runtime::spawn("jobs", run_jobs(*server, kJobsPerTask)));
    }
    int done = 0;
    for (auto& task : tasks) {
        auto joined = block_on(task.join());
        ASSERT_TRUE(joined) << joined.error().to_string();
        done += *joined;
    }
    EXPECT_EQ(done, kTasks * kJobsPerTask);
    EXPECT_EQ(API->job_wakers().size(), 0u);
    sim("clear");
    EXPECT_TRUE(eventually([&] { return live_handles() == baseline; }))
        << live_handles() << " != " << baseline;
}

}  // namespace
