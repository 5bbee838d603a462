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

// The name of the calling thread: "main" for the process's main thread (whose kernel name
// stays the process's own), otherwise the kernel's name of the thread ("asio", ...).
std::string current_thread_name();

// A fatal error found in a destructor, which cannot unwind (a destructor that throws ends the
// process through std::terminate, without the conventions below). Writes the report, then:
// inside an SDK callback the process aborts; on the main thread it exits with status 101; on a
// worker thread nothing more happens, because such a destructor runs as a task ends (its frame
// or its parked handler is being destroyed) and the report is that task's end.
void fatal_in_destructor(std::string_view message,
                         std::source_location where = std::source_location::current()) noexcept;
// The same, for a FatalError already raised (and reported) and caught in a destructor.
void after_fatal_in_destructor() noexcept;

namespace detail {
[[noreturn]] void abort_after_fatal(std::exception_ptr failure) noexcept;

// Marks the calling thread as running an SDK callback (see abort_on_fatal).
class SdkCallbackScope {
  public:
    SdkCallbackScope() noexcept;
    ~SdkCallbackScope();
    SdkCallbackScope(const SdkCallbackScope&) = delete;
    SdkCallbackScope& operator=(const SdkCallbackScope&) = delete;
};
bool in_sdk_callback() noexcept;
}  // namespace detail

// Runs `f` (the body of a callback that the SDK calls on its own thread). Any exception that
// escapes it is reported (a FatalError was reported when raised) and the process aborts:
// unwinding into the SDK's C frames is not an option. Returns what `f` returns.
template <class F>
decltype(auto) abort_on_fatal(F&& f) noexcept {
    detail::SdkCallbackScope scope;
    try {
        return std::forward<F>(f)();
    } catch (...) {
        detail::abort_after_fatal(std::current_exception());
    }
}

}  // namespace korb_agent::runtime
