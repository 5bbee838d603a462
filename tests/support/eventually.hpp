// Waiting for a condition that nothing announces (a count in another thread):
//
//     EXPECT_TRUE(korb_test::eventually([&] { return registry.size() == 1; }));
//
// Prefer a barrier (SimControl::idle) or an event where there is one.
//
// Waiting for a load to come to its end at the machine's pace (thousands of streams answered or
// reset, connections accepted, lines logged): a slow or busy machine may need minutes in all,
// while a hang shows as nothing moving any more. `while_progressing` waits as long as the load's
// mark (what shows it moving: streams ended, bytes received, a tuple of such counts) changes, and
// fails once it has stayed the same for the stall given:
//
//     EXPECT_TRUE(korb_test::while_progressing([&] { return ended() == total; },
//                                              [&] { return ended(); }, 60s));
#pragma once

#include <chrono>
#include <thread>
#include <utility>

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

// Calls `step()` (a pump of a client, a short wait) until `done()` holds; false once `mark()` has
// returned the same value for `stall`: nothing has progressed for that long.
template <class Done, class Mark, class Step>
bool while_progressing(Done done, Mark mark, std::chrono::milliseconds stall, Step step) {
    auto last = mark();
    auto moved = std::chrono::steady_clock::now();
    while (!done()) {
        step();
        auto now_mark = mark();
        const auto now = std::chrono::steady_clock::now();
        if (now_mark != last) {
            last = std::move(now_mark);
            moved = now;
        } else if (now - moved >= stall) {
            return done();
        }
    }
    return true;
}

// The same, checking every millisecond.
template <class Done, class Mark>
bool while_progressing(Done done, Mark mark, std::chrono::milliseconds stall) {
    return while_progressing(done, mark, stall,
                             [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

}  // namespace korb_test
