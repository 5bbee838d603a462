#include "tests/support/fail_each_call.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace korb_test {

std::string SdkCall::describe() const {
    return "call " + std::to_string(index) + ", " + entry_point + " #" + std::to_string(ordinal) +
           " (" + line + ") failing with " + std::to_string(code);
}

bool FailEachOptions::must_succeed(std::string_view ep) {
    static const std::string_view kInfallible[] = {
        "HvxHandle_GetType",        "HvxHandle_AddRef",         "HvxHandle_Free",
        "HvxJob_GetStatus",         "HvxJob_GetRetCode",        "HvxEvent_GetType",
        "HvxResult_GetParamsCount", "HvxDbg_EventTypeToString",
    };
    for (std::string_view name : kInfallible) {
        if (ep == name) {
            return true;
        }
    }
    return ep.starts_with("HvxDbg_");
}

unsigned fail_each_sdk_call(SimControl& sim, const std::function<void(const SdkCall*)>& scenario,
                            const FailEachOptions& options) {
    sim.run("clear");
    sim.idle();
    const unsigned baseline = sim.live_handles();

    sim.run("journal clear");
    scenario(nullptr);
    sim.idle();
    const std::vector<std::string> recorded = sim.journal();
    EXPECT_EQ(sim.live_handles(), baseline) << "the run without faults leaks handles";
    EXPECT_FALSE(recorded.empty()) << "the scenario makes no SDK call";

    std::vector<SdkCall> calls;
    std::map<std::string, unsigned> seen;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        SdkCall call;
        call.entry_point = journal_entry_point(recorded[i]);
        call.ordinal = ++seen[call.entry_point];
        call.index = static_cast<unsigned>(i + 1);
        call.line = recorded[i];
        call.code = options.code;
        if (!options.skip || !options.skip(call.entry_point)) {
            calls.push_back(std::move(call));
        }
    }

    unsigned runs = 0;
    for (const SdkCall& call : calls) {
        SCOPED_TRACE(call.describe());
        sim.run("clear");
        sim.run("journal clear");
        sim.run("fail " + call.entry_point + " " + std::to_string(call.code) + " nth " +
                std::to_string(call.ordinal));
        scenario(&call);
        sim.idle();
        sim.run("clear");
        EXPECT_EQ(sim.live_handles(), baseline) << "handles leaked";
        ++runs;
        if (::testing::Test::HasFatalFailure()) {
            break;
        }
    }
    sim.run("clear");
    return runs;
}

}  // namespace korb_test
