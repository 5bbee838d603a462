// The fixture of the service operations' tests on the simulated host in this process, with the
// test standing in for the notification task: an operation run to its end, and an SDK failure
// at every call of each flow.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/hvx/error.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_service_fixture.hpp"

namespace korb_test {

class ServiceOperationTest : public SimServiceTest {
  protected:
    // Runs an operation to its end; its task updates, in order.
    std::vector<korb_agent::hvx::notifications::TaskStateUpdate> run(
        boost::asio::awaitable<void> operation) {
        auto task = korb_agent::runtime::spawn("operation", std::move(operation));
        auto joined = korb_test::block_on(task.join());
        EXPECT_TRUE(joined) << joined.error().to_string();
        return task_updates();
    }

    // A flow of `expect_each_sdk_failure_ends_cleanly`.
    struct Flow {
        const char* operation;
        std::function<boost::asio::awaitable<void>()> run;
        // Calls whose failure the flow passes over: the task still completes.
        std::function<bool(const std::string&)> harmless;
        // The control command that brings the restored host to where the flow starts ("" none).
        std::string prepare;
    };

    // Runs each flow with an SDK failure at each of its calls in turn: every run ends the task,
    // Completed when no call failed or the failing one is harmless, else Failed with the SDK
    // error's text in its message and in the log, and announcing nothing.
    void expect_each_sdk_failure_ends_cleanly(const std::vector<Flow>& flows) {
        for (const auto& flow : flows) {
            SCOPED_TRACE(flow.operation);
            const unsigned failing_runs =
                korb_test::fail_each_sdk_call(sim(), [&](const korb_test::SdkCall* failing) {
                    // Each run starts from the scenario's hosts and the flow's own preparation.
                    const std::string rules = failing
                                                  ? "fail " + failing->entry_point + " " +
                                                        std::to_string(failing->code) + " nth " +
                                                        std::to_string(failing->ordinal)
                                                  : "";
                    sim("clear");
                    sim("restore");
                    if (!flow.prepare.empty()) {
                        sim(flow.prepare);
                    }
                    take_commands();
                    sim("journal clear");
                    if (failing) {
                        sim(rules);
                    }
                    LogCapture log("info");
                    const auto updates = run(flow.run());
                    ASSERT_FALSE(updates.empty());
                    const auto& last = updates.back();
                    const std::string done =
                        std::string("Operation ") + flow.operation + " completed";
                    if (failing == nullptr || flow.harmless(failing->entry_point)) {
                        EXPECT_EQ(last.state, korb_agent::hvx::TaskState::Completed)
                            << last.message;
                        EXPECT_EQ(last.message, done);
                        return;
                    }
                    SCOPED_TRACE(failing->describe());
                    const std::string expected =
                        std::string("Operation ") + flow.operation +
                        " failed: " + korb_agent::hvx::Error::result(failing->code).display();
                    EXPECT_EQ(last.state, korb_agent::hvx::TaskState::Failed);
                    EXPECT_EQ(last.message, expected);
                    EXPECT_NE(log.text().find(expected + "\n"), std::string::npos) << log.text();
                    // A failed flow announces nothing (a migration announces the removal last).
                    EXPECT_TRUE(take_commands().empty());
                });
            EXPECT_GE(failing_runs, 3u);
        }
    }
};

}  // namespace korb_test
