/*
 * Exercises the life of a task: its result, failure, abort, detachment, thread-bound local state
 * and end at shutdown. A coroutine handed to spawn() runs on the runtime's workers, and the
 * returned JoinHandle yields either its value or a JoinError. The test thread waits for joins with
 * block_on, which also orders its reads after the task's writes. Coroutine lambdas here take their
 * data as parameters rather than captures, because parameters are kept in the coroutine frame
 * while the closure is gone after the spawning statement.
 */
#include "agent/runtime/spawn.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/runtime.hpp"
#include "tests/runtime/test_support.hpp"
#include "tests/support/block_on.hpp"

namespace korb_agent::runtime {
namespace {

using korb_test::block_on;

// Suspends the caller and queues its resumption on its own executor. That gives other handlers a
// turn, and the caller may continue on a different worker thread.
asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(Spawn, JoinYieldsTheTaskValue) {
    Runtime rt;
    auto h = spawn("answer", []() -> asio::awaitable<std::string> {
        co_await yield();
        co_return "forty-two";
    }());
    EXPECT_EQ(h.name(), "answer");
    auto r = block_on(h.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "forty-two");
    // The join has already returned the result, so the task must count as finished.
    EXPECT_TRUE(h.is_finished());
}

// One way for a task to fail, with the exact message its joiner gets and the part of the stderr
// report that does not change. The fragment for fatal() stops before the line number; an exception
// has no call site to report, so its fragment has none.
struct FailureCase {
    const char* name;
    std::function<void()> fail;
    const char* join_message;
    const char* stderr_fragment;
};

// A failure inside a task ends that task only: the join reports it, the report names the
// worker thread and the task, and a task running beside it goes on.
TEST(Spawn, FailureEndsOnlyThatTask) {
    const FailureCase cases[] = {
        {"fatal", [] { fatal("event processor must be registered: Result(-1)"); },
         "event processor must be registered: Result(-1)",
         "fatal error in thread 'asio' (task 'fatal') at tests/runtime/spawn_test.cpp:"},
        {"exception", [] { throw std::runtime_error("map::at"); }, "map::at",
         "fatal error in thread 'asio' (task 'exception'): unhandled exception: map::at"},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The survivor waits on this channel through the whole failure and is released only
        // afterwards.
        auto [tx, rx] = channel<int>(1);
        auto survivor = spawn("survivor", [](Receiver<int> rx) -> asio::awaitable<int> {
            co_return (co_await rx.recv()).value_or(-1);
        }(std::move(rx)));
        ::testing::internal::CaptureStderr();
        // Passing the callable as a parameter copies it into the frame, and the yield makes it
        // fail after a resumption instead of in the task's first stretch.
        auto failing = spawn(c.name, [](std::function<void()> fail) -> asio::awaitable<int> {
            co_await yield();
            fail();
            co_return 0;
        }(c.fail));
        // The join comes before the capture is read, so that the report has been written by then.
        auto r = block_on(failing.join());
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), JoinError::Kind::Failed);
        EXPECT_EQ(r.error().message(), c.join_message);
        EXPECT_EQ(r.error().to_string(),
                  std::string("task '") + c.name + "' failed: " + c.join_message);
        EXPECT_NE(err.find(c.stderr_fragment), std::string::npos) << err;
        // A single newline means that the failure was reported once, not again by an outer layer.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

        // The survivor gets 7 only if it is still waiting; a closed channel would have given it
        // -1.
        ASSERT_TRUE(tx.try_send(7));
        auto s = block_on(survivor.join());
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, 7);
    }
}

TEST(Spawn, AbortCancelsTheWaitingTask) {
    Runtime rt;
    CancellationToken never;
    auto waiting = spawn("waiting", [](CancellationToken t) -> asio::awaitable<void> {
        co_await t.cancelled();
    }(never));
    auto sleeping = spawn("sleeping", []() -> asio::awaitable<void> {
        co_await testing::sleep_for(std::chrono::hours(1));
    }());
    // Gives both tasks time to start and reach their waits, so that abort() has to interrupt a
    // suspended task.
    block_on(testing::sleep_for(std::chrono::milliseconds(10)));
    waiting.abort();
    sleeping.abort();
    // Uses pointers so that the loop joins the original handles.
    for (auto* h : {&waiting, &sleeping}) {
        auto r = block_on(h->join());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_cancelled());
        EXPECT_EQ(r.error().to_string(), "task '" + h->name() + "' was cancelled");
    }
}

