/*
 * Runs select and select_biased over channels, one-shots, broadcasts, tokens, join handles and
 * timers, and checks which branch wins and what becomes of the others. The result is a variant
 * whose index is the position of the winning argument, so the tests read the index first and the
 * value after it. Most of them drive a small coroutine from the test thread through block_on while
 * a Runtime is alive. The last test adds producers on several threads and an aborted consumer,
 * then counts what arrived.
 */
#include "agent/runtime/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/runtime/test_support.hpp"
#include "tests/support/block_on.hpp"

namespace korb_agent::runtime {
namespace {

using namespace std::chrono_literals;
using korb_test::block_on;

// When two branches are ready, the one not taken keeps its value; over many rounds both
// branches get taken (random start), while select_biased always takes the first.
TEST(Select, LosingBranchKeepsItsValueAndTheStartIsRandom) {
    Runtime rt;
    auto [tx_a, rx_a] = channel<int>(1);
    auto [tx_b, rx_b] = unbounded_channel<int>();
    int wins[2] = {0, 0};
    int biased_wins[2] = {0, 0};
    // Even rounds use select and odd rounds select_biased, 100 of each. Round 3, for example, puts
    // 3 in a and -3 in b, so the sign of a value tells which channel it came from.
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(tx_a.try_send(round));
        ASSERT_TRUE(tx_b.send(-round));
        const bool biased = round % 2 == 1;
        auto r =
            block_on([](Receiver<int>& a, Receiver<int>& b, bool biased)
                         -> asio::awaitable<std::variant<std::optional<int>, std::optional<int>>> {
                if (biased) {
                    co_return co_await select_biased(a, b);
                }
                co_return co_await select(a, b);
            }(rx_a, rx_b, biased));
        (biased ? biased_wins : wins)[r.index()]++;
        // Taking the loser's value proves that it survived, and it also empties both channels.
        // Without that the next try_send into the one-slot channel would find it full.
        if (r.index() == 0) {
            EXPECT_EQ(std::get<0>(r), round);
            EXPECT_EQ(*rx_b.try_recv(), -round);
        } else {
            EXPECT_EQ(std::get<1>(r), -round);
            EXPECT_EQ(*rx_a.try_recv(), round);
        }
    }
    // A fair start gives each side about 50 of the 100 unbiased rounds, so a bound of 10 tolerates
    // chance but still catches a fixed start.
    EXPECT_GT(wins[0], 10);
    EXPECT_GT(wins[1], 10);
    EXPECT_EQ(biased_wins[0], 100);
}

TEST(Select, EachKindOfBranchCompletesWithItsResult) {
    Runtime rt;
    // Deadline, then the token once cancelled.
    CancellationToken token;
    // The token is argument 0 and the timer argument 1. The token is not cancelled yet, so the
    // timer wins here; after cancel() the same call must return 0 long before its hour is up.
    auto r1 = block_on([](CancellationToken& t) -> asio::awaitable<std::size_t> {
        co_return (co_await select(t, after(10ms))).index();
    }(token));
    EXPECT_EQ(r1, 1u);
    token.cancel();
    auto r2 = block_on([](CancellationToken& t) -> asio::awaitable<std::size_t> {
        co_return (co_await select(t, after(1h))).index();
    }(token));
    EXPECT_EQ(r2, 0u);

    // A one-shot that times out keeps the value sent afterwards; a dropped sender ends it.
    auto [otx, orx] = oneshot<std::string>();
    // The receiver is passed by reference, so losing to the timer leaves it usable for the recv()
    // below.
    auto r3 = block_on([](OneshotReceiver<std::string>& rx) -> asio::awaitable<std::size_t> {
        co_return (co_await select(rx, after(10ms))).index();
    }(orx));
    EXPECT_EQ(r3, 1u);
    ASSERT_TRUE(std::move(otx).send("late"));
    EXPECT_EQ(block_on(orx.recv()), std::optional<std::string>("late"));
    auto [dropped_tx, dropped_rx] = oneshot<int>();
    { auto gone = std::move(dropped_tx); }
    // With the sender gone, the branch completes with an empty optional instead of waiting for the
    // hour.
    auto r4 = block_on([](OneshotReceiver<int>& rx) -> asio::awaitable<std::optional<int>> {
        auto r = co_await select(rx, after(1h));
        co_return std::get<0>(r);
    }(dropped_rx));
    EXPECT_EQ(r4, std::nullopt);

    // A closed channel, a broadcast and a join handle.
    auto [ctx, crx] = channel<int>(1);
    { auto gone = std::move(ctx); }
    auto [btx, brx] = broadcast<int>(4);
    ASSERT_TRUE(btx.send(3));
    auto job = spawn("job", []() -> asio::awaitable<int> { co_return 4; }());
    auto r5 = block_on([](Receiver<int>& c, BroadcastReceiver<int>& b,
                          JoinHandle<int>& j) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        // The broadcast already holds 3 and comes first, so it wins even if the job has finished
        // too.
        auto from_broadcast = co_await select_biased(b, j);
        got.push_back(from_broadcast.index() == 0 ? *std::get<0>(from_broadcast) : -1);
        auto from_join = co_await select_biased(j, after(1h));
        got.push_back(from_join.index() == 0 ? *std::get<0>(from_join) : -1);
        auto from_closed = co_await select(c, after(1h));
        // An ended channel counts as ready and yields an empty optional, which is recorded as 0.
        // Each step records -1 if the wrong branch won, so the expected list is 3, 4, 0.
        got.push_back(from_closed.index() == 0 && !std::get<0>(from_closed) ? 0 : -1);
        co_return got;
    }(crx, brx, job));
    EXPECT_EQ(r5, (std::vector<int>{3, 4, 0}));
}

