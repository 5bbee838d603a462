// A pause inside a coroutine, for the runtime's tests (korb_test::block_on runs one from the
// test's thread).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace korb_agent::runtime::testing {

namespace asio = boost::asio;

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korb_agent::runtime::testing
