// Cost of the SDK access layer over the raw C call, against the simulated SDK:
//   - one number getter: raw function pointer, through the table, through the accessor family;
//   - one copy/drop pair of a handle: raw AddRef + Free, and UntypedHandle copy + destruction.
// Prints nanoseconds per operation (best of several rounds) and the wrapper's overhead.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/untyped_handle.hpp"

namespace {

using namespace korb_agent::hvx;
using namespace korb_agent::hvx::binding;

constexpr int kIterations = 1'000'000;
constexpr int kRounds = 7;

// Times kRounds batches of kIterations calls and keeps the fastest batch's average, since
// interference from the machine can only add time. The loop's own cost, and whatever the body does
// besides the measured call, stay in the figure.
template <class F>
double best_ns_per_op(F&& body) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kIterations; ++i) {
            body();
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        // The count is a double, so the division keeps fractions: a round of 2,500,000 ns over
        // 1,000,000 calls gives 2.5 ns.
        best = std::min(best, took.count() / kIterations);
    }
    return best;
}

// Needs the SDK to be loaded already, as it searches that library's handle. Fn must match the
// symbol's real C signature, because the cast checks nothing. A missing symbol ends the process,
// so callers can use the result without a null test.
template <class Fn>
Fn resolve(const char* name) {
    auto fn = reinterpret_cast<Fn>(::dlsym(HVX_SDK->library.handle, name));
    if (fn == nullptr) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(1);
    }
    return fn;
}

}  // namespace

int main() {
    if (auto r = binding::load_hvx_sdk_from_file_for_testing(KORB_SIM_SDK_PATH); !r) {
        std::fprintf(stderr, "cannot load the simulated SDK: %s\n", r.error().c_str());
        return 1;
    }
    if (HVX_SDK->HvxApi_Init(HVX_API_VERSION_CURRENT) != 0) {
        std::fprintf(stderr, "HvxApi_Init failed\n");
        return 1;
    }
    HvxHandle raw_server = nullptr;
    HvxHandle raw_vm = nullptr;
    // The || stops at the first failure, so the VM is only requested from a server that was
    // created.
    if (HVX_SDK->HvxSrv_Create(&raw_server) != 0 ||
        HVX_SDK->HvxSrv_CreateVm(raw_server, &raw_vm) != 0) {
        std::fprintf(stderr, "cannot create the objects\n");
        return 1;
    }
    {
        // These wrappers live in an inner block so that they are destroyed before HvxApi_Deinit
        // runs below.
        const UntypedHandle vm(raw_vm);
        const UntypedHandle server(raw_server);

        using GetRam = HvxResult (*)(HvxHandle, uint32_t*);
        using Ref = HvxResult (*)(HvxHandle);
        // Resolved once up front, which keeps the symbol lookup out of the timed loops.
        const GetRam raw_get_ram = resolve<GetRam>("HvxVmCfg_GetRamSize");
        const Ref raw_add_ref = resolve<Ref>("HvxHandle_AddRef");
        const Ref raw_free = resolve<Ref>("HvxHandle_Free");

        // Writes to a volatile can't be optimized away, so the values read in the getter loops
        // stay in use.
        volatile std::uint32_t sink = 0;
        const double raw = best_ns_per_op([&] {
            std::uint32_t v = 0;
            raw_get_ram(raw_vm, &v);
            sink = v;
        });
        const double table = best_ns_per_op([&] {
            std::uint32_t v = 0;
            HVX_SDK->HvxVmCfg_GetRamSize(raw_vm, &v);
            sink = v;
        });
        const double accessor = best_ns_per_op([&] {
            auto v = get_number<ep::HvxVmCfg_GetRamSize>(vm);
            sink = v ? *v : 0;
        });
        const double raw_pair = best_ns_per_op([&] {
            // AddRef comes first so that the Free only drops the reference just added and
            // raw_server stays valid for the next iteration.
            raw_add_ref(raw_server);
            raw_free(raw_server);
        });
        const double handle_pair = best_ns_per_op([&] {
            // The copy dies at the end of the lambda, so each call times one copy and one
            // destruction.
            UntypedHandle copy = server;
            sink = static_cast<std::uint32_t>(copy.value());
        });
        (void)sink;

        std::printf("SDK access layer, simulated SDK, %d calls per round, best of %d rounds\n",
                    kIterations, kRounds);
        std::printf("  getter  raw C call              %8.1f ns\n", raw);
        // The sign is always printed: 2.5 ns against a raw 2.0 ns shows (+0.5 ns), and noise can
        // make it negative.
        std::printf("  getter  through the table       %8.1f ns  (%+.1f ns)\n", table, table - raw);
        std::printf("  getter  get_number accessor     %8.1f ns  (%+.1f ns)\n", accessor,
                    accessor - raw);
        std::printf("  copy/drop  raw AddRef + Free    %8.1f ns\n", raw_pair);
        std::printf("  copy/drop  UntypedHandle        %8.1f ns  (%+.1f ns)\n", handle_pair,
                    handle_pair - raw_pair);
    }
    HVX_SDK->HvxApi_Deinit();
    return 0;
}
