// The fail-each-SDK-call loop: the main tool for testing a flow at the SDK boundary.
//
// It runs a scenario once without faults and records the SDK calls it makes (the simulated
// library's journal), then runs it once more per recorded call, with exactly that call failing.
// After every run it waits for the library to be idle and checks that the client holds no
// more handles than before the run. The scenario checks its own outcome:
//
//     korb_test::fail_each_sdk_call(sim, [&](const korb_test::SdkCall* failing) {
//         auto result = run_the_flow();              // e.g. await a task to its end
//         if (failing == nullptr) {
//             EXPECT_TRUE(result);                   // the recording run succeeds
//         } else {
//             EXPECT_FALSE(result) << failing->describe();
//             EXPECT_THAT(...);                      // task Failed, with its error chain
//         }
//     });
//
// Calls that the code treats as infallible (a failure there is a fatal error by design) are
// skipped by default; see `FailEachOptions::skip`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/sim_control.hpp"

namespace korb_test {

// One SDK call of the recording run.
struct SdkCall {
    std::string entry_point;  // "HvxSrv_GetVmConfig"
    unsigned ordinal = 0;     // 1 for the first call of this entry point in the run, ...
    unsigned index = 0;       // 1 for the first SDK call of the run, ...
    std::string line;         // the journal line of the recording run
    std::int32_t code = 0;    // the code it answers with in this run

    // "call 7, HvxSrv_GetVmConfig #1 (HvxSrv_GetVmConfig(0x10, "{...}", 38)) failing with
    // -2147483645"
    std::string describe() const;
};

struct FailEachOptions {
    // The code the failing call answers with (a job entry point's job ends with it).
    std::int32_t code = static_cast<std::int32_t>(0x80000003u);
    // Entry points whose calls are never failed. The default skips the calls that the agent
    // treats as infallible (handle type, job status and return code, event type, parameter
    // counts, adding and freeing references) and the debug entry points.
    std::function<bool(std::string_view entry_point)> skip = must_succeed;

    static bool must_succeed(std::string_view entry_point);
};

// Runs `scenario` (first with nullptr, then once per recorded call with that call failing) and
// returns the number of runs with a failing call. A recording run that makes no SDK call fails
// the test.
unsigned fail_each_sdk_call(SimControl& sim, const std::function<void(const SdkCall*)>& scenario,
                            const FailEachOptions& options = {});

}  // namespace korb_test
