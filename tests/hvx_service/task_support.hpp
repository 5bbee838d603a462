// The task engine's loop that fails each SDK call of a scenario in turn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/sim_control.hpp"

namespace task_test {

using korb_test::eventually;
using korb_test::sim;

inline unsigned live_handles() {
    return sim().live_handles();
}

// One SDK call of the recording run.
struct SdkCall {
    std::string entry_point;
    unsigned ordinal = 0;  // 1 for the first call of this entry point in the run
    std::string line;
    std::int32_t code = 0;
    std::string describe() const {
        return entry_point + " #" + std::to_string(ordinal) + " (" + line + ")";
    }
};

// Calls whose failure the agent treats as fatal by design.
inline bool must_succeed(std::string_view ep) {
    static const std::string_view kInfallible[] = {
        "HvxHandle_GetType", "HvxHandle_AddRef", "HvxHandle_Free",   "HvxJob_GetStatus",
        "HvxJob_GetRetCode", "HvxEvent_GetType", "HvxJob_GetOpCode", "HvxResult_GetParamsCount",
    };
    for (std::string_view name : kInfallible) {
        if (ep == name) {
            return true;
        }
    }
    return ep.starts_with("HvxDbg_");
}

// The runs with a failing call made so far by `fail_each_sdk_call` in this process.
inline unsigned& fail_each_runs() {
    static unsigned runs = 0;
    return runs;
}

// Runs `scenario` once without faults and records its SDK calls (the journal as the scenario
// leaves it: it may clear the journal once its preparations are done), then once per recorded
// call with exactly that call failing, then once more without faults: the faults leave nothing
// behind that keeps the flow from running to its end. After every run the client must hold no
// more handles than before it. Returns the number of runs with a failing call.
inline unsigned fail_each_sdk_call(const std::function<void(const SdkCall*)>& scenario,
                                   std::int32_t code = static_cast<std::int32_t>(0x80000003u)) {
    sim("clear");
    const unsigned baseline = sim().settled_handles();
    sim("journal clear");
    scenario(nullptr);
    const std::vector<std::string> recorded = sim("journal");
    EXPECT_TRUE(eventually([&] { return live_handles() == baseline; }))
        << "the run without faults leaks handles";
    EXPECT_FALSE(recorded.empty()) << "the scenario makes no SDK call";

    std::vector<SdkCall> calls;
    std::map<std::string, unsigned> seen;
    for (const auto& line : recorded) {
        SdkCall call;
        call.entry_point = line.substr(0, line.find('('));
        call.ordinal = ++seen[call.entry_point];
        call.line = line;
        call.code = code;
        if (!must_succeed(call.entry_point)) {
            calls.push_back(std::move(call));
        }
    }
    for (const auto& call : calls) {
        SCOPED_TRACE(call.describe());
        sim("fail " + call.entry_point + " " + std::to_string(code) + " nth " +
            std::to_string(call.ordinal));
        scenario(&call);
        sim("clear");
        EXPECT_TRUE(eventually([&] { return live_handles() == baseline; }))
            << "handles leaked: " << live_handles() << " != " << baseline;
        ++fail_each_runs();
    }
    {
        SCOPED_TRACE("the run without faults after the failing ones");
        sim("journal clear");
        scenario(nullptr);
        EXPECT_TRUE(eventually([&] { return live_handles() == baseline; }))
            << "handles leaked: " << live_handles() << " != " << baseline;
    }
    return static_cast<unsigned>(calls.size());
}

}  // namespace task_test
