// The fail-each-SDK-call loop: the main tool for testing a flow at the SDK boundary.
//
// It runs a scenario once without faults and records the SDK calls it makes (the simulated
// library's journal as the scenario leaves it: a scenario may clear the journal once its
// preparations are done), then once more per recorded call with exactly that call failing, then
// once more without faults (the faults left nothing behind that keeps the flow from its end).
// After every run it waits for the library to be idle and checks that the client holds as many
// handles as before the loop. The scenario checks its own outcome:
//
//     korb_test::fail_each_sdk_call(sim(), [&](const korb_test::SdkCall* failing) {
//         auto result = run_the_flow();              // e.g. await a task to its end
//         if (failing == nullptr) {
//             EXPECT_TRUE(result);                   // the runs without a fault succeed
//         } else {
//             EXPECT_FALSE(result) << failing->describe();
//             EXPECT_THAT(...);                      // task Failed, with its error chain
//         }
//     });
//
// The calls that the agent treats as infallible (`infallible`) are not failed by default; see
// `FailEachOptions::fail`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/sim_control.hpp"

namespace korb_test {

// What a failure of an SDK entry point means to the agent: the one list of the calls it treats
// as unable to fail.
enum class Infallible {
    No,     // an ordinary call: its failure is an error that the flow handles
    Fatal,  // a fatal error: the task that made the call ends (a reference added, a job's return
            // code, an event's type, a result's parameter count)
    Debug,  // a debug entry point (HvxDbg_*): its failure changes nothing that the agent shows
    Never,  // never failed in a test: a refused release cannot be made good, and the reads that
            // the SDK's job callback needs (handle type, job status and operation) end the
            // process there
};
Infallible infallible(std::string_view entry_point);

// Whether a flow is expected to handle a failure of `entry_point` (Infallible::No).
bool may_fail(std::string_view entry_point);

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
    // Which recorded calls are failed: by default those a flow is expected to handle
    // (`may_fail`). A test of how the agent ends when an infallible call fails widens it; an
    // Infallible::Never call is never failed whatever this says.
    std::function<bool(const SdkCall&)> fail = [](const SdkCall& call) {
        return may_fail(call.entry_point);
    };
};

// Runs `scenario` (first with nullptr, then once per recorded call with that call failing, then
// with nullptr again) and returns the number of runs with a failing call. A recording run that
// makes no SDK call fails the test; so does a fatal failure, which ends the loop.
unsigned fail_each_sdk_call(SimControl& sim, const std::function<void(const SdkCall*)>& scenario,
                            const FailEachOptions& options = {});

// The runs with a failing call made so far by `fail_each_sdk_call` in this process.
unsigned fail_each_runs();

}  // namespace korb_test
