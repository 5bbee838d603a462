// The notification task started through ServiceStarter and stopped through ServiceStopper, on
// the simulated host in this process: a task that ended by a fatal error (an SDK call the agent
// treats as infallible refused) is reported at the stop with its cause; an orderly one is not.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/hvx/error.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/runtime/cancellation.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_test::LogCapture;
using korb_test::sim;
using service::Service;

constexpr HvxResult kCode = HVX_ERR_INVALID_HANDLE;

// The lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

class ServiceStopTest : public korb_test::SimTaskTest {};

TEST_F(ServiceStopTest, ANotificationTaskEndedByAFatalErrorIsReportedAtTheStop) {
    struct Case {
        const char* name;
        std::optional<std::string> refused;  // the entry point refused once, if any
    };
    const Case cases[] = {
        // The log-in job's return code, read by the task that awaits the job.
        {"log-in job's return code", std::string("HvxJob_GetRetCode")},
        // The first job result's parameter count: the log-in's, or the snapshot's VM list.
        {"result's parameter count", std::string("HvxResult_GetParamsCount")},
        {"no fault", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim("clear");
        if (c.refused) {
            sim("fail " + *c.refused + " " + std::to_string(kCode) + " nth 1");
        }
        LogCapture log("info");
        auto [state_tx, state_rx] = notifications::state_update_channel();
        auto [service, starter] = Service::create(*sdk::API, std::move(state_tx));
        runtime::CancellationToken token;
        auto stopper = std::move(starter).start(token);
        if (c.refused) {
            // It ends on its own, before the stop.
            ASSERT_TRUE(korb_test::eventually([&] { return stopper.task_ended(); })) << log.text();
        } else {
            // Running: logged in, its snapshot sent.
            ASSERT_TRUE(korb_test::eventually([&] {
                return log.text().find("Event processing started.") != std::string::npos;
            })) << log.text();
            EXPECT_FALSE(stopper.task_ended());
        }
        korb_test::run_task(std::move(stopper).terminate());
        sim("clear");

        const auto reported = lines_with(log.text(), "Failed to join service");
        if (!c.refused) {
            EXPECT_TRUE(reported.empty()) << log.text();
            continue;
        }
        const std::string cause =
            "HVX_SDK: " + *c.refused + "() failed: " + Error::result(kCode).display();
        ASSERT_EQ(reported.size(), 1u) << log.text();
        EXPECT_NE(reported[0].find(" ERROR "), std::string::npos) << reported[0];
        EXPECT_TRUE(
            reported[0].ends_with("Failed to join service: task 'notifications' failed: " + cause))
            << reported[0];
        // The refused call's own WARN line came first.
        EXPECT_EQ(lines_with(log.text(), cause).size(), 2u) << log.text();
    }
}

}  // namespace
