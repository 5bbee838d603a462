#include "agent/app/allocator.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "agent/app/log_target.hpp"
#include "agent/log/log.hpp"

// jemalloc's control interface: present only when jemalloc is the process's allocator.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace korb_agent::app {

namespace asio = boost::asio;

namespace {

// One of jemalloc's statistics as of their last refresh; false when it cannot be read (a
// jemalloc built without statistics).
bool read_statistic(const char* name, std::size_t& value) {
    std::size_t length = sizeof value;
    return mallctl(name, &value, &length, nullptr, 0) == 0;
}

// The memory line, when the log wants it: jemalloc refreshes its statistics only then, since the
// refresh takes a pass over every arena.
void log_memory(const std::function<ClientHoldings()>& holdings) {
    static constinit log::Callsite site{log::Level::Debug, kLogTarget, __FILE__, __LINE__};
    if (!log::level_may_pass(log::Level::Debug) || !site.enabled())
        return;
    // Writing the epoch takes a new snapshot of the statistics.
    std::uint64_t epoch = 1;
    std::size_t length = sizeof epoch;
    if (mallctl("epoch", &epoch, &length, &epoch, length) != 0)
        return;
    std::size_t allocated = 0;
    std::size_t active = 0;
    std::size_t resident = 0;
    if (!read_statistic("stats.allocated", allocated) || !read_statistic("stats.active", active) ||
        !read_statistic("stats.resident", resident))
        return;
    const ClientHoldings held = holdings ? holdings() : ClientHoldings{};
    log::emit(site, {},
              "memory: {} bytes allocated, {} active, {} resident; the connections hold {} bytes "
              "for their clients on {} connections",
              allocated, active, resident, held.bytes, held.connections);
}

}  // namespace

boost::asio::awaitable<void> return_freed_memory(std::function<ClientHoldings()> holdings) {
    if (mallctl == nullptr)
        co_return;
    // Every arena's decay: pages freed longer ago than the decay time go back to the kernel.
    constexpr const char* kEveryArenasDecay = "arena.4096.decay";
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        (void)mallctl(kEveryArenasDecay, nullptr, nullptr, nullptr, 0);
        log_memory(holdings);
    }
}

}  // namespace korb_agent::app
