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

// Keeps the SIGINT handler installed from its installation until the holder is released: a
// second interrupt during the stop is swallowed instead of killing the process.
struct SignalKeeper {
    std::optional<boost::asio::signal_set> signals;
    // Why installing the handler ahead of the wait failed (the wait raises it).
    boost::system::error_code install_failure;
};

// Installs the SIGINT handler into `keeper` ahead of the wait, before the agent announces that
// it listens: an interrupt from then on is held for the wait instead of ending (or, where SIGINT
// is ignored, missing) the process. A failure is kept in `keeper` for the wait to raise.
void install_interrupt_handler(SignalKeeper& keeper, const boost::asio::any_io_executor& ex);

// Waits for SIGINT (installing the handler unless `install_interrupt_handler` did), logs, cancels
// `token`, logs again. A failure to install the handler is the fatal error "Failed to install
// Ctrl+C handler".
boost::asio::awaitable<void> shutdown_signal(runtime::CancellationToken token,
                                             std::shared_ptr<SignalKeeper> keeper);

}  // namespace korb_agent::app
