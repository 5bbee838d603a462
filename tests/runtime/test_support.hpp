// Runs a coroutine to completion on the calling thread, as the process entry runs
// `async_main` on the main thread, while spawned tasks run on a Runtime's workers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace korb_agent::runtime::testing {

namespace asio = boost::asio;

// One context per test thread for the whole process, like the main thread's: workers may
// still be returning from a post into it when `run()` comes back, so it must not be destroyed
// while a Runtime exists.
inline asio::io_context& main_context() {
    static asio::io_context ctx;
    return ctx;
}

template <class T>
T block_on(asio::awaitable<T> body) {
    asio::io_context& ctx = main_context();
    ctx.restart();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) { failure = e; });
        ctx.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        std::optional<T> result;
        asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T v) {
            failure = e;
            if (!e) {
                result.emplace(std::move(v));
            }
        });
        ctx.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korb_agent::runtime::testing
