// The agent's log: structured events with a level and a target, filtered by the directives of
// the environment variable KORB_LOG and written as one coloured line each on standard output.
//
//   KORB_INFO("korb_agent", "Web server listening on http://{}", address);
//   KORB_EVENT(log::Level::Warn, "korb_agent::hvx::sdk", (log::text("call", name)), "failed");
//
// Each call site keeps the filter's decision for itself; a site the filter excludes costs a
// level comparison and a load, and formats nothing (the arguments are not even evaluated).
// Spans: see span.hpp. Client-provided text: see escape.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <korb/expected.hpp>

#include "agent/log/escape.hpp"
#include "agent/log/field.hpp"
#include "agent/log/filter.hpp"
#include "agent/log/level.hpp"

namespace korb_agent::log {

// Reads KORB_LOG, complains on standard error about every directive that does not parse, and
// makes standard output the process-wide receiver of log events. Once per process: a second
// call fails with "Unable to install global subscriber", which the caller raises as fatal.
korb::Expected<void, std::string> install();

// Installs `filter` with output to `fd` (-1: none), replacing whatever was installed, as often
// as wanted: for tests and benchmarks, which switch filters and outputs within one process.
// Complaints of the filter's parse are the caller's.
void install_for_testing(Filter filter, int fd);

// Names the calling thread in log lines, and for the operating system (truncated to 15 bytes)
// unless it is the process's main thread, whose kernel name is the process's own name. Threads
// that never call it (the SDK's own threads) show no name.
void set_thread_name(std::string_view name);

// One log statement or span definition in the source; lives in a static at the call site.
class Callsite {
  public:
    constexpr Callsite(Level level, std::string_view target, const char* file, int line) noexcept
        : level_(level), target_(target), file_(file), line_(line) {}

    Level level() const noexcept { return level_; }
    std::string_view target() const noexcept { return target_; }
    const char* file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

    // Whether the installed filter lets this site through; decided once per installed filter.
    bool enabled() const noexcept {
        const std::uint32_t cached = interest_.load(std::memory_order_relaxed);
        if ((cached >> 1) == detail_generation()) [[likely]]
            return (cached & 1u) != 0;
        return decide();
    }

  private:
    static std::uint32_t detail_generation() noexcept;
    bool decide() const noexcept;

    Level level_;
    std::string_view target_;
    const char* file_;
    int line_;
    // (filter generation << 1) | enabled; generation 0 never matches an installed filter.
    mutable std::atomic<std::uint32_t> interest_{0};
};

namespace detail {

// The least severe level any directive of the installed filter can let through (Off = 5 when
// nothing is installed).
extern std::atomic<std::uint8_t> g_min_level;

// Formats the line (time, level, thread, spans, location, message, fields) and writes it.
void write_event(const Callsite& site, std::string_view message, std::span<const Field> fields);

// An event whose message cannot be formatted is skipped with a complaint on standard error.
void report_unformattable(const Callsite& site, const char* what) noexcept;

}  // namespace detail

// Whether any directive of the installed filter can let an event of `level` through: the
// first, cheapest test of every call site, made before `Callsite::enabled`.
inline bool level_may_pass(Level level) noexcept {
    return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

// Writes the event of `site`, which the caller found enabled: the message formatted from
// `format` and `args`, then `fields`. An event whose message cannot be formatted is skipped
// with a complaint on standard error. The macros below are the usual way in; a call site that
// must do work of its own before its message exists (only when the line is wanted) calls
// `level_may_pass`, `Callsite::enabled` and this itself.
template <class... Args>
void emit(const Callsite& site, std::initializer_list<Field> fields,
          fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer message;
    try {
        fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        detail::report_unformattable(site, e.what());
        return;
    }
    detail::write_event(site, std::string_view(message.data(), message.size()),
                        std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace korb_agent::log

#define KORB_LOG_UNPAREN(...) __VA_ARGS__

// KORB_EVENT(level, target, (field, ...), format, args...): an event with fields.
// The field list is parenthesised and may be empty: ().
#define KORB_EVENT(level_, target_, fields_, ...)                                                  \
    do {                                                                                           \
        static constinit ::korb_agent::log::Callsite korb_log_site_{(level_), (target_), __FILE__, \
                                                                    __LINE__};                     \
        if (::korb_agent::log::level_may_pass(level_) && korb_log_site_.enabled()) {               \
            ::korb_agent::log::emit(korb_log_site_, {KORB_LOG_UNPAREN fields_}, __VA_ARGS__);      \
        }                                                                                          \
    } while (0)

#define KORB_TRACE(target_, ...) \
    KORB_EVENT(::korb_agent::log::Level::Trace, target_, (), __VA_ARGS__)
#define KORB_DEBUG(target_, ...) \
    KORB_EVENT(::korb_agent::log::Level::Debug, target_, (), __VA_ARGS__)
#define KORB_INFO(target_, ...) KORB_EVENT(::korb_agent::log::Level::Info, target_, (), __VA_ARGS__)
#define KORB_WARN(target_, ...) KORB_EVENT(::korb_agent::log::Level::Warn, target_, (), __VA_ARGS__)
#define KORB_ERROR(target_, ...) \
    KORB_EVENT(::korb_agent::log::Level::Error, target_, (), __VA_ARGS__)
