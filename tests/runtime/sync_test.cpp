// Units: agent/runtime/cancellation.hpp, oneshot.hpp, poison_mutex.hpp.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/poison_mutex.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/runtime/test_support.hpp"
#include "tests/support/block_on.hpp"

namespace korb_agent::runtime {
namespace {

using korb_test::block_on;

// Eight tasks wait on copies of one token. Some may be suspended and others not yet started when
// the cancel comes, and both must complete.
TEST(CancellationToken, CancelFromAForeignThreadWakesEveryWaiterAndEveryClone) {
    Runtime rt;
    CancellationToken token;
    std::vector<JoinHandle<bool>> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.push_back(spawn("waiter", [](CancellationToken t) -> asio::awaitable<bool> {
            co_await t.cancelled();
            co_return t.is_cancelled();
        }(token)));
    }
    EXPECT_FALSE(token.is_cancelled());
    // The copy shares its state with the token the waiters hold. Joining the thread at once means
    // that the cancel has happened before the first waiter is joined.
    std::thread([clone = token] {
        clone.cancel();
        clone.cancel();  // idempotent
    }).join();
    for (auto& w : waiters) {
        auto r = block_on(w.join());
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
    }
    block_on(token.cancelled());  // already cancelled: completes at once
    // Equality is about identity, so a token made separately differs from this one.
    EXPECT_NE(token, CancellationToken());
}

TEST(Oneshot, DeliversOnceAndReportsADroppedEnd) {
    Runtime rt;
    {
        // A move-only payload shows that the value is moved through and not copied.
        auto [tx, rx] = oneshot<std::unique_ptr<int>>();
        // send() consumes the sender, so the lambda must be mutable for its captured sender to be
        // moved from.
        std::thread([tx = std::move(tx)]() mutable {
            ASSERT_TRUE(std::move(tx).send(std::make_unique<int>(3)));
        }).join();
        // The value was sent before anyone waited, so it has to be kept until this call.
        auto v = block_on(rx.recv());
        ASSERT_TRUE(v && *v);
        EXPECT_EQ(**v, 3);
        EXPECT_EQ(block_on(rx.recv()), std::nullopt);  // received once only
    }
    {
        auto [tx, rx] = oneshot<int>();
        auto waiting = spawn("reply waiter", [](OneshotReceiver<int> rx) -> asio::awaitable<bool> {
            co_return !(co_await rx.recv()).has_value();
        }(std::move(rx)));
        // Gives the waiter time to suspend, so that dropping the sender has to wake it.
        block_on(testing::sleep_for(std::chrono::milliseconds(10)));
        { auto gone = std::move(tx); }  // dropped unanswered
        auto r = block_on(waiting.join());
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
    }
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_FALSE(tx.is_closed());
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        // With the receiver gone, the send fails and hands the value back in the error, so the
        // caller does not lose it.
        auto r = std::move(tx).send(5);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().value, 5);
    }
}

struct Store {
    int ves = 0;
};

// The lock becomes poisoned when an exception leaves the scope of a guard from lock(), and from
// then on both lock() and read() are fatal. Each case runs against a fresh mutex.
TEST(PoisonMutex, HolderThatFailsPoisonsTheLock) {
    struct Case {
        const char* name;
        std::function<void(PoisonMutex<Store>&)> hold;
        bool poisoned;
    };
    const Case cases[] = {
        {"returns normally", [](PoisonMutex<Store>& m) { m.lock()->ves = 1; }, false},
        {"throws while holding",
         [](PoisonMutex<Store>& m) {
             // The guard is still alive when the exception is thrown, so unwinding destroys it and
             // marks the value as possibly half changed.
             auto guard = m.lock();
             guard->ves = 2;
             throw std::runtime_error("half-applied update");
         },
         true},
        {"throws after releasing",
         [](PoisonMutex<Store>& m) {
             { m.lock()->ves = 3; }
             throw std::runtime_error("later");
         },
         false},
        {"locks and releases during another unwinding",
         [](PoisonMutex<Store>& m) {
             // Takes and releases the lock while an unrelated exception is in flight.
             // std::uncaught_exceptions() is 1 both at the lock and at the release here, whereas
             // in the case that throws while holding it goes from 0 to 1. So an exception in
             // flight at release is not enough to poison; it must have started under the guard.
             struct LocksInDestructor {
                 PoisonMutex<Store>& m;
                 ~LocksInDestructor() { m.lock()->ves = 4; }
             };
             LocksInDestructor d{m};
             throw std::runtime_error("unrelated");
         },
         false},
        {"throws while reading",
         [](PoisonMutex<Store>& m) {
             { m.lock()->ves = 5; }
             auto reader = m.read();
             throw std::runtime_error("a reader changes nothing");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoisonMutex<Store> m;
        try {
            // Most cases throw on purpose; only the state left in the mutex matters.
            c.hold(m);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(m.is_poisoned(), c.poisoned);
        if (c.poisoned) {
            ::testing::internal::CaptureStderr();
            EXPECT_THROW(m.lock(), FatalError);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("lock poisoned"), std::string::npos) << err;
            // The report must name this file, that is, the caller of lock() and not the mutex's
            // own header.
            EXPECT_NE(err.find("tests/runtime/sync_test.cpp"), std::string::npos) << err;
            ::testing::internal::CaptureStderr();
            EXPECT_THROW(m.read(), FatalError);
            (void)::testing::internal::GetCapturedStderr();
        } else {
            // The lock can be taken again, and the values 1, 3, 4 and 5 written by these cases
            // show that the change was kept.
            EXPECT_GT(m.lock()->ves, 0);
        }
    }
}

// What a reader keeps beside the value is valid while `changes()` stays: every `lock()` counts,
// whether or not its holder changed anything, and no `read()` does.
TEST(PoisonMutex, CountsEveryLockAsAChange) {
    PoisonMutex<Store> m;
    // Only differences from this count are compared, so the test does not depend on the starting
    // value.
    const auto start = m.read().changes();
    { auto reader = m.read(); }
    EXPECT_EQ(m.read().changes(), start);
    { auto guard = m.lock(); }
    // The guard above was taken and released without touching the value, and still counts as one
    // change.
    EXPECT_EQ(m.read().changes(), start + 1);
    m.lock()->ves = 1;
    EXPECT_EQ(m.read().changes(), start + 2);
    EXPECT_EQ(m.read()->ves, 1);
}

TEST(PoisonMutex, ExcludesConcurrentHolders) {
    PoisonMutex<Store> m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads add 10000 each, so the total must be 40000.
        threads.emplace_back([&m] {
            for (int i = 0; i < 10000; ++i) {
                auto guard = m.lock();
                // The read and the write are separate steps on a plain int, so two holders at once
                // would lose updates and leave the total short.
                guard->ves = guard->ves + 1;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(m.lock()->ves, 40000);
}

}  // namespace
}  // namespace korb_agent::runtime
