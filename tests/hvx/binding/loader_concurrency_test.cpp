// Units: agent/hvx/binding/loader.hpp (the table's first use) and agent/hvx/untyped_handle.hpp
// (copies across threads).
// The table's first use and handle ownership across threads (also run under ThreadSanitizer).
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/untyped_handle.hpp"

namespace {

using namespace korb_agent::hvx;
using namespace korb_agent::hvx::binding;

std::uint32_t live_handles() {
    std::uint32_t n = 0;
    EXPECT_EQ(HVX_SDK->HvxDbg_GetHandlesNum(&n, 0), 0);
    return n;
}

// Must run first: it makes the process's first use of the table.
TEST(HvxConcurrency, ManyThreadsLoadingAtOnceBuildOneTable) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<int> loaded(kThreads, 0);
    std::vector<const void*> tables(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            loaded[i] = binding::load_hvx_sdk_from_file_for_testing(KORB_SIM_SDK_PATH) ? 1 : 0;
            tables[i] = &*HVX_SDK;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int winners = 0;
    for (int l : loaded) {
        winners += l;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(std::set<const void*>(tables.begin(), tables.end()).size(), 1u);
    ASSERT_EQ(HVX_SDK->HvxApi_Init(HVX_API_VERSION_CURRENT), 0);
}

TEST(HvxConcurrency, CopiesMadeAndDroppedOnManyThreads) {
    const std::uint32_t baseline = live_handles();
    {
        HvxHandle raw = nullptr;
        ASSERT_EQ(HVX_SDK->HvxSrv_Create(&raw), 0);
        const UntypedHandle server(raw);
        constexpr int kThreads = 4;
        constexpr int kRounds = 2000;
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kRounds; ++i) {
                    UntypedHandle a = server;
                    UntypedHandle b = std::move(a);
                    UntypedHandle c = b;
                    // `c` and `b` are released here, on this thread, in either order.
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(live_handles(), baseline + 1);
    }
    EXPECT_EQ(live_handles(), baseline);
}

}  // namespace
