/*
 * Checks the three ways in which work tied to a CancellationToken can end: its value comes first,
 * the token is cancelled first, or the work itself fails. Each test creates its own Runtime and
 * token, then drives coroutines from the test's thread with block_on or hands them to spawn and
 * joins them. The length of the sleeps decides which side wins, and an empty or false result
 * stands for cancelled work.
 */
#include "agent/runtime/until_cancelled.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/runtime.hpp"
#include "tests/runtime/test_support.hpp"
#include "tests/support/block_on.hpp"

namespace korb_agent::runtime {
namespace {

using namespace std::chrono_literals;
using korb_test::block_on;

asio::awaitable<int> answer_after(std::chrono::steady_clock::duration d) {
    co_await testing::sleep_for(d);
    co_return 42;
}

TEST(UntilCancelled, WorkThatFinishesFirstYieldsItsValue) {
    Runtime rt;
    CancellationToken token;
    EXPECT_EQ(block_on(until_cancelled(token, answer_after(1ms))), std::optional<int>(42));
    // The first wait is over by now, so this cancel only prepares the token for the second half.
    token.cancel();
    // Already cancelled: the work is not even started.
    std::atomic<bool> started{false};
    auto skipped =
        block_on(until_cancelled(token, [](std::atomic<bool>& s) -> asio::awaitable<void> {
            s = true;
            co_return;
        }(started)));
    EXPECT_FALSE(skipped);
    EXPECT_FALSE(started.load());
}

// Cancelled while the work waits: the wait returns at once, and the work is gone by then
// (its frame destroyed, nothing after its wait ran).
TEST(UntilCancelled, CancellationDropsTheWorkWhereItWaits) {
    Runtime rt;
    CancellationToken token;
    auto ran_past_wait = std::make_shared<std::atomic<bool>>(false);
    auto [done_tx, done_rx] = oneshot<int>();
    // The closure is gone after this statement while its coroutine may still run. It therefore
    // captures nothing and takes what it needs as parameters, which the coroutine frame holds.
    auto waiter = spawn("notifications",
                        [](CancellationToken token, std::shared_ptr<std::atomic<bool>> ran,
                           OneshotSender<int> done) -> asio::awaitable<bool> {
                            auto r = co_await until_cancelled(
                                token,
                                [](std::shared_ptr<std::atomic<bool>> ran,
                                   OneshotSender<int> done) -> asio::awaitable<void> {
                                    co_await testing::sleep_for(1h);
                                    *ran = true;
                                    (void)std::move(done).send(1);
                                }(ran, std::move(done)));
                            co_return r;
                        }(token, ran_past_wait, std::move(done_tx)));
    // Lets the spawned coroutine reach its hour-long wait, so that the cancel meets suspended work
    // and not work that is yet to begin.
    block_on(testing::sleep_for(10ms));
    token.cancel();
    auto r = block_on(waiter.join());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(block_on(done_rx.recv()), std::nullopt);  // the work's frame is destroyed
    EXPECT_FALSE(ran_past_wait->load());
}

TEST(UntilCancelled, FailureOfTheWorkEndsTheCaller) {
    Runtime rt;
    CancellationToken token;
    ::testing::internal::CaptureStderr();
    // This token is not cancelled, so the failure raised by fatal is what ends the outer
    // coroutine; it comes out of join as the error.
    auto caller = spawn("caller", [](CancellationToken token) -> asio::awaitable<void> {
        (void)co_await until_cancelled(token, []() -> asio::awaitable<int> {
            co_await testing::sleep_for(1ms);
            fatal("event processor must be registered");
        }());
    }(token));
    auto r = block_on(caller.join());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "event processor must be registered");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // reported once
}

}  // namespace
}  // namespace korb_agent::runtime
