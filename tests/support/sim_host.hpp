// A simulated host for tests of the SDK objects: loaded from the binary's scenario once, with a
// logged-in server object and the worker runtime for the jobs that hand out the objects. Each
// test starts with no fault rules and an empty journal, and ends with no handle leaked.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx_api/sim_support.hpp"

namespace korb_test {

using namespace korb_agent;
using namespace hvx_api_test;

// Awaits `future` inside a task on the workers and hands back its answer.
template <class Out>
korb::Expected<Out, hvx::Error> await(hvx::job::JobFuture<Out> future) {
    auto task = runtime::spawn("await", std::move(future).wait());
    auto joined = block_on(task.join());
    if (!joined) {
        ADD_FAILURE() << joined.error().to_string();
        return korb::unexpected(hvx::Error::job_lost());
    }
    return std::move(*joined);
}

// Every journal line since the last "journal clear", in call order.
inline std::vector<std::string> journal_lines() {
    return sim("journal");
}

// The entry point's name of a journal line ("HvxSrvCfg_GetHardDisk(0x12, 1, &)").
inline std::string entry_point_of(const std::string& line) {
    return line.substr(0, line.find('('));
}

class SimHost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (server_ != nullptr) {
            return;
        }
        ::setenv("HVX_SIM_SCENARIO", KORB_SIM_SCENARIO, 1);
        load_sim();
        runtime_ = new runtime::Runtime();
        auto created = hvx::sdk::API->new_server();
        ASSERT_TRUE(created) << created.error().debug();
        server_ = new hvx::sdk::Server(std::move(*created));
        auto login = await(server_->login_local());
        ASSERT_TRUE(login) << login.error().debug();
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        sim("clear");
        sim("journal clear");
        baseline_ = settled_handles();
    }
    void TearDown() override {
        sim("clear");
        EXPECT_TRUE(eventually([&] { return live_handles() == baseline_; }))
            << "SDK handles leaked: " << live_handles() << " != " << baseline_;
    }

    static const hvx::sdk::Server& server() { return *server_; }

    // Waits (bounded) until the client holds `held` handles more than at the test's start: the
    // simulated SDK lets go of a finished job's handle on its own thread, a little after the
    // awaited answer.
    void settle(unsigned held) {
        EXPECT_TRUE(eventually([&] { return live_handles() == baseline_ + held; }))
            << live_handles() << " handles, expected " << baseline_ + held;
    }

    // Runs `run` once to learn the SDK calls it makes, then once per call with that call (the
    // n-th call of its entry point) failing with `code`. Every such run must fail with
    // `error`, and afterwards exactly `held` handles more than at the test's start may be
    // live. `run` answers the failure's text, or nothing when it succeeded. Releases and the
    // SDK's texts of result codes are not failed. Returns the number of calls failed.
    template <class Run>
    std::size_t fail_each_call(Run run, const std::string& code, const std::string& error,
                               unsigned held) {
        sim("clear");
        sim("journal clear");
        if (auto failed = run(); failed) {
            ADD_FAILURE() << "the run fails without a fault: " << *failed;
            return 0;
        }
        std::vector<std::string> calls;
        for (const auto& line : journal_lines()) {
            calls.push_back(entry_point_of(line));
        }
        std::size_t failed_calls = 0;
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const std::string& ep = calls[k];
            if (ep == "HvxHandle_Free" || ep.rfind("HvxDbg_", 0) == 0) {
                continue;
            }
            long nth = 0;
            for (std::size_t i = 0; i <= k; ++i) {
                nth += calls[i] == ep ? 1 : 0;
            }
            SCOPED_TRACE("call " + std::to_string(k) + " (" + ep + " #" + std::to_string(nth) +
                         ")");
            sim("clear");
            sim("fail " + ep + " " + code + " nth " + std::to_string(nth));
            const auto failed = run();
            EXPECT_TRUE(failed.has_value()) << "the run succeeded";
            if (failed) {
                EXPECT_EQ(*failed, error);
            }
            EXPECT_EQ(live_handles(), baseline_ + held);
            ++failed_calls;
        }
        sim("clear");
        return failed_calls;
    }

    // The server object and the runtime live for the whole binary, as the agent's do.
    static inline runtime::Runtime* runtime_ = nullptr;
    static inline hvx::sdk::Server* server_ = nullptr;
    unsigned baseline_ = 0;
};

}  // namespace korb_test
