/*
 * Log lines are followed from the KORB_ macros through filter, spans and formatting to the bytes
 * written. Most tests install a filter with Capture, log something, take the text back from a pipe
 * and compare it, usually with the colour sequences removed. The installed filter and descriptor
 * are shared by all threads of the process, so one Capture must end before the next begins. Tests
 * that need standard error or the one-time install run in a forked child and report through its
 * exit status.
 */
#include "agent/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/log/span.hpp"
#include "agent/runtime/task_local.hpp"
#include "tests/log/child.hpp"
#include "tests/support/log_text.hpp"

namespace {

namespace log = korb_agent::log;
using korb_test::without_styling;

// Installs a filter whose lines go into a pipe that the test reads back.
class Capture {
  public:
    explicit Capture(const char* spec) {
        // Without O_NONBLOCK, take() would wait forever on an empty pipe, because the write end
        // stays open in this process. The flag covers the write end too, so a test must not log
        // more than the pipe holds before it calls take().
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0)
            std::abort();
        std::vector<std::string> complaints;
        // Complaints about the spec are dropped here; a misspelt spec shows up as missing or
        // unexpected lines.
        log::install_for_testing(log::Filter::parse(spec, complaints), fds_[1]);
    }
    ~Capture() {
        std::vector<std::string> complaints;
        // The log must let go of the pipe before it is closed, or a later line could go to a
        // descriptor number reused for something else. This installs "off" and does not bring back
        // an earlier filter, so captures cannot be nested.
        log::install_for_testing(log::Filter::parse("off", complaints), -1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    std::string take() {
        std::string text;
        char buffer[4096];
        // Reads until the pipe is empty, when read returns -1 and ends the loop. The text is
        // removed from the pipe, so a second call returns just what was logged in between.
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

  private:
    int fds_[2];
};

std::string utc_seconds_now() {
    // Gives the first 19 characters of a line's timestamp, in UTC and without the fraction.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

TEST(Line, FormatOfAMainThreadLine) {
    log::set_thread_name("main");
    Capture capture("info");
    // The second may change while the line is being logged, so the time is taken on both sides and
    // either value is accepted.
    const auto before = utc_seconds_now();
    // Must stay directly above the logging call: anything inserted between the two makes the
    // expected line number wrong.
    const int line = __LINE__ + 1;
    KORB_INFO("korb_agent", "Web server listening on Unix socket");
    const auto after = utc_seconds_now();
    const auto raw = capture.take();
    const auto text = without_styling(raw);

    // "YYYY-MM-DDTHH:MM:SS.ffffffZ", then the level, the padded thread name and the rest.
    ASSERT_GT(text.size(), 27u) << text;
    // Offsets in the timestamp: 0 to 18 are date and time, 19 is the dot, 20 to 25 the
    // microseconds and 26 the Z.
    const auto seconds = text.substr(0, 19);
    EXPECT_TRUE(seconds == before || seconds == after) << seconds << " vs " << before;
    EXPECT_EQ(text[19], '.');
    EXPECT_TRUE(std::all_of(text.begin() + 20, text.begin() + 26, ::isdigit)) << text;
    auto rest = text.substr(26);
    ASSERT_EQ(rest.substr(0, 7), "Z  INFO") << text;
    rest = rest.substr(7);
    // The padding can be wider if an earlier test in this process named a thread with a longer
    // name, so all but one of the spaces are dropped.
    rest = rest.substr(rest.find_first_not_of(' ') - 1);  // the name is right-aligned
    EXPECT_EQ(rest, " main #01 tests/log/log_test.cpp:" + std::to_string(line) +
                        ": Web server listening on Unix socket\n");

    // The styled pieces: dim time, green level, dim location, each followed by a reset.
    EXPECT_EQ(raw.substr(0, 4), "\x1b[2m");
    // Checked on the raw text, since removing the styling would hide a wrong colour or a lost
    // reset.
    EXPECT_NE(raw.find("Z\x1b[0m \x1b[32m INFO\x1b[0m "), std::string::npos) << raw;
    EXPECT_NE(raw.find("\x1b[2mtests/log/log_test.cpp\x1b[0m\x1b[2m:\x1b[0m\x1b[2m" +
                       std::to_string(line) + ":\x1b[0m Web"),
              std::string::npos)
        << raw;
}

TEST(Line, LevelsAndTheirColours) {
    Capture capture("trace");
    KORB_TRACE("t", "m");
    KORB_DEBUG("t", "m");
    KORB_INFO("t", "m");
    KORB_WARN("t", "m");
    KORB_ERROR("t", "m");
    const auto raw = capture.take();
    // The padding to five characters lies inside the coloured part, hence the space before INFO
    // and WARN.
    for (const char* styled :
         {"\x1b[35mTRACE\x1b[0m", "\x1b[34mDEBUG\x1b[0m", "\x1b[32m INFO\x1b[0m",
          "\x1b[33m WARN\x1b[0m", "\x1b[31mERROR\x1b[0m"})
        EXPECT_NE(raw.find(styled), std::string::npos) << styled;
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 5);
}

TEST(Line, MessageEscapesAndFields) {
    Capture capture("info");
    // The fields stand in their own parentheses so that the macro takes the whole list as one
    // argument. The three kinds differ in output: text is quoted and escaped, display is written
    // bare, and debug shows an optional as None or Some(...).
    KORB_EVENT(
        log::Level::Warn, "korb_agent::hvx::sdk",
        (log::text("vm_uuid", "a\"b\nc"), log::display("force", true), log::display("port", 22),
         log::debug("name", std::nullopt), log::debug("path", std::string("/p"))),
        "HVX_SDK: {}() failed: {}", "HvxVm_Start", "bell\x07 esc\x1b");
    const auto raw = capture.take();
    const auto text = without_styling(raw);
    // Drops the time, thread and location, which vary, and compares the rest through the line
    // break.
    const auto message = text.substr(text.find("HVX_SDK"));
    EXPECT_EQ(message,
              "HVX_SDK: HvxVm_Start() failed: bell\\x07 esc\\x1b vm_uuid=\"a\\\"b\\nc\" "
              "force=true port=22 name=None path=Some(\"/p\")\n");
    EXPECT_NE(raw.find("\x1b[3mvm_uuid\x1b[0m\x1b[2m=\x1b[0m\"a"), std::string::npos) << raw;
}

TEST(Line, ClientTextCannotForgeLines) {
    Capture capture("info");
    // The text after the line break imitates a complete log line; unescaped, it would look like a
    // real event.
    const std::string name = "vm\n2026-01-01T00:00:00.000000Z  INFO main #01 forged";
    KORB_INFO("korb_agent", "VM {} not found", log::escaped(name));
    const auto text = capture.take();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// A MiB of client text in each place a line takes it from (a span field, the message, a text
// field, a debug field) is cut once in each, to 1 KiB and the marker.
TEST(Line, ClientTextOfAnyLengthIsCutInEveryPartOfTheLine) {
    Capture capture("info");
    const std::string huge(1 << 20, 'x');
    const std::string kept(1024, 'x');
    const auto span = KORB_SPAN(log::Level::Info, "korb_agent::hvx::service", "create_vm",
                                (log::text("vm_name", huge)));
    // The guard needs a name: a temporary would leave the span again before the event is logged.
    const auto entered = span.enter();
    KORB_EVENT(log::Level::Info, "korb_agent::compute",
               (log::text("name", huge), log::debug("path", huge)), "VM '{}' created",
               log::escaped(huge));
    const auto text = without_styling(capture.take());
    // Four cut copies of 1027 bytes make 4108, so 6 KiB leaves room for the rest of the line but
    // not for an uncut MiB.
    EXPECT_LT(text.size(), 6u * 1024) << text.substr(0, 300);
    EXPECT_NE(text.find("create_vm{vm_name=\"" + kept + "...\"}: "), std::string::npos);
    EXPECT_NE(text.find(": VM '" + kept + "...' created name=\"" + kept + "...\" path=Some(\"" +
                        kept + "...\")\n"),
              std::string::npos)
        << text.substr(0, 300);
}

int g_evaluated = 0;
// Counts its own calls, which shows whether the macro evaluated its arguments.
int counted() {
    return ++g_evaluated;
}

TEST(CallSite, ExcludedSiteEvaluatesNothingAndFollowsTheInstalledFilter) {
    // Hidden and shown alternate, so a call site that kept its decision from the previous filter
    // would fail on the next row.
    const struct {
        const char* spec;
        bool shown;
    } cases[] = {{"korb_agent=warn", false},
                 {"korb_agent=info", true},
                 {"warn", false},
                 {"korb_agent::compute=trace", true},
                 {"off", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        Capture capture(c.spec);
        g_evaluated = 0;
        // One call site, decided anew for each installed filter.
        KORB_EVENT(log::Level::Info, "korb_agent::compute", (log::display("n", counted())),
                   "value {}", counted());
        // Two calls when shown: one for the field and one for the message argument.
        EXPECT_EQ(g_evaluated, c.shown ? 2 : 0);
        EXPECT_EQ(capture.take().empty(), !c.shown);
    }
}

TEST(Spans, NestedFieldsOutermostFirstAndFiltered) {
    Capture capture("info,korb_agent::hvx::service=warn");
    {
        auto request = KORB_SPAN(log::Level::Info, "korb_agent::compute", "grpc_request",
                                 (log::text("task_name", "START_VE"), log::text("task_id", "t1")));
        auto entered_request = request.enter();
        // Filtered out: its INFO span does not pass korb_agent::hvx::service=warn.
        auto hidden = KORB_SPAN(log::Level::Info, "korb_agent::hvx::service", "hidden", ());
        // A span that is filtered out can still be entered; it adds nothing to the prefix, and
        // spans entered after it attach to the outer one.
        EXPECT_FALSE(hidden.enabled());
        auto entered_hidden = hidden.enter();
        // Same target as the hidden span, but WARN passes the directive.
        auto op = KORB_SPAN(log::Level::Warn, "korb_agent::hvx::service", "start_vm",
                            (log::text("vm_uuid", "u1")));
        auto entered_op = op.enter();
        auto bare = KORB_SPAN(log::Level::Info, "korb_agent", "bare", ());
        {
            // The inner block ends this guard early, so the next event shows that leaving a span
            // restores the list before it.
            auto entered_bare = bare.enter();
            KORB_WARN("korb_agent", "inside");
        }
        KORB_WARN("korb_agent", "after bare");
    }
    KORB_WARN("korb_agent", "outside");
    const auto text = without_styling(capture.take());
    EXPECT_NE(text.find(" #"), std::string::npos);
    EXPECT_NE(text.find("grpc_request{task_name=\"START_VE\" task_id=\"t1\"}:"
                        "start_vm{vm_uuid=\"u1\"}:bare: tests/log/log_test.cpp:"),
              std::string::npos)
        << text;
    // Matches the "after bare" line alone: in the "inside" line, start_vm is followed by ":bare".
    EXPECT_NE(text.find("start_vm{vm_uuid=\"u1\"}: tests/log/log_test.cpp:"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    const auto last = text.substr(text.rfind("outside") - 60);
    EXPECT_EQ(last.find("grpc_request"), std::string::npos) << last;
}

TEST(Spans, FollowTheTaskLocalNotTheThread) {
    Capture capture("info");
    korb_agent::runtime::TaskLocal task;
    auto span = KORB_SPAN(log::Level::Info, "korb_agent", "op", (log::display("n", 7)));
    // Held outside the threads so that one can enter the span and another can leave it.
    std::optional<log::Entered> entered;
    // Each thread is joined before the next step, so the task's state is never used by two threads
    // at once.
    std::thread([&] {
        korb_agent::runtime::ScopedTaskLocal scope(task);
        entered.emplace(span.enter());
    }).join();
    // The span stays with the task: another thread running the task sees it ...
    std::thread([&] {
        korb_agent::runtime::ScopedTaskLocal scope(task);
        KORB_INFO("korb_agent", "resumed");
        entered.reset();  // ... and leaving it there restores the task's previous list.
        KORB_INFO("korb_agent", "left");
    }).join();
    // ... while this thread, running no task, never had it.
    KORB_INFO("korb_agent", "main");
    const auto text = without_styling(capture.take());
    EXPECT_NE(text.find("op{n=7}: tests/log/log_test.cpp:"), std::string::npos) << text;
    // The one brace belongs to the "resumed" line, so neither "left" nor "main" carries the span.
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 1) << text;
    EXPECT_FALSE(task.spans);
}

TEST(Threads, NamesAlignToTheLongestAndUnnamedThreadsShowNone) {
    Capture capture("info");
    log::set_thread_name("main");
    // The worker logs before the final main line, so its 13-character name already sets the width:
    // "main" gets nine spaces of padding plus the separator.
    std::thread([] {
        log::set_thread_name("longer-worker");
        KORB_INFO("t", "worker");
    }).join();
    std::thread([] { KORB_INFO("t", "unnamed"); }).join();
    KORB_INFO("t", "main");
    const auto text = without_styling(capture.take());
    EXPECT_NE(text.find(" INFO longer-worker #"), std::string::npos) << text;
    // An unnamed thread: the number follows the level directly, with two digits at least.
    const auto unnamed = text.find(" INFO #");
    ASSERT_NE(unnamed, std::string::npos) << text;
    // " INFO #" is seven characters long, so the digits of the thread number are at offsets 7 and
    // 8.
    EXPECT_TRUE(::isdigit(text[unnamed + 7]) && ::isdigit(text[unnamed + 8])) << text;
    EXPECT_NE(text.find("unnamed", unnamed), std::string::npos);
    EXPECT_NE(text.find(" INFO          main #01 "), std::string::npos) << text;
}

TEST(Failures, LostLinesAreReportedOnStandardError) {
    const auto unformattable = korb_test::run_in_child([] {
        Capture capture("info");
        // fmt::runtime moves the format check to run time, where two placeholders with one
        // argument fail. The next event shows that logging goes on afterwards.
        KORB_INFO("korb_agent", fmt::runtime("{} and {}"), 1);
        KORB_INFO("korb_agent", "still logging");
        return without_styling(capture.take()).find("still logging") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(unformattable.status, 0);
    // rfind with position 0 tests for a prefix, which leaves the line number and the reason open.
    EXPECT_EQ(unformattable.err.rfind("log: cannot format an event at tests/log/log_test.cpp:", 0),
              0u)
        << unformattable.err;

    const auto broken_pipe = korb_test::run_in_child([] {
        ::signal(SIGPIPE, SIG_IGN);
        // With the read end closed, a write fails with EPIPE. SIGPIPE has to be ignored first,
        // because its default action would kill the child before the failure could be reported.
        int fds[2];
        if (::pipe(fds) != 0)
            return 2;
        ::close(fds[0]);
        std::vector<std::string> complaints;
        log::install_for_testing(log::Filter::parse("info", complaints), fds[1]);
        KORB_INFO("korb_agent", "lost");
        KORB_INFO("korb_agent", "lost too");
        return 0;
    });
    EXPECT_EQ(broken_pipe.status, 0);
    // Each lost line gets its own report. The wording says standard output although the lines were
    // sent to fds[1].
    EXPECT_EQ(broken_pipe.err,
              "log: cannot write a line to standard output: Broken pipe (os error 32)\n"
              "log: cannot write a line to standard output: Broken pipe (os error 32)\n");
}

TEST(Install, ReadsKorbLogOnceAndComplainsOnStandardError) {
    // Each row gets a fresh child, because install() succeeds once per process and the environment
    // change must not reach the other rows. `shown` lists the messages in the order they are
    // logged.
    const struct {
        const char* value;  // null: unset
        std::vector<const char*> shown;
        std::string err;
    } cases[] = {
        {nullptr, {"error"}, ""},
        {"", {"error"}, ""},
        {"korb_agent=loud",
         {"error"},
         "ignoring `korb_agent=loud`: error parsing level filter: expected one of \"off\", "
         "\"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n"},
        {"debug", {"debug", "info", "error"}, ""},
        {"korb_common::socket", {}, ""},
        {"korb_agent=inf\xFF", {"error"}, ""},  // not text: as if unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Expectations that fail in a child would not reach the parent, so exit codes tell the
        // steps apart: 3 when the first install fails, 4 when the second does not give the
        // expected error.
        const auto result = korb_test::run_in_child([&] {
            if (c.value)
                ::setenv("KORB_LOG", c.value, 1);
            else
                ::unsetenv("KORB_LOG");
            if (!log::install())
                return 3;
            KORB_DEBUG("korb_agent", "debug");
            KORB_INFO("korb_agent", "info");
            KORB_ERROR("korb_agent", "error");
            const auto again = log::install();
            return !again && again.error() == "Unable to install global subscriber" ? 0 : 4;
        });
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        std::string expected;
        for (const char* word : c.shown)
            expected += word;
        std::string got;
        const auto out = without_styling(result.out);
        // Collects the message of each line: the first ": " comes after the line number, as in
        // "log_test.cpp:614: debug". For the "debug" row the pieces join to "debuginfoerror".
        for (std::size_t at = 0; (at = out.find(": ", at)) != std::string::npos;) {
            const auto end = out.find('\n', at);
            got += out.substr(at + 2, end - at - 2);
            at = end;
        }
        EXPECT_EQ(got, expected) << out;
    }
}

}  // namespace
