/*
 * Each report is built as one line and written to standard error before anything unwinds or ends
 * the process, so the cause is on record even if nothing catches the exception. Ordinary code
 * reports and then throws, while destructors report and then choose between aborting, exiting with
 * status 101 and simply returning. That choice depends on a per-thread count of active SDK
 * callbacks, which scope objects raise and lower. Reporting itself never throws: if formatting
 * fails, a fixed text is written instead.
 */
#include "agent/runtime/fatal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "agent/runtime/stderr.hpp"
#include "agent/runtime/task_local.hpp"

namespace korb_agent::runtime {

namespace {

// Source paths are reported relative to the project root, which is where this file's own
// path ends in "agent/runtime/fatal.cpp".
std::string_view relative_path(std::string_view path) {
    // For example, if this file was compiled as "/src/agent/runtime/fatal.cpp", removing the
    // 23-character suffix leaves the root "/src/", and "/src/agent/x.cpp" is reported as
    // "agent/x.cpp". A path outside the root is returned unchanged.
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view suffix = "agent/runtime/fatal.cpp";
    if (self.size() >= suffix.size() && self.ends_with(suffix)) {
        const std::string_view root = self.substr(0, self.size() - suffix.size());
        if (!root.empty() && path.starts_with(root)) {
            path.remove_prefix(root.size());
        }
    }
    return path;
}

std::string report_prefix() {
    std::string line = "fatal error in thread '" + current_thread_name() + "'";
    const std::string& task = current_task_local().name;
    if (!task.empty()) {
        line += " (task '" + task + "')";
    }
    return line;
}

}  // namespace

std::string current_thread_name() {
    // The main thread keeps the process's name in the kernel; the program calls it "main".
    if (::gettid() == ::getpid()) {
        return "main";
    }
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) {
        return "<unnamed>";
    }
    return name;
}

void report_fatal(std::string_view message, std::source_location where) noexcept {
    try {
        std::string line = report_prefix();
        line += " at ";
        line += relative_path(where.file_name());
        line += ':';
        line += std::to_string(where.line());
        line += ": ";
        line += message;
        line += '\n';
        write_stderr(line);
    } catch (...) {
        // A static array needs no allocation, so this still works when building the string ran out
        // of memory. The length leaves out the terminating null.
        static constexpr char fallback[] = "fatal error (report could not be formatted)\n";
        (void)!::write(STDERR_FILENO, fallback, sizeof fallback - 1);
    }
}

void report_unhandled(std::string_view what) noexcept {
    try {
        std::string line = report_prefix();
        line += ": unhandled exception: ";
        line += what;
        line += '\n';
        write_stderr(line);
    } catch (...) {
        static constexpr char fallback[] = "fatal error: unhandled exception\n";
        (void)!::write(STDERR_FILENO, fallback, sizeof fallback - 1);
    }
}

void fatal(std::string message, std::source_location where) {
    // The report must come first, because the next statement moves the message away.
    report_fatal(message, where);
    throw FatalError(std::move(message), where);
}

void fatal_in_destructor(std::string_view message, std::source_location where) noexcept {
    report_fatal(message, where);
    after_fatal_in_destructor();
}

void after_fatal_in_destructor() noexcept {
    // Checked before the main-thread test, so a callback running on the main thread aborts too.
    if (detail::in_sdk_callback()) {
        write_stderr("aborting: a fatal error occurred inside an SDK callback\n");
        std::abort();
    }
    if (::gettid() == ::getpid()) {
        // `_exit` skips stdio flushing and static destructors, so buffered output is flushed by
        // hand.
        std::fflush(nullptr);
        ::_exit(101);
    }
}

namespace detail {

namespace {
// A count rather than a flag, so that leaving a nested callback does not clear the mark of the
// outer one.
thread_local int t_sdk_callbacks = 0;
}  // namespace

SdkCallbackScope::SdkCallbackScope() noexcept {
    ++t_sdk_callbacks;
}

SdkCallbackScope::~SdkCallbackScope() {
    --t_sdk_callbacks;
}

bool in_sdk_callback() noexcept {
    return t_sdk_callbacks > 0;
}

void abort_after_fatal(std::exception_ptr failure) noexcept {
    try {
        // Rethrowing is how the stored exception's type is found; `failure` must not be null.
        std::rethrow_exception(failure);
    } catch (const FatalError&) {
        // Already reported when it was raised.
    } catch (const std::exception& e) {
        report_unhandled(e.what());
    } catch (...) {
        report_unhandled("unknown exception");
    }
    write_stderr("aborting: a fatal error occurred inside an SDK callback\n");
    std::abort();
}

}  // namespace detail

}  // namespace korb_agent::runtime
