/*
 * Exercises the bounded and unbounded channels from both ends: what a send or receive returns when
 * the channel is full, empty or closed, and who holds the value afterwards. Senders can be copied
 * and the channel ends for the receiver once the last copy is gone, so the tests drop senders by
 * moving them into a scope that closes at once; dropping the receiver the same way makes sends
 * fail. Tests that use only non-waiting calls create no `Runtime`; those that await or spawn
 * create one first. The later tests race tasks and plain threads against the receiver to check
 * order, loss and wake-ups.
 */
#include "agent/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/runtime/test_support.hpp"
#include "tests/support/block_on.hpp"

namespace korb_agent::runtime {
namespace {

using korb_test::block_on;

TEST(Channel, DrainsBufferedValuesBeforeReportingTheEnd) {
    Runtime rt;
    auto [tx, rx] = channel<int>(8);
    auto tx2 = tx;  // the end comes only with the last sender
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    ASSERT_TRUE(tx.try_send(3));
    { auto gone = std::move(tx); }
    auto received =
        block_on([](Receiver<int>& rx, Sender<int>& tx2) -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            // Read while `tx2` still holds the channel open. The last sender then goes with 2 and
            // 3 still buffered, so the loop has to deliver both before it sees the end.
            got.push_back(*co_await rx.recv());
            { auto last = std::move(tx2); }
            while (auto v = co_await rx.recv()) {
                got.push_back(*v);
            }
            co_return got;
        }(rx, tx2));
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

// `std::unique_ptr` cannot be copied, so finding 3 and 4 in the errors shows that the very object
// passed in is handed back.
TEST(Channel, TrySendReportsFullAndClosedAndGivesTheValueBack) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(2);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
    auto full = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(*full.error().value, 3);
    EXPECT_EQ(rx.size(), 2u);

    { auto gone = std::move(rx); }
    auto closed = tx.try_send(std::make_unique<int>(4));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(*closed.error().value, 4);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, TrySendManyQueuesWhatFitsInOrderAndLeavesTheRest) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(3);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    EXPECT_EQ(tx.room(), 2u);
    std::deque<std::unique_ptr<int>> values;
    for (int i = 2; i <= 5; ++i) {
        values.push_back(std::make_unique<int>(i));
    }
    // Success means the receiver is still there, not that everything was queued: with 1 already in
    // a channel of three, only 2 and 3 fit and are taken off the front of the deque.
    ASSERT_TRUE(tx.try_send_many(values));
    ASSERT_EQ(values.size(), 2u);  // 4 and 5 wait for room
    EXPECT_EQ(*values.front(), 4);
    EXPECT_EQ(tx.room(), 0u);
    EXPECT_EQ(**rx.try_recv(), 1);
    // Receiving 1 freed a single slot, so this call moves 4 and leaves 5.
    ASSERT_TRUE(tx.try_send_many(values));
    EXPECT_EQ(values.size(), 1u);
    for (int expected = 2; expected <= 4; ++expected) {
        EXPECT_EQ(**rx.try_recv(), expected);
    }
    EXPECT_EQ(tx.room(), 3u);

    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.try_send_many(values));
    ASSERT_EQ(values.size(), 1u);  // nothing taken once the receiver is gone
    EXPECT_EQ(*values.front(), 5);
}

TEST(Channel, EmptyAndClosedAreDistinguishedByTryRecv) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(tx.try_send(7));
    rx.close();
    EXPECT_FALSE(tx.try_send(8));
    EXPECT_EQ(*rx.try_recv(), 7);  // closing keeps what is buffered
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
    Runtime rt;
    auto [tx, rx] = channel<int>(1);
    // The sender is a parameter, not a capture: parameters live in the coroutine frame, while
    // captures would live in the lambda object, which is destroyed at the end of this statement
    // with the task still running. Moving `tx` in also leaves the task with the only sender, so
    // the receive loop ends when the task does.
    auto producer = spawn("producer", [](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto r = co_await tx.send(i);
            if (!r) {
                fatal("receiver gone");
            }
        }
    }(std::move(tx)));
    auto received = block_on([](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await rx.recv()) {
            // The waiting producer may already have refilled the slot by now, so both 0 and 1 are
            // valid sizes; 2 would mean a send got past the capacity.
            EXPECT_LE(rx.size(), 1u);
            got.push_back(*v);
        }
        co_return got;
    }(rx));
    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(received[i], i);
    }
}

