/*
 * Checks how an unrecoverable error is reported and what follows from it. Calling fatal() writes
 * one line to stderr and throws a FatalError that carries the message and the call site, while
 * abort_on_fatal() runs a callable and either returns its result or ends the process. The last
 * test shows the same error coming out of a constructor, when a second Runtime is made beside a
 * living one.
 */
#include "agent/runtime/fatal.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "agent/runtime/runtime.hpp"

namespace korb_agent::runtime {
namespace {

TEST(Fatal, WritesOneReportLineAndThrows) {
    ::pthread_setname_np(::pthread_self(), "main");
    ::testing::internal::CaptureStderr();
    std::uint_least32_t line = 0;
    try {
        // Holds the line of the fatal() call just below, so the two statements must stay adjacent.
        line = std::source_location::current().line() + 1;
        fatal("Failed to build async runtime: Resource temporarily unavailable (os error 11)");
        FAIL() << "fatal returned";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.message(),
                  "Failed to build async runtime: Resource temporarily unavailable (os error 11)");
        EXPECT_STREQ(e.what(), e.message().c_str());
        EXPECT_EQ(e.location().line(), line);
    }
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "fatal error in thread 'main' at tests/runtime/fatal_test.cpp:" + std::to_string(line) +
            ": Failed to build async runtime: Resource temporarily unavailable (os error "
            "11)\n");
}

TEST(Fatal, AbortOnFatalPassesResultsThroughAndAbortsOnAnyFailure) {
    EXPECT_EQ(abort_on_fatal([] { return 0; }), 0);
    // This style runs the test binary again for the child process instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(abort_on_fatal([] { fatal("job status must be readable"); }),
                 "fatal error in thread '[^']*' at tests/runtime/fatal_test.cpp:[0-9]+: job status "
                 "must be readable\naborting: a fatal error occurred inside an SDK callback");
    EXPECT_DEATH(abort_on_fatal([]() -> int { throw std::out_of_range("vector"); }),
                 "unhandled exception: vector\naborting");
}

TEST(Runtime, OnlyOneAtATime) {
    Runtime rt;
    EXPECT_EQ(rt.context().get_executor(), rt.executor());
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(Runtime second, FatalError);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to build async runtime"),
              std::string::npos);
    // The refused constructor must leave the first runtime registered.
    EXPECT_EQ(Runtime::current(), &rt);
}

}  // namespace
}  // namespace korb_agent::runtime
