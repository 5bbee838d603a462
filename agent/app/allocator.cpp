#include "agent/app/allocator.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>

// jemalloc's control interface: present only when jemalloc is the process's allocator.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace korb_agent::app {

namespace asio = boost::asio;

boost::asio::awaitable<void> return_freed_memory() {
    if (mallctl == nullptr)
        co_return;
    // Every arena's decay: pages freed longer ago than the decay time go back to the kernel.
    constexpr const char* kEveryArenasDecay = "arena.4096.decay";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        (void)mallctl(kEveryArenasDecay, nullptr, nullptr, nullptr, 0);
    }
}

}  // namespace korb_agent::app
