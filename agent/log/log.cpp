/*
 * Decides which call sites may log and writes each admitted event as one coloured line.
 * install_filter stores the filter under the state mutex, raises g_generation and sets
 * g_min_level; a call site whose cached generation is stale then reaches decide, which asks the
 * filter and caches the answer. write_event builds the complete line in a buffer of its own
 * thread, and write_line sends it under a second mutex, so formatting in one thread does not hold
 * up another. Failures to format or write are reported on standard error.
 */
#include "agent/log/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <korb/utf8.hpp>

#include "agent/log/span_record.hpp"
#include "agent/runtime/stderr.hpp"
#include "agent/runtime/task_local.hpp"

namespace korb_agent::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// The source root, stripped from file names so that lines show paths from the repository root.
constexpr std::string_view kSourceRoot = KORB_LOG_SOURCE_ROOT;

struct State {
    std::mutex mutex;
    Filter filter;  // lets nothing through until installed
};

// The function-local static is constructed on first use, so a call site that runs during static
// initialisation still finds a usable mutex and filter.
State& state() {
    static State s;
    return s;
}

// Stays 0 until a filter is installed; decide refuses everything at 0 and caches nothing.
std::atomic<std::uint32_t> g_generation{0};
std::atomic<int> g_fd{STDOUT_FILENO};
std::atomic<bool> g_installed{false};
// The longest thread name printed so far. It only grows, so the columns widen once and then stay
// aligned.
std::atomic<std::size_t> g_name_width{0};
std::atomic<unsigned> g_next_thread_number{1};

thread_local std::string t_thread_name;

unsigned thread_number() noexcept {
    // Drawn at the thread's first call and then kept; the counter only rises, so a finished
    // thread's number is not handed out again.
    thread_local const unsigned number = g_next_thread_number.fetch_add(1);
    return number;
}

// Static initialisation runs on the main thread, which thereby gets number 1.
[[maybe_unused]] const unsigned g_main_thread_number = thread_number();

// A file name as the compiler saw it: absolute under the source root, or relative to the build
// directory when a compiler cache rewrote the paths (ccache's base_dir), as in
// "../../agent/net/http1.cpp"; both show as the path from the repository root.
std::string_view relative_file(const Callsite& site) noexcept {
    std::string_view file = site.file();
    // An empty root is a prefix of every name and would return here, before the relative prefixes
    // below are stripped.
    if (!kSourceRoot.empty() && file.starts_with(kSourceRoot)) {
        file.remove_prefix(kSourceRoot.size());
        return file;
    }
    while (true) {
        if (file.starts_with("../"))
            file.remove_prefix(3);
        else if (file.starts_with("./"))
            file.remove_prefix(2);
        else
            return file;
    }
}

void styled(std::string& out, std::string_view style, std::string_view text) {
    out += style;
    out += text;
    out += kReset;
}

void append_timestamp(std::string& out) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t day_us = 86'400'000'000;
    std::int64_t days = us / day_us;
    std::int64_t rest = us % day_us;
    // Division rounds towards zero, so times before 1970 leave a negative remainder. For -1
    // microsecond, days becomes -1 and rest 86399999999, the last microsecond of 1969-12-31.
    if (rest < 0) {
        rest += day_us;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    // An era is 400 years or 146097 days, and years start on 1 March here, which puts the leap day
    // at the end. Subtracting 146096 first makes the division round down for negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February and belong to the next
    // calendar year. For 1970-01-01, doe is 135080, yoe 369, doy 306 and mp 10, which gives day 1,
    // month 1 and year 369 + 1600 + 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const std::int64_t secs = rest / 1'000'000;
    out += kDim;
    if (year > 9999)
        out += '+';
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year,
                   month, day, secs / 3600, secs / 60 % 60, secs % 60, rest % 1'000'000);
    out += kReset;
}

void append_level(std::string& out, Level level) {
    switch (level) {
        case Level::Trace:
            styled(out, "\x1b[35m", "TRACE");
            break;
        case Level::Debug:
            styled(out, "\x1b[34m", "DEBUG");
            break;
        case Level::Info:
            // The leading blank pads the four-letter names to the five columns of the others.
            styled(out, "\x1b[32m", " INFO");
            break;
        case Level::Warn:
            styled(out, "\x1b[33m", " WARN");
            break;
        case Level::Error:
            styled(out, "\x1b[31m", "ERROR");
            break;
    }
}

void append_thread(std::string& out) {
    if (!t_thread_name.empty()) {
        const std::size_t len = t_thread_name.size();
        std::size_t width = g_name_width.load(std::memory_order_relaxed);
        // A failed exchange reloads width, so the loop also ends when another thread has meanwhile
        // stored a width of at least len.
        while (width < len &&
               !g_name_width.compare_exchange_weak(width, len, std::memory_order_relaxed)) {
        }
        // After a successful exchange width still holds the old, smaller value; without this the
        // subtraction below would wrap around to a huge count.
        width = std::max(width, len);
        out.append(width - len, ' ');
        out += t_thread_name;
        out += ' ';
    }
    fmt::format_to(std::back_inserter(out), "#{:02} ", thread_number());
}

void append_spans(std::string& out) {
    const auto* node =
        static_cast<const detail::SpanNode*>(runtime::current_task_local().spans.get());
    if (node == nullptr)
        return;
    // The list runs innermost first; lines show the outermost first.
    const detail::SpanNode* stack[64];
    std::size_t depth = 0;
    // With more than 64 open spans the innermost 64 are shown and the outer ones left out. The raw
    // pointers stay valid because the task's list head owns the whole chain and is not replaced
    // here.
    for (; node != nullptr && depth < std::size(stack);
         node = static_cast<const detail::SpanNode*>(node->outer.get()))
        stack[depth++] = node;
    while (depth > 0) {
        const auto& record = *stack[--depth]->record;
        styled(out, kBold, record.name);
        if (!record.fields.empty()) {
            styled(out, kBold, "{");
            out += record.fields;
            styled(out, kBold, "}");
        }
        styled(out, kDim, ":");
    }
    out += ' ';
}

