#include "agent/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/runtime/channel.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/select.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/runtime/test_support.hpp"
#include "tests/support/block_on.hpp"

namespace korb_agent::runtime {
namespace {

using korb_test::block_on;

// Everything one receiver reads, in order: values as themselves, a lag as -missed, the end
// as 0 (values in these tests are positive).
asio::awaitable<std::vector<long>> read_all(BroadcastReceiver<int>& rx) {
    std::vector<long> got;
    for (;;) {
        auto r = co_await rx.recv();
        if (r) {
            got.push_back(*r);
        } else if (r.error().is_lagged()) {
            got.push_back(-static_cast<long>(r.error().missed()));
        } else {
            got.push_back(0);
            co_return got;
        }
    }
}

struct LagCase {
    const char* name;
    std::size_t capacity;
    int sent;
    std::vector<long> expected;
};

TEST(Broadcast, SlowReceiverLearnsHowManyItMissedAndGoesOnFromTheOldest) {
    const LagCase cases[] = {
        {"within capacity", 4, 4, {1, 2, 3, 4, 0}},
        {"one over", 4, 5, {-1, 2, 3, 4, 5, 0}},
        {"far behind", 4, 11, {-7, 8, 9, 10, 11, 0}},
        {"capacity rounds up to a power of two", 3, 5, {-1, 2, 3, 4, 5, 0}},
        {"nothing sent", 4, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = broadcast<int>(c.capacity);
        for (int i = 1; i <= c.sent; ++i) {
            ASSERT_TRUE(tx.send(i));
        }
        { auto gone = std::move(tx); }
        EXPECT_EQ(block_on(read_all(rx)), c.expected);
    }
}

// Polling many at once: up to `max` values in order, the same lag and end as one by one, and
// nothing taken (the waker registered) when nothing is ready.
TEST(Broadcast, PollManyTakesUpToMaxInOrderAndReportsLagAndEndLikeRecv) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int sent;
        std::size_t max;
        std::vector<long> expected;  // each poll: its values, a lag as -missed, the end as 0
    };
    const Case cases[] = {
        {"all at once", 8, 5, 8, {1, 2, 3, 4, 5, 0}},
        {"in rounds of two", 8, 5, 2, {1, 2, 3, 4, 5, 0}},
        {"one by one", 4, 3, 1, {1, 2, 3, 0}},
        {"lagged first, then the oldest retained", 4, 11, 3, {-7, 8, 9, 10, 11, 0}},
        {"nothing sent", 4, 0, 4, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = broadcast<int>(c.capacity);
        for (int i = 1; i <= c.sent; ++i) {
            ASSERT_TRUE(tx.send(i));
        }
        { auto gone = std::move(tx); }
        std::vector<long> got;
        for (int polls = 0; polls < 100; ++polls) {
            std::vector<int> out;
            auto r = rx.poll_many(nullptr, c.max, out);
            ASSERT_TRUE(r);
            if (*r) {
                ASSERT_GT(**r, 0u);
                ASSERT_LE(**r, c.max);
                ASSERT_EQ(out.size(), **r);
                got.insert(got.end(), out.begin(), out.end());
            } else if (r->error().is_lagged()) {
                ASSERT_TRUE(out.empty());
                got.push_back(-static_cast<long>(r->error().missed()));
            } else {
                got.push_back(0);
                break;
            }
        }
        EXPECT_EQ(got, c.expected);
    }

    // Nothing ready: nothing taken, and the next send wakes the waker left.
    auto [tx, rx] = broadcast<std::shared_ptr<int>>(4);
    auto other = tx.subscribe();
    auto waker = Waker::create();
    std::vector<std::shared_ptr<int>> out;
    EXPECT_FALSE(rx.poll_many(waker, 4, out));
    EXPECT_TRUE(out.empty());
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    ASSERT_TRUE(tx.send(std::move(value)));
    block_on(waker->wait());  // woken: returns at once
    ASSERT_EQ(**rx.poll_many(waker, 4, out), 1u);
    // Read by one of two receivers: still held for the other.
    out.clear();
    EXPECT_FALSE(watch.expired());
    ASSERT_EQ(**other.poll_many(nullptr, 4, out), 1u);
    out.clear();
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ErrorTexts) {
    EXPECT_EQ(BroadcastRecvError::lagged(17).message(), "channel lagged by 17");
    EXPECT_EQ(BroadcastRecvError::closed().message(), "channel closed");
    auto [tx, rx] = broadcast<int>(1000);
    { auto gone = std::move(rx); }
    auto r = tx.send(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 1);  // nobody listens: not kept, handed back
    EXPECT_EQ(r.error().message(), "channel closed");
}

TEST(Broadcast, SubscriberSeesOnlyWhatIsSentAfterSubscribing) {
    auto [tx, first] = broadcast<int>(8);
    ASSERT_EQ(*tx.send(1), 1u);
    auto second = tx.subscribe();
    ASSERT_EQ(*tx.send(2), 2u);
    { auto gone = std::move(tx); }
    EXPECT_EQ(block_on(read_all(first)), (std::vector<long>{1, 2, 0}));
    EXPECT_EQ(block_on(read_all(second)), (std::vector<long>{2, 0}));
}

// A value is released once every receiver has read it, or when the receivers that have not
// read it go away.
TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverIsDone) {
    auto [tx, a] = broadcast<std::shared_ptr<int>>(4);
    auto b = tx.subscribe();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    ASSERT_TRUE(tx.send(std::move(value)));
    ASSERT_TRUE(block_on(a.recv()));
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(block_on(b.recv()));
    EXPECT_TRUE(watch.expired());

    auto unread = std::make_shared<int>(2);
    watch = unread;
    ASSERT_TRUE(tx.send(std::move(unread)));
    { auto gone = std::move(a); }
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(b); }
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ConcurrentProducersReachEveryReceiver) {
    Runtime rt;
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    constexpr int receivers = 3;
    auto [tx, rx] = broadcast<int>(producers * per_producer);  // large enough never to lag
    std::vector<JoinHandle<std::vector<long>>> readers;
    std::vector<BroadcastReceiver<int>> rxs;
    for (int r = 0; r < receivers; ++r) {
        readers.push_back(
            spawn("reader", [](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<long>> {
                co_return co_await read_all(rx);
            }(tx.subscribe())));
    }
    { auto unused = std::move(rx); }
    std::vector<JoinHandle<void>> writers;
    for (int p = 0; p < producers; ++p) {
        writers.push_back(
            spawn("writer", [](BroadcastSender<int> tx, int p) -> asio::awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    (void)tx.send(p * per_producer + i + 1);
                    if (i % 64 == 0) {
                        co_await testing::sleep_for(std::chrono::microseconds(10));
                    }
                }
            }(tx, p)));
    }
    { auto gone = std::move(tx); }
    for (auto& w : writers) {
        ASSERT_TRUE(block_on(w.join()));
    }
    for (auto& r : readers) {
        auto got = block_on(r.join());
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), producers * per_producer + 1u);
        EXPECT_EQ(got->back(), 0);
        std::vector<int> next(producers, 0);
        for (std::size_t i = 0; i + 1 < got->size(); ++i) {
            const long v = (*got)[i] - 1;
            ASSERT_GE(v, 0);
            const int p = static_cast<int>(v / per_producer);
            EXPECT_EQ(v % per_producer, next[p]++);  // each producer's order is kept
        }
    }
}

