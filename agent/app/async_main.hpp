// The agent's start-up routine and the wait for the interrupt that starts the orderly stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <korb/expected.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent/runtime/cancellation.hpp"

namespace korb_agent::app {

// Builds every long-lived object in order, serves HTTP and gRPC on the one listening socket
// until SIGINT, stops in order and returns. Runs on the main thread.
boost::asio::awaitable<korb::Expected<void, std::string>> async_main();

// Keeps the SIGINT handler installed from the first wait until the holder is released: a
// second interrupt during the stop is swallowed instead of killing the process.
struct SignalKeeper {
    std::optional<boost::asio::signal_set> signals;
};

// Waits for SIGINT (installing the handler), logs, cancels `token`, logs again. A failure to
// install the handler is the fatal error "Failed to install Ctrl+C handler".
boost::asio::awaitable<void> shutdown_signal(runtime::CancellationToken token,
                                             std::shared_ptr<SignalKeeper> keeper);

}  // namespace korb_agent::app
