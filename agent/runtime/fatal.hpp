// Fatal errors: internal failures that the program does not handle.
//
// `fatal` writes one report line to standard error (thread, task, source location, message)
// and then throws `FatalError`, which unwinds the current work: on the main thread it leaves
// `async_main` and the process exits with status 101; inside a spawned task it ends only that
// task (the task's join reports it). SDK callbacks run on the SDK's own threads and must not
// unwind into C code: they wrap their body in `abort_on_fatal`, which aborts the process.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korb_agent::runtime {

class FatalError : public std::exception {
  public:
    FatalError(std::string message, std::source_location where) noexcept
        : message_(std::move(message)), where_(where) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& location() const noexcept { return where_; }

  private:
    std::string message_;
    std::source_location where_;
};

// Reports `message` as a fatal error raised at `where` and throws FatalError.
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// Writes the fatal-error report line without throwing. The line names the calling thread,
// the current task (if any), the source location and the message.
void report_fatal(std::string_view message, std::source_location where) noexcept;

// Writes a report for an exception that escaped where nothing handles it (a task body, a
// worker's handler), for failures that did not come through `fatal`.
void report_unhandled(std::string_view what) noexcept;

// The name of the calling thread as the kernel knows it ("main", "asio", ...).
std::string current_thread_name();

namespace detail {
[[noreturn]] void abort_after_fatal(std::exception_ptr failure) noexcept;
}

// Runs `f` (the body of a callback that the SDK calls on its own thread). Any exception that
// escapes it is reported (a FatalError was reported when raised) and the process aborts:
// unwinding into the SDK's C frames is not an option. Returns what `f` returns.
template <class F>
decltype(auto) abort_on_fatal(F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        detail::abort_after_fatal(std::current_exception());
    }
}

}  // namespace korb_agent::runtime
