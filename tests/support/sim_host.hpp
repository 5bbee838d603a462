// SimHostTest with the conversions' fail-each-call loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sim_host_fixture.hpp"

namespace korb_test {

class SimHost : public SimHostTest {
  protected:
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
        for (const auto& line : sim().journal()) {
            calls.push_back(journal_entry_point(line));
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
            EXPECT_EQ(sim().live_handles(), baseline() + held);
            ++failed_calls;
        }
        sim("clear");
        return failed_calls;
    }
};

}  // namespace korb_test
