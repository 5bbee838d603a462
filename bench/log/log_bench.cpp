// Cost of a log call site: excluded by the filter, and emitted as a full line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/log/log.hpp"
#include "agent/log/span.hpp"

namespace {

namespace log = korb_agent::log;
using Clock = std::chrono::steady_clock;

void install(const char* spec, int fd) {
    std::vector<std::string> complaints;
    log::install_for_testing(log::Filter::parse(spec, complaints), fd);
}

// The clock is read only twice, around the whole loop, because a body of a few nanoseconds would
// be swamped by a clock read of its own. The index goes to the body so that the argument differs
// from call to call. iterations is the divisor and must be above zero.
template <class F>
double ns_per_call(long iterations, F&& body) {
    const auto start = Clock::now();
    for (long i = 0; i < iterations; ++i)
        body(i);
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    return elapsed.count() / static_cast<double>(iterations);
}

}  // namespace

int main() {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::set_thread_name("main");
    std::string uuid = "5c1c2a8e-46a4-4e8b-9d3c-2f0b6b4c9e11";

    // An excluded site: a level comparison and one load; the arguments are never evaluated.
    install("warn", null_fd);
    // Excluded calls are so short that they need many repetitions: at 1 ns each, 200 million take
    // 0.2 s, while one million would last only 1 ms.
    const long excluded_n = 200'000'000;
    const double excluded = ns_per_call(excluded_n, [&](long i) {
        KORB_DEBUG("korb_agent::compute", "VE {} changed ({})", uuid, i);
    });
    // Excluded by a target directive while the level alone would pass.
    install("info,korb_agent::compute=warn", null_fd);
    const double excluded_target = ns_per_call(excluded_n, [&](long i) {
        KORB_INFO("korb_agent::compute", "VE {} changed ({})", uuid, i);
    });

    install("info", null_fd);
    const long emitted_n = 1'000'000;
    // Same macro, target and arguments as the loop before; only the filter has changed, so the gap
    // between the two figures is the price of producing the line.
    const double emitted = ns_per_call(emitted_n, [&](long i) {
        KORB_INFO("korb_agent::compute", "VE {} changed ({})", uuid, i);
    });
    auto span = KORB_SPAN(log::Level::Info, "korb_agent::compute", "grpc_request",
                          (log::text("task_name", "START_VE"), log::text("task_id", uuid),
                           log::text("request_id", uuid)));
    // The span is entered only after the plain figure has been taken, and entered lives until main
    // returns, so the last loop alone runs inside it.
    auto entered = span.enter();
    const double emitted_span = ns_per_call(emitted_n, [&](long i) {
        KORB_EVENT(log::Level::Info, "korb_agent::compute", (log::display("n", i)), "VE {} changed",
                   log::escaped(uuid));
    });

    std::printf("log call site, excluded by level:          %8.2f ns/call\n", excluded);
    std::printf("log call site, excluded by target:         %8.2f ns/call\n", excluded_target);
    // 1e9 / ns turns the cost into a rate: 500 ns per line is 2,000,000 lines/s.
    std::printf("log line emitted to /dev/null:             %8.1f ns/line (%.0f lines/s)\n",
                emitted, 1e9 / emitted);
    std::printf("log line with span, field, escaped text:   %8.1f ns/line (%.0f lines/s)\n",
                emitted_span, 1e9 / emitted_span);
    return 0;
}
