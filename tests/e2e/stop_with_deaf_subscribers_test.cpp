// The orderly stop with a StateEvents subscriber that takes nothing: the built agent on the
// simulated host, an HTTP/2 client that subscribes with a receive window of 0 (or never reopens
// the connection's) and reads nothing more, while several hundred events are published and
// queued for it. SIGINT must still end the agent within a bound, with status 0 and the SDK
// de-initialised with no handle left; the deaf subscriber's stream is reset, and a subscriber
// that reads ends cleanly.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/net/h2_client.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/grpc_client.hpp"
#include "tests/support/grpc_frame.hpp"

namespace {

using namespace std::chrono_literals;

// Events published while the deaf subscriber reads nothing (about 115 bytes each on the wire):
// more than the connection's first window (64 KiB) takes, fewer than make the subscriber lag
// behind the broadcast (which would end its stream before the stop).
constexpr int kEvents = 900;

std::string log_tail(const std::string& log) {
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

TEST(StopWithDeafSubscribers, SigintEndsTheAgentWithinABoundAndDeinitialisesTheSdk) {
    struct Case {
        std::string name;
        // The deaf client's settings; it never sends a WINDOW_UPDATE.
        std::vector<nghttp2_settings_entry> settings;
    };
    const std::vector<Case> cases = {
        {"a stream window of 0", {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}},
        {"a connection window never reopened", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korb_test::RunningAgent agent({
            .log_filter = "info,korb_agent::hvx::sdk=trace",
            .control_socket = true,
            .control_init = "journal off",
        });
        ASSERT_TRUE(agent.wait_for_log("ComputeService: Updated Server info in store", 30s))
            << agent.out() << agent.err();

        protocol::StateEventSubscription subscription;
        subscription.set_subscriber_id("deaf");
        korb_test::H2Client deaf(agent.port(), c.settings, true);
        const auto id = deaf.request("POST", "/protocol.Compute/StateEvents",
                                     {{"content-type", "application/grpc"}, {"te", "trailers"}},
                                     korb_test::frame(subscription.SerializeAsString()));
        // The subscription is open; from here on the deaf client reads nothing.
        ASSERT_TRUE(deaf.run_until([&] { return deaf.response(id).header_blocks > 0; }, 30s));

        // A subscriber that reads: each event it gets has been published to both.
        auto stub = korb_test::compute_client(agent.grpc_target());
        ::grpc::ClientContext ctx;
        subscription.set_subscriber_id("reader");
        auto reader = stub->StateEvents(&ctx, subscription);
        protocol::StateEvent event;
        ASSERT_TRUE(reader->Read(&event));
        ASSERT_EQ(event.event_type(), "full_state_update");
        for (int i = 0; i < kEvents; ++i) {
            ASSERT_EQ(agent.sim().raw(std::string("set-state {") + korb_test::kWeb01.uuid + "} " +
                                      (i % 2 == 0 ? "3" : "1")),
                      "ok\n");
            ASSERT_TRUE(reader->Read(&event));
            ASSERT_EQ(event.event_type(), "ve_state_changed");
        }

        const auto began = std::chrono::steady_clock::now();
        agent.signal(SIGINT);
        ASSERT_TRUE(agent.wait_for_log("Signal received, shutting down.")) << agent.out();
        while (reader->Read(&event)) {
        }
        const auto ended = reader->Finish();
        EXPECT_TRUE(ended.ok()) << ended.error_code() << " " << ended.error_message();
        // The bound: the transport's stall limit (5 s) and linger (5 s) for the deaf client,
        // and the stop's own work; without it the agent waits for the client for ever.
        const auto status = agent.wait(30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        std::printf("%s: the agent ended %lld ms after SIGINT\n", c.name.c_str(),
                    static_cast<long long>(took.count()));
        const std::string log = agent.out();
        ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << log_tail(log);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "status " << *status << "\n"
            << agent.err() << log_tail(log);
        EXPECT_NE(log.find("Web server stopped listening."), std::string::npos) << log_tail(log);
        EXPECT_NE(log.find("HVX_SDK: HvxDbg_GetHandlesNum() -> 0"), std::string::npos)
            << log_tail(log);
        EXPECT_EQ(log.find("not all handles were freed"), std::string::npos);

        // What reached the deaf client, read now: its stream was reset, not just dropped with
        // the process.
        ASSERT_TRUE(deaf.run_until([&] { return deaf.response(id).closed; }, 10s));
        EXPECT_EQ(deaf.response(id).close_code, NGHTTP2_CANCEL);
    }
}

}  // namespace
