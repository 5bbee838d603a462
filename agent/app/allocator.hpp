// What the allocator keeps of the memory the agent lets go of, and what it holds beside what the
// connections hold for their clients.
//
// jemalloc, the agent's allocator in its optimised builds, hands pages freed a while ago back to
// the kernel only as the program goes on allocating (the agent starts no allocator thread of its
// own): an agent that falls idle after a burst (clients besieging it, thousands of subscriptions
// opened and left) would keep the pages of the burst resident. Once a second, this task has it
// give back what it has kept longer than its decay time (`agent/jemalloc_conf.cpp`). With
// another allocator (the sanitizer builds) it ends at once.
//
// While the log lets DEBUG lines of the app's target (`korb_agent`) through, the task also logs
// once a second what jemalloc holds and what the connections hold for their clients as the
// transport counts it (`net::ServerBudget`), so that memory the count leaves out shows beside it:
//
//   memory: 61341696 bytes allocated, 64094208 active, 80150528 resident; the connections hold
//   1048576 bytes for their clients on 12 connections
//
// (one line). jemalloc's figures are those of `stats.allocated`, `stats.active` and
// `stats.resident`, refreshed for the line; without the line nothing is refreshed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>

namespace korb_agent::app {

// What the connections hold for their clients together, and on how many connections.
struct ClientHoldings {
    std::size_t bytes = 0;
    std::size_t connections = 0;
};

// Runs until it is aborted. `holdings` tells what the connections hold now; it is called from
// the task's own strand, only when the line is logged.
boost::asio::awaitable<void> return_freed_memory(std::function<ClientHoldings()> holdings);

}  // namespace korb_agent::app
