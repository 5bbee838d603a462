// Units: agent/hvx/service/flow_error.hpp and run_task_flow of task_context.hpp.
// How a flow's result becomes its task's final update and ERROR line: the SDK-layer error at
// the root of the chain is reported whatever phrases lie above it; any other error is reported
// as UNKNOWN ERROR, with its outermost phrase in the log line only.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/hvx/service/flow_error.hpp"
#include "agent/hvx/service/task_context.hpp"

namespace {

using namespace korb_agent::hvx;
using service::FlowError;
using service::FlowResult;
using service::TaskState;

// Takes the error by value and moves it into the unexpected side of a FlowResult. A plain SDK
// Error passed here converts to a FlowError first, so table rows can give either kind.
FlowResult failing(FlowError e) {
    return korb::unexpected(std::move(e));
}

TEST(FlowOutcome, SdkRootIsReportedWithoutItsPhrasesOtherRootsAreUnknown) {
    // One row: the operation's name and its result go in; state, message and error_line are what
    // must come out. An empty error_line means that no ERROR line is expected.
    struct Case {
        const char* name;
        std::string operation;
        FlowResult result;
        TaskState state;
        std::string message;
        std::optional<std::string> error_line;
    };
    // push_back moves each temporary row into the vector, whereas a braced list of rows would have
    // to copy every Case with its FlowResult.
    const std::vector<Case> cases = [] {
        std::vector<Case> v;
        v.push_back({"success", "add disk", FlowResult{}, TaskState::Completed,
                     "Operation add disk completed", std::nullopt});
        v.push_back({"sdk error alone", "start VM", failing(Error::job_lost()), TaskState::Failed,
                     "Operation start VM failed: Job lost", "Job lost"});
        // Neither phrase may show up in the outcome: both the message and the error line carry
        // only the root's text, "Invalid handle".
        v.push_back({"sdk error under two phrases", "stop VM",
                     failing(FlowError(Error::invalid_handle())
                                 .context("get VM config for stop VM")
                                 .context("outer phrase")),
                     TaskState::Failed, "Operation stop VM failed: Invalid handle",
                     "Invalid handle"});
        // The root text "deadline has elapsed" appears in neither expected string: the message
        // says UNKNOWN ERROR and the error line holds the phrase put on top of it.
        v.push_back({"other error with a phrase", "delete VM",
                     failing(FlowError::other("deadline has elapsed")
                                 .context("timeout waiting for notification task to send "
                                          "state/delete update")),
                     TaskState::Failed, "Operation delete VM failed: UNKNOWN ERROR",
                     "timeout waiting for notification task to send state/delete update"});
        // With no phrase added, the root's own text is the outermost one and becomes the error
        // line.
        v.push_back({"other error, bare", "create VN", failing(FlowError::other("plain message")),
                     TaskState::Failed, "Operation create VN failed: UNKNOWN ERROR",
                     "plain message"});
        v.push_back({"other error under two phrases", "reset VM",
                     failing(FlowError::other("channel closed")
                                 .context("notification command channel closed")
                                 .context("outermost")),
                     TaskState::Failed, "Operation reset VM failed: UNKNOWN ERROR", "outermost"});
        return v;
    }();
    // The checks are EXPECTs, so a row that fails does not keep later rows from running; the trace
    // names the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = service::flow_outcome(c.operation, c.result);
        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.error_line, c.error_line);
    }
}

TEST(FlowError, DisplayIsTheOutermostPhraseAndTheRootStaysFindable) {
    FlowError e(Error::invalid_parameter());
    EXPECT_EQ(e.display(), "Invalid parameter");
    EXPECT_EQ(e.sdk_error(), Error::invalid_parameter());
    // add_context changes e in place, while context below consumes it and returns the result; e is
    // moved from after that and must not be read again.
    e.add_context("first");
    FlowError outer = std::move(e).context("second");
    EXPECT_EQ(outer.display(), "second");
    EXPECT_EQ(outer.root_text(), "Invalid parameter");
    // Phrases are kept in the order they were added, innermost first, so display() matches the
    // last entry.
    EXPECT_EQ(outer.phrases(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(outer.sdk_error(), Error::invalid_parameter());

    const FlowError other = FlowError::other("root").context("phrase");
    EXPECT_EQ(other.sdk_error(), std::nullopt);
    EXPECT_EQ(other.display(), "phrase");

    // with_context keeps values and wraps errors of either kind.
    auto ok = service::with_context(korb::Expected<int, Error>(7), "unused");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    // A void result carrying a plain Error comes back with a FlowError as its error type, the
    // Error now being its root.
    auto wrapped = service::with_context(
        korb::Expected<void, Error>(korb::unexpected(Error::job_lost())), "phrase");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().display(), "phrase");
    EXPECT_EQ(wrapped.error().sdk_error(), Error::job_lost());
    // Wrapping a result that already holds a FlowError appends to its phrases instead of starting
    // a new chain. This moves from wrapped, so the checks on it come first.
    auto rewrapped = service::with_context(std::move(wrapped), "outer");
    EXPECT_EQ(rewrapped.error().phrases(), (std::vector<std::string>{"phrase", "outer"}));
}

}  // namespace
