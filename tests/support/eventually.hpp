// Waiting for a condition that nothing announces (a count in another thread):
//
//     EXPECT_TRUE(korb_test::eventually([&] { return registry.size() == 1; }));
//
// Prefer a barrier (SimControl::idle) or an event where there is one.
#pragma once

#include <chrono>
#include <thread>

namespace korb_test {

// Waits until `pred` holds, checking it every millisecond; false when `limit` passed first.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace korb_test
