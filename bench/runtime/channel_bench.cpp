// Throughput of the runtime's channels, beside a plain mutex-and-deque queue.
//
// Prints messages per second with 1 and 4 producers. Producers and the consumer are tasks on
// the 4-worker runtime (the unbounded channel also with producers on plain threads, as the
// SDK's callback threads would be); the baseline uses plain threads and a condition variable.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"

namespace rt = korb_agent::runtime;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Split evenly among the producers, 500,000 each for four, so runs with different producer counts
// move the same number of messages.
constexpr long total_messages = 2'000'000;

// Lets the plain main thread block on a task of the runtime. A private io_context runs a small
// coroutine that awaits the join; ctx.run() returns once that coroutine is done, and by then out
// holds the value.
template <class T>
T wait(rt::JoinHandle<T>& handle) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(
        ctx,
        [](rt::JoinHandle<T>& h, std::optional<T>& out) -> asio::awaitable<void> {
            // The handle and out arrive as parameters, not captures: the closure is a temporary
            // that dies right after co_spawn, while the coroutine goes on. The references stay
            // valid because ctx.run() finishes before this function returns.
            auto r = co_await h.join();
            if (!r) {
                rt::fatal(r.error().to_string());
            }
            out.emplace(std::move(*r));
        }(handle, out),
        [](std::exception_ptr e) {
            // Rethrowing in the completion handler brings an exception out of ctx.run(), on the
            // thread that called wait.
            if (e) {
                std::rethrow_exception(e);
            }
        });
    ctx.run();
    return std::move(*out);
}

void print(const char* what, int producers, long messages, Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("%-44s producers=%d  %12.0f msg/s  (%ld messages in %.3f s)\n", what, producers,
                static_cast<double>(messages) / seconds, messages, seconds);
}

void bounded(int producers, std::size_t capacity) {
    // Declared first and therefore destroyed last, after the channel ends and the join handle.
    rt::Runtime runtime;
    auto [tx, rx] = rt::channel<long>(capacity);
    const long per = total_messages / producers;
    const auto start = Clock::now();
    // The receiver is moved into the coroutine's parameter, so it lives in the coroutine frame and
    // not in this function. The task counts until recv yields nothing, then returns the count, so
    // the printed figure rests on messages that arrived.
    auto consumer = rt::spawn("consumer", [](rt::Receiver<long> rx) -> asio::awaitable<long> {
        long n = 0;
        while (co_await rx.recv()) {
            ++n;
        }
        co_return n;
    }(std::move(rx)));
    for (int p = 0; p < producers; ++p) {
        rt::spawn("producer", [](rt::Sender<long> tx, long per) -> asio::awaitable<void> {
            for (long i = 0; i < per; ++i) {
                (void)co_await tx.send(i);
            }
        }(tx, per));
    }
    { auto gone = std::move(tx); }
    // The scope just above destroyed this function's own sender, which leaves only the copies held
    // by the producers. The consumer's loop ends when the last of them is gone; a sender kept here
    // would make this wait hang.
    const long n = wait(consumer);
    char what[64];
    std::snprintf(what, sizeof what, "bounded channel (capacity %zu), tasks", capacity);
    print(what, producers, n, Clock::now() - start);
}

void unbounded_from_threads(int producers) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::unbounded_channel<long>();
    const long per = total_messages / producers;
    const auto start = Clock::now();
    auto consumer = rt::spawn("consumer", [](rt::Receiver<long> rx) -> asio::awaitable<long> {
        long n = 0;
        while (co_await rx.recv()) {
            ++n;
        }
        co_return n;
    }(std::move(rx)));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread captures a copy of the sender and releases it when its function object is
        // destroyed at thread end.
        threads.emplace_back([tx = tx, per] {
            for (long i = 0; i < per; ++i) {
                (void)tx.send(i);
            }
        });
    }
    { auto gone = std::move(tx); }
    // Joining the producers before waiting for the consumer is possible because this send is a
    // plain call with nothing to await: the threads can finish however far the consumer has got.
    for (auto& t : threads) {
        t.join();
    }
    const long n = wait(consumer);
    print("unbounded channel, plain-thread producers", producers, n, Clock::now() - start);
}

void broadcast(int producers) {
    rt::Runtime runtime;
    auto [tx, rx] = rt::broadcast<long>(1024);
    const long per = total_messages / producers;
    const auto start = Clock::now();
    auto consumer = rt::spawn(
        "consumer", [](rt::BroadcastReceiver<long> rx) -> asio::awaitable<std::pair<long, long>> {
            long received = 0;
            long missed = 0;
            for (;;) {
                // Three outcomes: a message, a report that the receiver fell behind and by how
                // many, or another error, which ends the loop. Only the last one stops the count.
                auto r = co_await rx.recv();
                if (r) {
                    ++received;
                } else if (r.error().is_lagged()) {
                    missed += static_cast<long>(r.error().missed());
                } else {
                    co_return std::pair{received, missed};
                }
            }
        }(std::move(rx)));
    for (int p = 0; p < producers; ++p) {
        rt::spawn("producer", [](rt::BroadcastSender<long> tx, long per) -> asio::awaitable<void> {
            for (long i = 0; i < per; ++i) {
                (void)tx.send(i);
                // True after the 512th message, the 1024th and so on, so a producer publishes half
                // the channel's capacity between two yields. A single producer yields 3,906 times
                // over its two million messages.
                if (i % 512 == 511) {
                    // Publishing never waits; let the receiver run now and then, as the
                    // store task does between updates.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }
            }
        }(tx, per));
    }
    { auto gone = std::move(tx); }
    const auto [received, missed] = wait(consumer);
    // Publishing is what is timed, so messages the receiver lagged over count as well: 1,900,000
    // received and 100,000 missed make 2,000,000 published.
    print("broadcast (capacity 1024), tasks: published", producers, received + missed,
          Clock::now() - start);
    std::printf("%-44s              received %ld, lagged over %ld\n", "", received, missed);
}

void baseline(int producers) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<long> queue;
    // Number of producers still running, guarded by mutex like the queue. An empty queue means the
    // end only once this is zero.
    int open = producers;
    const long per = total_messages / producers;
    const auto start = Clock::now();
    long n = 0;
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            // wait with a predicate releases the lock only when the predicate is false, so the
            // consumer drains everything queued under one hold of the mutex. Testing the queue
            // first afterwards makes sure leftovers are counted before it returns.
            ready.wait(lock, [&] { return !queue.empty() || open == 0; });
            if (queue.empty()) {
                return;
            }
            queue.pop_front();
            ++n;
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (long i = 0; i < per; ++i) {
                {
                    std::lock_guard lock(mutex);
                    queue.push_back(i);
                }
                // Notified after the lock is released, so the woken consumer does not at once
                // block on the mutex.
                ready.notify_one();
            }
            // The decrement needs the mutex: otherwise it could fall between the consumer's test
            // and its sleep, and the last wake-up would be lost.
            std::lock_guard lock(mutex);
            --open;
            ready.notify_one();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // n is a plain long; this join is what makes reading it below free of a race.
    consumer.join();
    print("baseline: mutex + deque + condvar, threads", producers, n, Clock::now() - start);
}

}  // namespace

int main() {
    for (int producers : {1, 4}) {
        baseline(producers);
        bounded(producers, 32);
        bounded(producers, 1024);
        unbounded_from_threads(producers);
        broadcast(producers);
    }
}
