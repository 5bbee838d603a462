// The built agent on the simulated host (its control socket served), a stock grpc++ client and,
// once `subscribe` has run, a StateEvents subscription whose first event (the whole picture) has
// arrived. At teardown the agent must stop with status 0, and it is gone.
//
//     class MyTest : public korb_test::SimAgentTest {
//         void SetUp() override { start({.subscriber = "my-test"}); }
//     };
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.hpp"
#include "tests/support/grpc_client.hpp"
#include "tests/support/state_event_feed.hpp"
#include "tests/support/temp_path.hpp"

namespace korb_test {

class SimAgentTest : public ::testing::Test {
  protected:
    struct Start {
        // The subscription opened at the start ("": none).
        std::string subscriber;
        std::string log_filter = "info";
        // The public key in a home directory of the test's own, which a migration's remote
        // log-in offers ("": the home directory stays as it is).
        std::string key;
        // The stop must find no SDK handle open (the SDK layer's trace is logged for it).
        bool no_handles_at_stop = false;
    };

    // Starts the agent and waits until it listens; then opens the subscription, if any.
    void start(const Start& how) {
        AgentOptions options;
        options.control_socket = true;
        options.log_filter = how.log_filter;
        if (how.no_handles_at_stop) {
            options.log_filter += ",korb_agent::hvx::sdk=trace";
        }
        no_handles_at_stop_ = how.no_handles_at_stop;
        if (!how.key.empty()) {
            home_.emplace(how.key);
            options.home = home_->path();
        }
        agent_.emplace(options);
        ASSERT_TRUE(agent_->wait_ready()) << agent_->out() << agent_->err();
        stub_ = compute_client(agent_->grpc_target());
        if (!how.subscriber.empty()) {
            feed_ = subscribe(how.subscriber);
            ASSERT_TRUE(feed_);
        }
    }

    void TearDown() override {
        feed_.reset();
        stub_.reset();
        if (agent_ && !agent_->exited()) {
            auto status = agent_->stop();
            ASSERT_TRUE(status.has_value()) << "the agent did not stop";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent_->out();
            if (no_handles_at_stop_) {
                const std::string log = without_styling(agent_->out());
                EXPECT_NE(log.find("HVX_SDK: HvxDbg_GetHandlesNum() -> 0"), std::string::npos)
                    << "SDK handles left open at the stop:\n"
                    << log;
                EXPECT_EQ(log.find("not all handles were freed"), std::string::npos);
            }
        }
        agent_.reset();
        home_.reset();
    }

    // A subscription whose first event, the whole picture, has arrived (kept in `picture_`),
    // opened once the store holds the host; null after a failure.
    std::unique_ptr<StateEventFeed> subscribe(const std::string& subscriber) {
        EXPECT_TRUE(agent_->wait_for_log("ComputeService: Updated Server info in store"))
            << agent_->out();
        auto feed = std::make_unique<StateEventFeed>(*stub_, subscriber);
        auto first = feed->next();
        if (!first || first->event_type() != "full_state_update") {
            ADD_FAILURE() << "StateEvents did not start with the whole picture";
            return nullptr;
        }
        picture_ = first->state();
        return feed;
    }

    // One control command on the simulator's socket; the data lines of its reply ("ok"
    // removed). A refused command fails the test.
    std::vector<std::string> sim(const std::string& command) { return agent_->sim().run(command); }

    // The journal's calls of `entry`, in order.
    std::vector<std::string> journal(const std::string& entry) {
        std::vector<std::string> out;
        for (auto& line : sim("journal")) {
            if (line.rfind(entry + "(", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // GetVe; nothing when the answer is NOT_FOUND (any other failure fails the test).
    std::optional<protocol::Ve> get_ve(const std::string& uuid) {
        grpc::ClientContext context;
        protocol::GetVeRequest request;
        request.set_uuid(uuid);
        protocol::GetVeResponse response;
        const grpc::Status status = stub_->GetVe(&context, request, &response);
        if (!status.ok()) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
            return std::nullopt;
        }
        return response.ve();
    }

    // The VE `uuid` as ListVes shows it.
    std::optional<protocol::Ve> listed(const std::string& uuid) {
        grpc::ClientContext context;
        protocol::ListVesResponse response;
        EXPECT_TRUE(stub_->ListVes(&context, protocol::ListVesRequest(), &response).ok());
        for (const auto& ve : response.ves()) {
            if (ve.uuid() == uuid) {
                return ve;
            }
        }
        return std::nullopt;
    }

    grpc::Status get_task(const std::string& task_id, protocol::GetTaskResponse& response) {
        grpc::ClientContext context;
        protocol::GetTaskRequest request;
        request.set_uuid(task_id);
        return stub_->GetTask(&context, request, &response);
    }
    std::optional<protocol::Task> get_task(const std::string& task_id) {
        protocol::GetTaskResponse response;
        if (!get_task(task_id, response).ok()) {
            return std::nullopt;
        }
        return response.task();
    }

    std::optional<RunningAgent> agent_;
    std::unique_ptr<protocol::Compute::Stub> stub_;
    std::unique_ptr<StateEventFeed> feed_;
    protocol::State picture_;

  private:
    std::optional<KeyHome> home_;
    bool no_handles_at_stop_ = false;
};

}  // namespace korb_test
