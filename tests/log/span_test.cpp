// Spans follow tasks across worker threads, with the real runtime.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/log/log.hpp"
#include "agent/log/span.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/task_executor.hpp"
#include "tests/log/child.hpp"
#include "tests/support/log_text.hpp"

namespace {

namespace asio = boost::asio;
namespace log = korb_agent::log;
namespace runtime = korb_agent::runtime;

constexpr int kTasks = 8;
constexpr int kHops = 40;

asio::awaitable<int> child(int n) {
    KORB_INFO("korb_agent", "child of {}", n);
    co_return n;
}

asio::awaitable<int> task(int n) {
    auto span = KORB_SPAN(log::Level::Info, "korb_agent", "task", (log::display("n", n)));
    auto entered = span.enter();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int hop = 0; hop < kHops; ++hop) {
        // Short random-ish sleeps make the strand resume on whichever worker is free.
        timer.expires_after(std::chrono::microseconds((n * 37 + hop * 11) % 300));
        co_await timer.async_wait(asio::use_awaitable);
        KORB_INFO("korb_agent", "task {} hop {}", n, hop);
    }
    // A child spawned inside the span starts with a copy of it.
    auto joined = co_await runtime::spawn("child", child(n)).join();
    co_return joined ? *joined : -1;
}

TEST(SpansAcrossWorkers, EveryLineCarriesItsOwnTasksSpan) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> complaints;
    log::install_for_testing(log::Filter::parse("info", complaints), fds[1]);
    std::string raw;
    std::thread reader([&] { raw = korb_test::read_all(fds[0]); });
    {
        // Declared before the runtime, so destroyed after it: a worker may still be inside the
        // post that completes a join when `run` returns.
        asio::io_context main_context;
        runtime::Runtime rt;
        int finished = 0;
        // A named lambda: its captures must outlive the coroutine it starts.
        auto spawner = [&]() -> asio::awaitable<void> {
            std::vector<runtime::JoinHandle<int>> handles;
            for (int n = 0; n < kTasks; ++n)
                handles.push_back(runtime::spawn("task", task(n)));
            for (auto& h : handles) {
                auto r = co_await h.join();
                finished += r && *r >= 0 ? 1 : 0;
            }
            // The spawner itself never entered a span.
            KORB_INFO("korb_agent", "spawner done");
        };
        asio::co_spawn(main_context, spawner(), [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
        main_context.run();
        EXPECT_EQ(finished, kTasks);
    }
    log::install_for_testing(log::Filter::parse("off", complaints), -1);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    const auto text = korb_test::without_styling(raw);
    int hops = 0, children = 0;
    std::set<std::string> threads;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const auto line = text.substr(at, end - at);
        at = end + 1;
        const auto message = line.substr(line.find(".cpp:") + 1);
        const auto number = line.find(" #");
        threads.insert(line.substr(number, line.find(' ', number + 1) - number));
        int n = -1, hop = -1;
        if (std::sscanf(message.c_str(), "%*[^:]:%*d: task %d hop %d", &n, &hop) == 2) {
            ++hops;
            EXPECT_NE(line.find(" task{n=" + std::to_string(n) + "}: "), std::string::npos) << line;
        } else if (std::sscanf(message.c_str(), "%*[^:]:%*d: child of %d", &n) == 1) {
            ++children;
            EXPECT_NE(line.find(" task{n=" + std::to_string(n) + "}: "), std::string::npos) << line;
        } else {
            EXPECT_EQ(line.find("task{"), std::string::npos) << line;
        }
        EXPECT_EQ(line.find("}:task{"), std::string::npos) << "spans of two tasks mixed: " << line;
    }
    EXPECT_EQ(hops, kTasks * kHops);
    EXPECT_EQ(children, kTasks);
    std::printf("lines came from %zu threads\n", threads.size());
}

}  // namespace

namespace {

// A task started on its parent's strand (a request on its connection's) begins with the
// parent's spans; what either enters afterwards stays its own.
TEST(SpansAcrossWorkers, TaskOnTheSameStrandStartsWithItsParentsSpans) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> complaints;
    log::install_for_testing(log::Filter::parse("info", complaints), fds[1]);
    std::string raw;
    std::thread reader([&] { raw = korb_test::read_all(fds[0]); });
    std::string child_name;
    {
        // Declared before the runtime, so destroyed after it: a worker may still be inside the
        // post that completes the join when `run` returns.
        asio::io_context main_context;
        runtime::Runtime rt;
        auto parent = [&]() -> asio::awaitable<void> {
            auto outer = KORB_SPAN(log::Level::Info, "korb_agent", "conn", ());
            auto in_outer = outer.enter();
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer done(ex, asio::steady_timer::time_point::max());
            auto child = [&]() -> asio::awaitable<void> {
                child_name = runtime::current_task_local().name;
                auto own = KORB_SPAN(log::Level::Info, "korb_agent", "req", ());
                auto in_own = own.enter();
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                KORB_INFO("korb_agent", "child line");
                done.cancel();
            };
            asio::co_spawn(runtime::task_on_same_strand(ex, "request"), child(), asio::detached);
            auto later = KORB_SPAN(log::Level::Info, "korb_agent", "later", ());
            auto in_later = later.enter();
            (void)co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
            KORB_INFO("korb_agent", "parent line");
        };
        auto joined = runtime::spawn(rt.executor(), "connection", parent());
        asio::co_spawn(main_context, joined.join(), asio::detached);
        main_context.run();
    }
    log::install_for_testing(log::Filter::parse("off", complaints), -1);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    const auto text = korb_test::without_styling(raw);
    EXPECT_NE(text.find(" conn:req: "), std::string::npos) << text;
    EXPECT_NE(text.find(" conn:later: "), std::string::npos) << text;
    EXPECT_EQ(child_name, "request");
}

}  // namespace
