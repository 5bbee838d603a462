// What the allocator keeps of the memory the agent lets go of.
//
// jemalloc, the agent's allocator in its optimised builds, hands pages freed a while ago back to
// the kernel only as the program goes on allocating (the agent starts no allocator thread of its
// own): an agent that falls idle after a burst (clients besieging it, thousands of subscriptions
// opened and left) would keep the pages of the burst resident. Once a second, this task has it
// give back what it has kept longer than its decay time (`agent/jemalloc_conf.cpp`). With
// another allocator (the sanitizer builds) it ends at once.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace korb_agent::app {

// Runs until it is aborted.
boost::asio::awaitable<void> return_freed_memory();

}  // namespace korb_agent::app
