/*
 * Records the SDK calls of a scenario in a run without faults, then replays the scenario once per
 * chosen call with a fault armed for that call. A call is recognised by its entry point and
 * ordinal, so a replay has to repeat the recorded calls up to that point for the fault to hit the
 * same one. Handle counts of all runs are compared with one baseline taken before the first.
 */
#include "tests/support/fail_each_call.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace korb_test {

namespace {

unsigned g_runs = 0;

}  // namespace

std::string SdkCall::describe() const {
    return "call " + std::to_string(index) + ", " + entry_point + " #" + std::to_string(ordinal) +
           " (" + line + ") failing with " + std::to_string(code);
}

Infallible infallible(std::string_view ep) {
    static constexpr struct {
        std::string_view entry_point;
        Infallible kind;
    } kInfallible[] = {
        {"HvxHandle_Free", Infallible::Never},   {"HvxHandle_GetType", Infallible::Never},
        {"HvxJob_GetStatus", Infallible::Never}, {"HvxJob_GetOpCode", Infallible::Never},
        {"HvxHandle_AddRef", Infallible::Fatal}, {"HvxJob_GetRetCode", Infallible::Fatal},
        {"HvxEvent_GetType", Infallible::Fatal}, {"HvxResult_GetParamsCount", Infallible::Fatal},
    };
    for (const auto& entry : kInfallible) {
        if (ep == entry.entry_point) {
            return entry.kind;
        }
    }
    // The table is searched first; a name it lacks is judged by its prefix alone, so
    // HvxSrv_GetVmConfig gives No.
    return ep.starts_with("HvxDbg_") ? Infallible::Debug : Infallible::No;
}

bool may_fail(std::string_view ep) {
    return infallible(ep) == Infallible::No;
}

unsigned fail_each_sdk_call(SimControl& sim, const std::function<void(const SdkCall*)>& scenario,
                            const FailEachOptions& options) {
    sim.run("clear");
    const unsigned baseline = sim.settled_handles();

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
        // Counted per entry point, as the nth of the fail command is: calls A, B, A get ordinals
        // 1, 1, 2 and indexes 1, 2, 3.
        call.ordinal = ++seen[call.entry_point];
        call.index = static_cast<unsigned>(i + 1);
        call.line = recorded[i];
        call.code = options.code;
        // Never is tested before options.fail, so no filter can select such a call; an empty
        // filter selects none.
        if (infallible(call.entry_point) != Infallible::Never && options.fail &&
            options.fail(call)) {
            calls.push_back(std::move(call));
        }
    }

    unsigned runs = 0;
    for (const SdkCall& call : calls) {
        // A fatal assertion only returns from the function it stands in, so the loop has to look
        // for it before starting another run.
        if (::testing::Test::HasFatalFailure()) {
            break;
        }
        SCOPED_TRACE(call.describe());
        sim.run("clear");
        sim.run("journal clear");
        sim.run("fail " + call.entry_point + " " + std::to_string(call.code) + " nth " +
                std::to_string(call.ordinal));
        scenario(&call);
        sim.idle();
        // The fault stays armed until the library is idle, so that work the scenario left running
        // can still meet it.
        sim.run("clear");
        EXPECT_EQ(sim.live_handles(), baseline) << "handles leaked";
        ++runs;
        ++g_runs;
    }
    if (!::testing::Test::HasFatalFailure()) {
        SCOPED_TRACE("the run without faults after the failing ones");
        sim.run("journal clear");
        scenario(nullptr);
        sim.idle();
        EXPECT_EQ(sim.live_handles(), baseline) << "handles leaked";
    }
    sim.run("clear");
    return runs;
}

unsigned fail_each_runs() {
    return g_runs;
}

}  // namespace korb_test
