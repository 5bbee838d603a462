// A wake-up signal for coroutines that share one strand (a connection and its streams).
//
// `wait` parks the caller until the next `notify`; callers re-check their condition in a loop,
// which is race-free because everything runs on one strand. A wait also ends when the waiting
// coroutine is cancelled (Asio per-operation cancellation); callers look at their own state
// afterwards to tell the two apart.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korb_agent::net {

class StrandEvent {
  public:
    explicit StrandEvent(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    // Wakes every coroutine waiting now. A notify with nobody waiting is not remembered.
    void notify() { timer_.cancel(); }

    boost::asio::awaitable<void> wait() {
        (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

  private:
    boost::asio::steady_timer timer_;
};

}  // namespace korb_agent::net