TEST(Channel, WaitingSenderFailsWithItsValueWhenTheReceiverGoes) {
    Runtime rt;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto blocked = spawn("blocked", [](Sender<int> tx) -> asio::awaitable<int> {
        auto r = co_await tx.send(2);
        // -1 stands for an unexpected success and cannot be confused with the returned value, 2.
        co_return r ? -1 : r.error().value;
    }(tx));
    // Gives the task time to reach its send, which has to wait because 1 fills the only slot.
    block_on(testing::sleep_for(std::chrono::milliseconds(20)));
    EXPECT_FALSE(blocked.is_finished());
    { auto gone = std::move(rx); }
    auto joined = block_on(blocked.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, 2);
}

TEST(Channel, DroppingTheReceiverReleasesBufferedValues) {
    auto value = std::make_shared<int>(5);
    std::weak_ptr<int> watch = value;
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    ASSERT_TRUE(tx.send(std::move(value)));
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
    auto back = tx.send(std::make_shared<int>(6));
    ASSERT_FALSE(back);
    EXPECT_EQ(*back.error().value, 6);  // the caller gets it back to release it
}

// A receive that is cancelled while a value arrives either returns the value or leaves it in
// the channel, never both and never neither.
TEST(Channel, CancelledReceiveNeverLosesAValue) {
    Runtime rt;
    constexpr int rounds = 300;
    int received = 0;
    int left = 0;
    for (int i = 0; i < rounds; ++i) {
        auto [tx, rx] = channel<int>(4);
        auto waiter = spawn("waiter", [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
            co_return co_await rx.recv();
        }(rx));
        // Even rounds give the waiter time to start waiting in `recv`; odd rounds abort it right
        // after the spawn, possibly before it has run at all.
        if (i % 2 == 0) {
            block_on(testing::sleep_for(std::chrono::microseconds(50)));
        }
        // Aborting before sending makes the cancellation and the value compete for the same
        // receive. Either may win, so both outcomes are checked below and the split between them
        // is left open.
        waiter.abort();
        ASSERT_TRUE(tx.try_send(i));
        auto joined = block_on(waiter.join());
        if (joined) {
            ASSERT_TRUE(joined->has_value());
            EXPECT_EQ(**joined, i);
            ++received;
            EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
        } else {
            EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
            EXPECT_EQ(*rx.try_recv(), i);
            ++left;
        }
    }
    EXPECT_EQ(received + left, rounds);
}

// Sends from plain threads that the runtime does not own wake the receiving task.
TEST(Channel, UnboundedSendsFromForeignThreadsArriveInOrderPerThread) {
    Runtime rt;
    constexpr int producers = 4;
    constexpr int per_producer = 20000;
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    auto consumer =
        spawn("consumer", [](Receiver<std::pair<int, int>> rx) -> asio::awaitable<bool> {
            std::vector<int> next(producers, 0);
            int total = 0;
            while (auto v = co_await rx.recv()) {
                auto [who, seq] = *v;
                // Only the order within one thread is fixed; values of different threads may
                // interleave freely, hence one counter per thread.
                if (seq != next[who]) {
                    co_return false;
                }
                ++next[who];
                ++total;
            }
            co_return total == producers* per_producer;
        }(std::move(rx)));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread owns a copy of the sender, so once the original is dropped the consumer sees
        // the end only after the last thread has let go of its copy.
        threads.emplace_back([p, tx = tx] {
            for (int i = 0; i < per_producer; ++i) {
                if (!tx.send({p, i})) {
                    std::abort();
                }
                if (i % 1000 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) {
        t.join();
    }
    auto ok = block_on(consumer.join());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
}

// Four producers share three slots, so sends regularly have to wait and be woken by the receiver.
TEST(Channel, ManyTaskProducersIntoASmallBoundedChannel) {
    Runtime rt;
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    auto [tx, rx] = channel<int>(3);
    std::vector<JoinHandle<void>> handles;
    for (int p = 0; p < producers; ++p) {
        handles.push_back(spawn("producer", [](Sender<int> tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < per_producer; ++i) {
                (void)co_await tx.send(p * per_producer + i);
            }
        }(tx, p)));
    }
    { auto gone = std::move(tx); }
    auto seen = block_on([](Receiver<int>& rx) -> asio::awaitable<std::vector<bool>> {
        // One flag per number sent: producer 2 at `i` = 7 sends 10007. A full count of 20000
        // therefore shows that no value was lost.
        std::vector<bool> seen(producers * per_producer, false);
        // Ends only when all four tasks have dropped their senders, so the count needs no join
        // first.
        while (auto v = co_await rx.recv()) {
            seen[*v] = true;
        }
        co_return seen;
    }(rx));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), producers * per_producer);
}

}  // namespace
}  // namespace korb_agent::runtime
