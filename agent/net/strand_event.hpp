// A wake-up signal for coroutines that share one strand (a connection and its streams).
//
// `wait` parks the caller until the next `notify`; callers re-check their condition in a loop,
// which is race-free because everything runs on one strand. A wait also ends when the waiting
// coroutine is cancelled (Asio per-operation cancellation); callers look at their own state
// afterwards to tell the two apart.
//
// A notify resumes each waiter through its own executor: from the strand itself, that only
// queues the waiter behind the running handler, with no timer, no reactor lock and no other
// worker thread woken. Nothing is allocated until somebody waits: most events of a short
// exchange are never waited on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "agent/runtime/waker.hpp"

namespace korb_agent::net {

class StrandEvent {
  public:
    StrandEvent() = default;
    // The executor is the strand's; waiters are resumed through their own.
    explicit StrandEvent(const boost::asio::any_io_executor&) {}
    StrandEvent(const StrandEvent&) = delete;
    StrandEvent& operator=(const StrandEvent&) = delete;

    // Wakes every coroutine waiting now. A notify with nobody waiting is not remembered.
    void notify() {
        if (waiting_.empty())
            return;
        for (auto& waker : std::exchange(waiting_, {}))
            waker->wake();
    }

    boost::asio::awaitable<void> wait() {
        // A coroutine already cancelled does not begin to wait: like any Asio operation it
        // awaits, this throws (unless the coroutine has turned that off).
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none &&
            co_await boost::asio::this_coro::throw_if_cancelled()) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        auto waker = runtime::Waker::create();
        waiting_.push_back(waker);
        try {
            co_await waker->wait();
        } catch (const boost::system::system_error&) {
            // Cancelled while waiting: the wait ends, this waiter no longer waits.
            std::erase(waiting_, waker);
        }
    }

  private:
    std::vector<std::shared_ptr<runtime::Waker>> waiting_;
};

}  // namespace korb_agent::net
