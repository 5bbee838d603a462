#include "agent/app/process.hpp"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "agent/log/escape.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/stderr.hpp"

namespace korb_agent::app {

namespace {

namespace asio = boost::asio;
using AsyncResult = korb::Expected<void, std::string>;

// A closed standard descriptor would be handed out by the next open() or socket(), and the log
// or an error line would then land in whatever that is.
void prepare_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        if (errno != EBADF)
            std::abort();
        // open() takes the lowest free descriptor: the one just found closed.
        if (::open("/dev/null", O_RDWR) != fd)
            std::abort();
    }
}

void ignore_broken_pipes() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
        const int error = errno;
        runtime::write_stderr(fmt::format("failed to ignore SIGPIPE: {} (os error {})\n",
                                          std::strerror(error), error));
        std::abort();
    }
}

// Every connection takes a descriptor: the soft limit a service manager hands down (often
// 1,024) would run out long before the connections' own cap, and a client beyond it would wait
// unaccepted. The hard limit is as far as the process may go.
void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool is_space_separator(char32_t cp) noexcept {
    return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_private_use(char32_t cp) noexcept {
    return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
           (cp >= 0x100000 && cp <= 0x10FFFD);
}

// Hangul vowel and final-consonant jamo have width 0 for terminals but are ordinary letters.
bool is_hangul_medial_or_final(char32_t cp) noexcept {
    return (cp >= 0x1160 && cp <= 0x11FF) || (cp >= 0xD7B0 && cp <= 0xD7FF);
}

// Whether `cp` must be written as \u{...}: not printable (controls, format characters,
// separators other than the blank, unassigned and private-use code points) or a combining mark.
bool needs_unicode_escape(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return true;
    if (cp < 0x7F)
        return false;
    if (cp == 0xAD || is_space_separator(cp) || is_private_use(cp))
        return true;
    // The C library's Unicode tables know what is printable and what has no width of its own
    // (combining marks, zero-width format characters).
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (unicode == locale_t{})
        return false;
    const auto wc = static_cast<wint_t>(cp);
    if (!::iswprint_l(wc, unicode))
        return true;
    const locale_t previous = ::uselocale(unicode);
    const int width = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(previous);
    return width == 0 && !is_hangul_medial_or_final(cp);
}

// Gives each worker its name in log lines. Every worker must take exactly one of these
// handlers, so each one holds its thread until all have started.
void name_workers(runtime::Runtime& runtime) {
    // Shared: a worker may still be inside arrive_and_wait when this function returns.
    auto all_named = std::make_shared<std::latch>(runtime::Runtime::worker_count);
    for (std::size_t i = 0; i < runtime::Runtime::worker_count; ++i) {
        asio::post(runtime.executor(), [all_named] {
            log::set_thread_name(runtime::Runtime::worker_name);
            all_named->arrive_and_wait();
        });
    }
    all_named->wait();
}

}  // namespace

std::string quote_error_text(std::string_view text) {
    return log::quoted(text, needs_unicode_escape);
}

int run_process(AsyncMain async_main) {
    prepare_standard_descriptors();
    ignore_broken_pipes();
    raise_descriptor_limit();
    log::set_thread_name("main");

    std::optional<AsyncResult> result;
    try {
        runtime::Runtime runtime;
        name_workers(runtime);
        // The main thread's event loop is part of the runtime: it fails the same way.
        std::optional<asio::io_context> main_loop;
        try {
            main_loop.emplace(1);
        } catch (const boost::system::system_error& e) {
            runtime::fatal("Failed to build async runtime: " + e.code().message() + " (os error " +
                           std::to_string(e.code().value()) + ")");
        }
        asio::io_context& main_context = *main_loop;
        std::exception_ptr failure;
        asio::co_spawn(main_context, async_main(),
                       [&](std::exception_ptr error, AsyncResult value) {
                           if (error)
                               failure = std::move(error);
                           else
                               result.emplace(std::move(value));
                           // Whatever async_main left behind on this context does not keep
                           // the process alive.
                           main_context.stop();
                       });
        try {
            main_context.run();
        } catch (...) {
            failure = std::current_exception();
        }
        runtime.shutdown();
        if (failure)
            std::rethrow_exception(failure);
    } catch (const runtime::FatalError&) {
        // Reported where it was raised.
        return 101;
    } catch (const std::exception& e) {
        runtime::report_unhandled(e.what());
        return 101;
    } catch (...) {
        runtime::report_unhandled("unknown exception");
        return 101;
    }

    if (!result) {
        runtime::report_unhandled("async_main did not complete");
        return 101;
    }
    if (!*result) {
        runtime::write_stderr("Error: " + quote_error_text(result->error()) + "\n");
        return 1;
    }
    return 0;
}

}  // namespace korb_agent::app
