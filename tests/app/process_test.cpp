// The process shell around async_main: exit statuses, the error line, descriptors, signals.
#include "agent/app/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/log/child.hpp"
#include "tests/support/log_text.hpp"

namespace {

namespace asio = boost::asio;
namespace app = korb_agent::app;
namespace runtime = korb_agent::runtime;
using Result = korb::Expected<void, std::string>;

// Runs app::run_process in a child process, because the tests close descriptors, install a logger
// and raise fatal errors, which would otherwise affect the test runner itself.
korb_test::ChildResult run(std::function<asio::awaitable<Result>()> async_main,
                           std::function<void()> prepare = {}) {
    return korb_test::run_in_child([&] { return app::run_process(async_main); }, prepare);
}

bool is_dev_null(int fd) {
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat a {
    }, b{};
    // For a device node st_rdev identifies the device, so equal values mean the same device;
    // S_ISCHR rules out other kinds of file. A closed descriptor makes fstat fail and gives false.
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
           S_ISCHR(a.st_mode);
}

TEST(Process, ExitStatusAndErrorLine) {
    const struct {
        const char* name;
        std::function<asio::awaitable<Result>()> async_main;
        // The rows expect 0 for success, 1 for an error returned by async_main, and 101 for a
        // fatal error or exception that escapes it.
        int status;
        std::string err;  // exact, or a required part when `err_exact` is false
        bool err_exact;
    } cases[] = {
        {"success", []() -> asio::awaitable<Result> { co_return Result{}; }, 0, "", true},
        {"error text",
         []() -> asio::awaitable<Result> {
             co_return korb::unexpected(std::string(
                 "Failed to create listener: IO error: Address already in use (os error 98)"));
         },
         1,
         "Error: \"Failed to create listener: IO error: Address already in use (os error 98)\"\n",
         true},
        {"fatal error in async_main",
         []() -> asio::awaitable<Result> {
             // The co_return after this call keeps the lambda a coroutine; without it the body
             // would run during the plain call that is meant to return the awaitable.
             runtime::fatal("Failed to build reflection service");
             co_return Result{};
         },
         101, "fatal error in thread 'main'", false},
        {"exception in async_main",
         []() -> asio::awaitable<Result> {
             throw std::runtime_error("boom");
             co_return Result{};
         },
         101, "boom", false},
        // A fatal error inside a task ends that task only.
        {"fatal error in a task",
         []() -> asio::awaitable<Result> {
             // The inner lambda is called at once and its closure dies with this statement. That
             // works because it captures nothing: captures live in the closure, not in the
             // coroutine frame, and would dangle once the task runs.
             auto task = runtime::spawn("doomed", []() -> asio::awaitable<int> {
                 runtime::fatal("task broke");
                 co_return 1;
             }());
             auto joined = co_await task.join();
             // A join that succeeds turns into an error here, so the expected status 0 also proves
             // that the joiner was told of the failure.
             if (joined)
                 co_return korb::unexpected(std::string("join succeeded"));
             co_return Result{};
         },
         0, "fatal error in thread 'asio'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.async_main);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.err_exact)
            EXPECT_EQ(result.err, c.err);
        else
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

TEST(Process, QuotedFormOfTheErrorText) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"line\nfeed\r\ttab", "\"line\\nfeed\\r\\ttab\""},
        {std::string("nul\0", 4) + "\x01\x1b\x7f", "\"nul\\0\\u{1}\\u{1b}\\u{7f}\""},
        {"back\\slash it's", "\"back\\\\slash it's\""},
        // Combining marks are escaped, precomposed letters and other scripts are not.
        {"e\xCC\x81 \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
         "\"e\\u{301} \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
        // Non-printable: C1 control, no-break space, zero-width space, private use, unassigned.
        {"\xC2\x85|\xC2\xA0|\xE2\x80\x8B|\xEE\x80\x80|\xCD\xB8",
         "\"\\u{85}|\\u{a0}|\\u{200b}|\\u{e000}|\\u{378}\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::quote_error_text(c.text), c.quoted) << c.text;

    // And through the process: one line on standard error.
    const auto result = run(
        []() -> asio::awaitable<Result> { co_return korb::unexpected(std::string("a \"b\"\nc")); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: \"a \\\"b\\\"\\nc\"\n");
}

TEST(Process, PreparesDescriptorsSignalsAndThreads) {
    // async_main checks the process from inside and reports what is wrong as its error.
    auto check = []() -> asio::awaitable<Result> {
        // Findings are collected rather than returned at the first one, so a single run reports
        // them together through the error line.
        std::string wrong;
        if (!is_dev_null(0))
            wrong += "fd 0 not /dev/null; ";
        // On Linux the thread id of the main thread equals the process id.
        if (::syscall(SYS_gettid) != ::getpid())
            wrong += "async_main not on the main thread; ";
        // A write into a pipe without reader fails with EPIPE instead of killing the process.
        int p[2];
        if (::pipe(p) != 0)
            co_return korb::unexpected(std::string("pipe"));
        ::close(p[0]);
        // With the read end closed, the default action of SIGPIPE would end the process here.
        // errno is looked at only after write has returned -1, since it means nothing otherwise.
        if (::write(p[1], "x", 1) != -1 || errno != EPIPE)
            wrong += "no EPIPE; ";
        ::close(p[1]);
        std::vector<std::string> complaints;
        korb_agent::log::install_for_testing(korb_agent::log::Filter::parse("info", complaints), 1);
        KORB_INFO("korb_agent", "from main");
        auto task = runtime::spawn("logger", []() -> asio::awaitable<int> {
            KORB_INFO("korb_agent", "from a worker");
            co_return 0;
        }());
        (void)co_await task.join();
        if (wrong.empty())
            co_return Result{};
        co_return korb::unexpected(wrong);
    };
    const auto result = run(check, [] { ::close(0); });
    EXPECT_EQ(result.status, 0) << result.err;
    const auto out = korb_test::without_styling(result.out);
    // The main thread is matched with its number, the worker only up to the number sign, so any
    // worker may have run the task.
    EXPECT_NE(out.find(" main #01 "), std::string::npos) << out;
    EXPECT_NE(out.find(" asio #"), std::string::npos) << out;

    // Standard output and error closed: both become /dev/null and the process runs as before.
    const auto closed = korb_test::run_in_child([] {
        ::close(1);
        ::close(2);
        // With descriptor 2 on /dev/null no error text can reach the parent, so the exit status is
        // the only evidence: "not reopened" would show as 1 instead of 0.
        return app::run_process([]() -> asio::awaitable<Result> {
            if (!is_dev_null(1) || !is_dev_null(2))
                co_return korb::unexpected(std::string("not reopened"));
            co_return Result{};
        });
    });
    EXPECT_EQ(closed.status, 0);
}

}  // namespace
