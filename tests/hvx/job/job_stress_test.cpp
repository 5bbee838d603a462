// Thousands of SDK jobs awaited at once by tasks on the 4 workers while the simulated SDK
// completes them on its own thread: none may hang, none may leak a handle or a registry entry.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx/job/test_wrappers.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using namespace hvx_api_test;
using korb_test::block_on;
using sdk::API;

boost::asio::awaitable<int> run_jobs(const sdk::Server& server, int count) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        auto config = co_await server.get_config<test::AnyServerConfig>().wait();
        ok += config ? 1 : 0;
    }
    co_return ok;
}

class JobStressTest : public korb_test::SimHostTest {};

TEST_F(JobStressTest, ConcurrentJobsCompletingOnSdkThreadsAllWakeTheirTasks) {
    constexpr int kTasks = 64;
    constexpr int kJobsPerTask = 64;
    // A third of the jobs take a little while, so that many waits are parked at once, while
    // the others race their completion against the first status read.
    sim().run("job get-srv-config delay 1 times 1500");
    std::vector<runtime::JoinHandle<int>> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(runtime::spawn("jobs", run_jobs(server(), kJobsPerTask)));
    }
    int done = 0;
    for (auto& task : tasks) {
        auto joined = block_on(task.join());
        ASSERT_TRUE(joined) << joined.error().to_string();
        done += *joined;
    }
    EXPECT_EQ(done, kTasks * kJobsPerTask);
    // No wait left parked and no handle left behind: checked as the test ends.
}

}  // namespace