TEST(Spawn, DroppedHandleDetachesTheTask) {
    Runtime rt;
    auto [tx, rx] = channel<int>(1);
    {
        // The handle dies at the end of this block, normally well within the task's 20 ms sleep,
        // so the message can arrive only if the task outlives its handle.
        auto detached = spawn("detached", [](Sender<int> tx) -> asio::awaitable<void> {
            co_await testing::sleep_for(std::chrono::milliseconds(20));
            (void)co_await tx.send(5);
        }(std::move(tx)));
    }
    EXPECT_EQ(block_on(rx.recv()), std::optional<int>(5));
}

// The task's TaskLocal (name and spans) is installed on whichever worker runs it, after every
// hop; the workers are the four threads named "asio"; nothing leaks to other handlers.
TEST(Spawn, TaskLocalFollowsTheTaskAcrossWorkers) {
    Runtime rt;
    constexpr int tasks = 8;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::set<std::string> thread_names;
    // Each task gets a span object of its own, so comparing addresses tells whose local is
    // installed.
    std::vector<std::shared_ptr<const void>> spans;
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < tasks; ++i) {
        spans.push_back(std::make_shared<int>(i));
        // The spawned task is expected to inherit the spans of this local but not its name: task 3
        // must see span 3 and the name "task-3", not "parent".
        TaskLocal parent{spans.back(), "parent"};
        // Installed for this iteration only. The scope ends after the spawn, which puts the
        // spawner's former local back while the task keeps what it inherited.
        ScopedTaskLocal scope(parent);
        handles.push_back(spawn(
            "task-" + std::to_string(i),
            [](const void* expected_spans, std::string expected_name, std::mutex& mutex,
               std::set<std::thread::id>& threads,
               std::set<std::string>& names) -> asio::awaitable<int> {
                int mismatches = 0;
                for (int hop = 0; hop < 300; ++hop) {
                    // Hops 0, 50 and so on up to 250 resume from a timer, the other 294 from a
                    // post, so both ways of resuming are covered.
                    if (hop % 50 == 0) {
                        co_await testing::sleep_for(std::chrono::microseconds(100));
                    } else {
                        co_await yield();
                    }
                    // Fetched anew after each hop, because the task may now be on another thread.
                    const TaskLocal& local = current_task_local();
                    if (local.spans.get() != expected_spans || local.name != expected_name) {
                        ++mismatches;
                    }
                    // Tasks on different workers share these sets. The lock is released at the end
                    // of the iteration, before the next co_await, so it is not carried over to
                    // another thread.
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                    names.insert(current_thread_name());
                }
                co_return mismatches;
            }(spans.back().get(), "task-" + std::to_string(i), mutex, threads, thread_names)));
    }
    EXPECT_TRUE(current_task_local().name.empty());  // the spawner's own local is unchanged
    for (auto& h : handles) {
        auto r = block_on(h.join());
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 0);
    }
    // All tasks have been joined, so the sets can be read without the lock. More than one thread
    // shows that the work was really spread out.
    EXPECT_GT(threads.size(), 1u);
    EXPECT_LE(threads.size(), Runtime::worker_count);
    EXPECT_EQ(thread_names, std::set<std::string>{"asio"});

    // A plain handler on the workers sees the thread's own (empty) local.
    std::atomic<int> leaked{0};
    std::atomic<int> ran{0};
    for (int i = 0; i < 64; ++i) {
        // The handlers refer to locals of this test, so it must not go on before all 64 have run.
        asio::post(rt.executor(), [&] {
            if (!current_task_local().name.empty() || current_task_local().spans) {
                ++leaked;
            }
            // Counted last, so that once ran reaches 64 every leak has been counted too.
            ++ran;
        });
    }
    while (ran.load() < 64) {
        std::this_thread::yield();
    }
    EXPECT_EQ(leaked.load(), 0);
}

