// Running agent coroutines from a test's own thread.
//
//     auto value = korb_test::block_on(some_awaitable());         // on the calling thread
//     auto config = korb_test::await_job(server.get_config<T>());  // in a task on the workers
//     EXPECT_TRUE(korb_test::eventually([&] { return registry.size() == 1; }));
//
// `await_job` needs a running `korb_agent::runtime::Runtime` (SimHostTest has one).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "agent/hvx/job/job_future.hpp"
#include "agent/runtime/spawn.hpp"

namespace korb_test {

// Runs `body` to its end on the calling thread, as the process runs `async_main`; an exception
// that escapes it is thrown here.
template <class T>
T block_on(boost::asio::awaitable<T> body) {
    static boost::asio::io_context ctx;  // outlives every Runtime of the test process
    ctx.restart();
    std::exception_ptr failure;
    std::optional<T> result;
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); },
        [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

// Awaits `future` inside a task on the runtime's workers and hands back its answer. A task that
// fails (a fatal error) fails the test and answers `JobLost`.
template <class Out>
korb::Expected<Out, korb_agent::hvx::Error> await_job(korb_agent::hvx::job::JobFuture<Out> future) {
    auto task = korb_agent::runtime::spawn("await", std::move(future).wait());
    auto joined = block_on(task.join());
    if (!joined) {
        ADD_FAILURE() << joined.error().to_string();
        return korb::unexpected(korb_agent::hvx::Error::job_lost());
    }
    return std::move(*joined);
}

// Waits until `pred` holds, checking it every millisecond; false when `limit` passed first. For
// conditions that nothing announces (a count in another thread); prefer a barrier
// (SimControl::idle) or an event where there is one.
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