void append_location(std::string& out, const Callsite& site) {
    styled(out, kDim, relative_file(site));
    styled(out, kDim, ":");
    out += kDim;
    fmt::format_to(std::back_inserter(out), "{}:", site.line());
    out += kReset;
    out += ' ';
}

// Lines longer than the pipe buffer may take several writes; the lock keeps lines of
// different threads from interleaving even then.
std::mutex g_write_mutex;

void write_line(int fd, std::string_view line) {
    std::lock_guard lock(g_write_mutex);
    // write may accept only part of the line, so the loop goes on with the remainder. An
    // interrupted call is repeated, and any other error gives up the rest of the line.
    while (!line.empty()) {
        const auto n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved at once, since later calls may overwrite errno.
            const int error = errno;
            char buffer[128];
            // This is the GNU form of strerror_r, which returns the text and need not place it in
            // buffer.
            const char* text = ::strerror_r(error, buffer, sizeof buffer);
            runtime::write_stderr(fmt::format(
                "log: cannot write a line to standard output: {} (os error {})\n", text, error));
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

namespace detail {

// Off is 5 and the highest Level is 4, so level_may_pass refuses every event until a filter is
// installed.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(LevelFilter::Off)};

void append_fields(std::string& out, const Field* fields, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ' ';
        styled(out, kItalic, fields[i].name);
        styled(out, kDim, "=");
        if (fields[i].form == Field::Form::Text)
            append_quoted(out, fields[i].value);
        else
            append_message_text(out, fields[i].value);
    }
}

// Formatting the complaint can itself throw, for instance for lack of memory; the fixed text then
// takes its place, as nothing may leave a noexcept function.
void report_unformattable(const Callsite& site, const char* what) noexcept {
    try {
        runtime::write_stderr(fmt::format("log: cannot format an event at {}:{}: {}\n",
                                          relative_file(site), site.line(), what));
    } catch (...) {
        runtime::write_stderr("log: cannot format an event\n");
    }
}

void write_event(const Callsite& site, std::string_view message, std::span<const Field> fields) {
    // Reused by all events of the thread to keep its capacity. Clearing it also drops what an
    // event that failed halfway left behind.
    thread_local std::string line;
    line.clear();
    try {
        append_timestamp(line);
        line += ' ';
        append_level(line, site.level());
        line += ' ';
        append_thread(line);
        append_spans(line);
        append_location(line, site);
        append_message_text(line, message);
        if (!fields.empty()) {
            line += ' ';
            append_fields(line, fields.data(), fields.size());
        }
        line += '\n';
    } catch (const std::exception& e) {
        report_unformattable(site, e.what());
        return;
    }
    write_line(g_fd.load(std::memory_order_relaxed), line);
}

namespace {
void install_filter(Filter filter, int fd) {
    auto& s = state();
    // The filter and the generation change under the same lock that decide takes, so a decision is
    // never cached under the generation of another filter.
    std::lock_guard lock(s.mutex);
    s.filter = std::move(filter);
    g_fd.store(fd, std::memory_order_relaxed);
    // A new generation invalidates every call site's cached decision.
    g_generation.fetch_add(1, std::memory_order_release);
    g_min_level.store(static_cast<std::uint8_t>(s.filter.most_verbose()),
                      std::memory_order_relaxed);
}
}  // namespace

}  // namespace detail

void install_for_testing(Filter filter, int fd) {
    detail::install_filter(std::move(filter), fd);
}

std::uint32_t Callsite::detail_generation() noexcept {
    return g_generation.load(std::memory_order_acquire);
}

bool Callsite::decide() const noexcept {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const std::uint32_t generation = g_generation.load(std::memory_order_relaxed);
    if (generation == 0)
        return false;
    const bool enabled = s.filter.enabled(level_, target_);
    // Generation 3 with an enabled site is stored as 7: shifting right gives back 3, and the low
    // bit is the answer.
    interest_.store((generation << 1) | (enabled ? 1u : 0u), std::memory_order_relaxed);
    return enabled;
}

korb::Expected<void, std::string> install() {
    // The exchange lets exactly one caller through, even when several threads call at once.
    // install_for_testing neither checks nor sets the flag.
    if (g_installed.exchange(true))
        return korb::unexpected(std::string("Unable to install global subscriber"));
    const char* value = std::getenv("KORB_LOG");
    std::string_view spec = value != nullptr ? value : "";
    // Text that is not UTF-8 counts as unset.
    if (!korb::is_valid_utf8(spec))
        spec = {};
    std::vector<std::string> complaints;
    auto filter = Filter::parse(spec, complaints);
    for (const auto& complaint : complaints)
        runtime::write_stderr(complaint + "\n");
    detail::install_filter(std::move(filter), STDOUT_FILENO);
    return {};
}

void set_thread_name(std::string_view name) {
    t_thread_name = std::string(name);
    // The main thread's kernel name is the process's own name (what ps and pgrep show): it
    // keeps it, and only the log lines call it by `name`.
    if (::gettid() == ::getpid())
        return;
    // The array is zeroed and at most 15 bytes are copied, so the name stays terminated within the
    // 16 bytes Linux allows.
    char os_name[16] = {};
    name.copy(os_name, sizeof os_name - 1);
    ::pthread_setname_np(::pthread_self(), os_name);
}

}  // namespace korb_agent::log