// A task spawned beside the caller runs on the caller's strand, hop after hop, under its own
// TaskLocal; the caller keeps its own. Off a task, it gets a strand of its own.
TEST(Spawn, SpawnBesideSharesTheCallersStrandButNotItsLocal) {
    Runtime rt;
    using Strand = asio::strand<asio::io_context::executor_type>;
    // Parent and child return a description of the first mismatch instead of asserting inside the
    // coroutine, so a failure shows up as text in the final comparison with "ok".
    auto parent = spawn("parent", []() -> asio::awaitable<std::string> {
        const auto here = co_await asio::this_coro::executor;
        // Yields null unless the executor is exactly this type, so the check must come before
        // control() is used.
        const auto* task = here.target<TaskExecutor<asio::io_context::executor_type>>();
        if (task == nullptr) {
            co_return "the parent is not a task";
        }
        // The child gets its own copy of the parent's strand and can ask on each hop whether it is
        // running there.
        auto child = spawn_beside(here, "child", [](Strand strand) -> asio::awaitable<std::string> {
            for (int hop = 0; hop < 100; ++hop) {
                if (!strand.running_in_this_thread()) {
                    co_return "off the parent's strand";
                }
                if (current_task_local().name != "child") {
                    co_return "local " + current_task_local().name;
                }
                co_await yield();
            }
            co_return "ok";
        }(task->control()->strand));
        // Both loops take turns on one strand, so the child's local is installed between the
        // parent's hops. If it were not swapped back, the parent would read "child" here.
        for (int hop = 0; hop < 100; ++hop) {
            if (current_task_local().name != "parent") {
                co_return "parent's local " + current_task_local().name;
            }
            co_await yield();
        }
        // Awaiting suspends the parent and frees the strand; blocking here would keep the child
        // from ever finishing.
        auto joined = co_await child.join();
        co_return joined ? *joined : joined.error().to_string();
    }());
    auto r = block_on(parent.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "ok");

    // This executor belongs to the runtime and not to a task, so there is no strand to share.
    auto alone = spawn_beside(asio::any_io_executor(rt.executor()), "alone",
                              []() -> asio::awaitable<std::string> {
                                  co_await yield();
                                  co_return current_task_local().name;
                              }());
    auto name = block_on(alone.join());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "alone");
}

struct DropFlag {
    std::shared_ptr<std::atomic<bool>> dropped;
    ~DropFlag() {
        if (dropped) {
            *dropped = true;
        }
    }
};

// At shutdown every task still alive is destroyed where it waits, including one that waits on
// a channel whose sender it holds itself; its joiner learns that it was cancelled.
TEST(Spawn, ShutdownDropsTasksWhereTheyWait) {
    auto on_channel = std::make_shared<std::atomic<bool>>(false);
    auto on_timer = std::make_shared<std::atomic<bool>>(false);
    auto receiver_dropped = std::make_shared<std::atomic<bool>>(false);
    auto sender_dropped = std::make_shared<std::atomic<bool>>(false);
    // Declared outside the block so that the handle outlives the runtime and can be joined after
    // it.
    std::optional<JoinHandle<void>> channel_task;
    {
        Runtime rt;
        EXPECT_EQ(Runtime::current(), &rt);
        channel_task = spawn("self-waiting", [](DropFlag flag) -> asio::awaitable<void> {
            auto [tx, rx] = channel<int>(1);
            (void)co_await rx.recv();  // never: the task holds the sender itself
            (void)flag;
        }(DropFlag{on_channel}));
        spawn("sleeper", [](DropFlag flag) -> asio::awaitable<void> {
            co_await testing::sleep_for(std::chrono::hours(1));
            (void)flag;
        }(DropFlag{on_timer}));
        // Two tasks whose teardowns touch each other: dropping the sleeping sender wakes the
        // parked receiver while the runtime is being torn down.
        auto [tx, rx] = channel<int>(1);
        spawn("receiver", [](Receiver<int> rx, DropFlag flag) -> asio::awaitable<void> {
            (void)co_await rx.recv();
            (void)flag;
        }(std::move(rx), DropFlag{receiver_dropped}));
        spawn("sender", [](Sender<int> tx, DropFlag flag) -> asio::awaitable<void> {
            co_await testing::sleep_for(std::chrono::hours(1));
            (void)co_await tx.send(1);
            (void)flag;
        }(std::move(tx), DropFlag{sender_dropped}));
        // Lets the four tasks start and reach their waits, so that shutdown meets them suspended.
        block_on(testing::sleep_for(std::chrono::milliseconds(20)));
        rt.shutdown();
        EXPECT_TRUE(on_channel->load());
        EXPECT_TRUE(on_timer->load());
        EXPECT_TRUE(receiver_dropped->load());
        EXPECT_TRUE(sender_dropped->load());
    }
    // The runtime's destructor has run at the end of the block and must have cleared the
    // registration.
    EXPECT_EQ(Runtime::current(), nullptr);
    // The runtime is gone, so the answer has to come from state that the handle still holds.
    auto r = block_on(channel_task->join());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace korb_agent::runtime