// Producers on tasks and on a foreign thread feed two channels while consumers select over
// them with a short deadline, and the first consumer is aborted halfway: every message is
// received exactly once.
TEST(Select, NoMessageIsLostUnderContentionAndCancellation) {
    Runtime rt;
    constexpr int per_source = 4000;
    // Two slots for 4000 messages make the producers wait in send() again and again, while the
    // unbounded channel lets its thread run ahead.
    auto [tx_a, rx_a] = channel<int>(2);
    auto [tx_b, rx_b] = unbounded_channel<int>();
    // One counter per message value: 0 to 3999 travel through a, 4000 to 7999 through b.
    std::vector<std::atomic<int>> seen(2 * per_source);

    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < 2; ++p) {
        // The first producer sends 0 to 1999, the second 2000 to 3999. Each owns a copy of the
        // sender, so once the original is dropped, a ends when both producers are done.
        producers.push_back(
            spawn("producer", [](Sender<int> tx, int first, int count) -> asio::awaitable<void> {
                for (int i = first; i < first + count; ++i) {
                    (void)co_await tx.send(i);
                }
            }(tx_a, p * per_source / 2, per_source / 2)));
    }
    { auto gone = std::move(tx_a); }
    // The thread owns the only sender of b, so b ends when the thread does.
    std::thread foreign([tx = std::move(tx_b)] {
        for (int i = per_source; i < 2 * per_source; ++i) {
            (void)tx.send(i);
            if (i % 256 == 0) {
                std::this_thread::sleep_for(50us);
            }
        }
    });

    auto consume = [](Receiver<int>& a, Receiver<int>& b,
                      std::vector<std::atomic<int>>& seen) -> asio::awaitable<void> {
        bool a_open = true;
        bool b_open = true;
        while (a_open || b_open) {
            // The tiny deadline makes the timer win often, so pending receives are given up over
            // and over while messages arrive. Index 2 needs no handling; the loop just selects
            // again.
            auto r = co_await select(a, b, after(20us));
            if (r.index() == 0) {
                if (auto& v = std::get<0>(r)) {
                    seen[*v]++;
                } else {
                    a_open = false;
                }
            } else if (r.index() == 1) {
                if (auto& v = std::get<1>(r)) {
                    seen[*v]++;
                } else {
                    b_open = false;
                }
            }
            if (!a_open || !b_open) {
                // One side has ended and stays ready: drain the other without spinning.
                auto& other = a_open ? a : b;
                // The drain runs until this side ends as well, so both channels are finished when
                // the coroutine returns.
                while (auto v = co_await other.recv()) {
                    seen[*v]++;
                }
                co_return;
            }
        }
    };
    // The receivers and counters are passed by reference, so they must outlive both consumers.
    auto first = spawn("first consumer", consume(rx_a, rx_b, seen));
    block_on(testing::sleep_for(5ms));
    first.abort();
    // Waits until the first consumer is really gone, so that the two never receive from the same
    // channels at once.
    auto aborted = block_on(first.join());
    auto second = spawn("second consumer", consume(rx_a, rx_b, seen));
    foreign.join();
    // The second consumer returns only after both channels have ended, so from here on the
    // counters are final.
    ASSERT_TRUE(block_on(second.join()));
    for (auto& p : producers) {
        ASSERT_TRUE(block_on(p.join()));
    }
    int missing = 0;
    int duplicated = 0;
    for (auto& s : seen) {
        missing += s.load() == 0;
        duplicated += s.load() > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicated, 0);
    // On a fast machine the first consumer may have received everything before the abort, so a
    // normal end is accepted as well.
    EXPECT_TRUE(aborted || aborted.error().is_cancelled());
}

}  // namespace
}  // namespace korb_agent::runtime
