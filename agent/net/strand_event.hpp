// A wake-up signal for coroutines that share one strand (a connection and its streams).
//
// `wait` parks the caller until the next `notify`; callers re-check their condition in a loop,
// which is race-free because everything runs on one strand. A wait also ends when the waiting
// coroutine is cancelled (Asio per-operation cancellation); callers look at their own state
// afterwards to tell the two apart. The timer behind it is made on the first wait only: most
// events of a short exchange are never waited on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>

namespace korb_agent::net {

class StrandEvent {
  public:
    explicit StrandEvent(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Wakes every coroutine waiting now. A notify with nobody waiting is not remembered.
    // Cheap when nobody waits: the timer is only touched when a wait began since the last
    // notify.
    void notify() {
        if (waits_ == 0)
            return;
        waits_ = 0;
        timer_->cancel();
    }

    boost::asio::awaitable<void> wait() {
        if (!timer_)
            timer_.emplace(executor_, boost::asio::steady_timer::time_point::max());
        ++waits_;
        (void)co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

  private:
    boost::asio::any_io_executor executor_;
    std::optional<boost::asio::steady_timer> timer_;
    // Waits begun since the last notify (one that ended by its own cancellation still counts:
    // the next notify then cancels nothing, which is harmless).
    std::size_t waits_ = 0;
};

}  // namespace korb_agent::net
