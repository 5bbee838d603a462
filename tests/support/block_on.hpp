// Running a coroutine to its end on the test's own thread, as the process entry runs
// `async_main` on the main thread while spawned tasks run on a Runtime's workers.
//
//     auto value = korb_test::block_on(some_awaitable());
//     korb_test::block_on(task.join());          // an awaitable<void> too
//
// An exception that escapes the coroutine is thrown here.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korb_test {

// The calling thread's context: one for the whole process, like the main thread's. Workers may
// still be returning from a post into it when `run()` comes back, so it must outlive every
// Runtime of the test process.
inline boost::asio::io_context& block_on_context() {
    static boost::asio::io_context ctx;
    return ctx;
}

template <class T>
T block_on(boost::asio::awaitable<T> body) {
    boost::asio::io_context& ctx = block_on_context();
    ctx.restart();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) { failure = e; });
        ctx.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        // The value is taken inside the coroutine: asio's (exception, value) completion would
        // need a default-constructible T.
        std::optional<T> result;
        boost::asio::co_spawn(
            ctx,
            [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); },
            [&](std::exception_ptr e) { failure = e; });
        ctx.run();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return std::move(*result);
    }
}

}  // namespace korb_test
