// The outermost shell of the agent process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <korb/expected.hpp>

namespace korb_agent::app {

using AsyncMain = std::function<boost::asio::awaitable<korb::Expected<void, std::string>>()>;

// Runs the agent process around `async_main` and returns the exit status:
// - reopens closed descriptors 0-2 on /dev/null and ignores SIGPIPE (aborting if either fails),
//   names the calling (main) thread "main";
// - builds the worker Runtime, runs `async_main` to completion on the calling thread with an
//   io_context of its own, then shuts the Runtime down, dropping tasks still alive;
// - 0 on success; 1 after writing "Error: <quoted text>" to standard error when `async_main`
//   returns an error text; 101 when a fatal error (or any other exception) escapes, after the
//   Runtime is shut down.
int run_process(AsyncMain async_main);

// The quoted form of an error text for the standard-error line: between double quotes, a quote
// and a backslash preceded by a backslash, tab, CR, LF and NUL as \t \r \n \0, and every other
// non-printable character and every combining mark as \u{hex}.
std::string quote_error_text(std::string_view text);

}  // namespace korb_agent::app