// Receivers that wait for each value in a new `select` beside a channel of their own, which
// is fed now and then: the broadcast branch is left waiting when the channel wins and is woken
// by a send when it wins itself. Every receiver still gets every value, in order.
TEST(Broadcast, ReceiversWaitingInSelectBesideAnotherSourceGetEveryValue) {
    Runtime rt;
    constexpr int sent = 20000;
    constexpr int receivers = 3;
    auto [tx, rx] = broadcast<int>(sent);  // large enough never to lag
    std::vector<Sender<int>> pokes;
    std::vector<JoinHandle<std::vector<long>>> readers;
    for (int r = 0; r < receivers; ++r) {
        auto [poke_tx, poke_rx] = channel<int>(sent);
        pokes.push_back(std::move(poke_tx));
        readers.push_back(spawn("reader",
                                [](BroadcastReceiver<int> rx,
                                   Receiver<int> poked) -> asio::awaitable<std::vector<long>> {
                                    std::vector<long> got;
                                    for (;;) {
                                        auto next = co_await select(poked, rx);
                                        if (next.index() == 1) {
                                            auto& r = std::get<1>(next);
                                            got.push_back(r ? *r : 0);
                                            if (!r) {
                                                co_return got;
                                            }
                                        }
                                    }
                                }(tx.subscribe(), std::move(poke_rx))));
    }
    { auto unused = std::move(rx); }
    auto writer =
        spawn("writer",
              [](BroadcastSender<int> tx, std::vector<Sender<int>> pokes) -> asio::awaitable<void> {
                  for (int i = 1; i <= sent; ++i) {
                      (void)tx.send(i);
                      if (i % 3 == 0) {
                          (void)pokes[static_cast<std::size_t>(i) % pokes.size()].try_send(i);
                      }
                      if (i % 64 == 0) {
                          co_await testing::sleep_for(std::chrono::microseconds(10));
                      }
                  }
              }(std::move(tx), std::move(pokes)));
    ASSERT_TRUE(block_on(writer.join()));
    std::vector<long> expected;
    for (int i = 1; i <= sent; ++i) {
        expected.push_back(i);
    }
    expected.push_back(0);
    for (auto& r : readers) {
        auto got = block_on(r.join());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
    }
}

}  // namespace
}  // namespace korb_agent::runtime
