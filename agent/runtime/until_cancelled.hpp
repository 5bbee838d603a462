// Running a piece of work only until a token is cancelled.
//
//     auto logged_in = co_await until_cancelled(token, login());
//
// The work runs as a child task (same name and spans as the caller) while the caller waits
// for whichever comes first. When both are ready at the same wake-up, the work wins. On
// cancellation the work is cancelled where it waits and awaited, so nothing of it runs
// afterwards (its pending timer or SDK job wait is dropped). When the token is already
// cancelled, the work is not started at all. A failure of the work (a fatal error) is
// rethrown in the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>

#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/select.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/task_local.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

namespace detail {

// The io_context executor under a coroutine's executor: a task's or the main thread's.
inline asio::io_context::executor_type io_executor_of(const asio::any_io_executor& executor) {
    if (auto* task = executor.target<TaskExecutor<asio::io_context::executor_type>>()) {
        return task->control()->strand.get_inner_executor();
    }
    if (auto* plain = executor.target<asio::io_context::executor_type>()) {
        return *plain;
    }
    fatal("until_cancelled must run on an io_context");
}

}  // namespace detail

// The work's value, or nothing when cancelled; `bool` (completed) for work without a value.
template <class T>
using UntilCancelled = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
asio::awaitable<UntilCancelled<T>> until_cancelled(CancellationToken token,
                                                   asio::awaitable<T> work) {
    if (token.is_cancelled()) {
        co_return UntilCancelled<T>{};
    }
    auto child = spawn(detail::io_executor_of(co_await asio::this_coro::executor),
                       current_task_local().name, std::move(work));

    // Whatever ends this wait (the caller being cancelled included), the child ends with it.
    struct AbortChild {
        JoinHandle<T>& child;
        ~AbortChild() { child.abort(); }
    } abort_child{child};

    auto first = co_await select_biased(child, token);
    if (first.index() == 1) {
        child.abort();
        auto ended = co_await child.join();
        if (!ended && ended.error().cause()) {
            std::rethrow_exception(ended.error().cause());
        }
        co_return UntilCancelled<T>{};
    }
    auto& joined = std::get<0>(first);
    if (!joined) {
        if (joined.error().cause()) {
            std::rethrow_exception(joined.error().cause());
        }
        co_return UntilCancelled<T>{};
    }
    if constexpr (std::is_void_v<T>) {
        co_return true;
    } else {
        co_return std::move(*joined);
    }
}

}  // namespace korb_agent::runtime
