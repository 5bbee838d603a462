// StateEvents and the host's picture end to end: the built agent on the simulated host, a stock
// grpc++ client, and changes made on the host through the simulator's control socket.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/grpc_client.hpp"

namespace {

namespace pb = protocol;

// The simulated host's built-in scenario, as the agent must show it.
std::set<std::string> builtin_ves() {
    std::set<std::string> uuids;
    for (const auto& vm : korb_test::kBuiltInVms) {
        uuids.insert(vm.uuid);
    }
    return uuids;
}

// Each test starts its own agent, which stays logged out of the simulated host until the test
// calls log_in. The channel and stub are usable before that, which lets a test see how the agent
// answers while not connected.
class StateEventsE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        // The first log-ins fail until the test clears the rule.
        agent.emplace(korb_test::AgentOptions{
            .log_filter = "info,korb_agent::compute=debug",
            .control_socket = true,
            .control_init = "fail HvxSrv_LoginLocal 0x80000001",
        });
        // The server listens even though the log-in fails, so this line can be awaited first. On a
        // timeout the agent's own output is printed with the failure.
        ASSERT_TRUE(agent->wait_for_log("Web server listening on http://127.0.0.1:" +
                                        std::to_string(agent->port())))
            << agent->out() << agent->err();
        channel = korb_test::grpc_channel(agent->grpc_target());
        stub = protocol::Compute::NewStub(channel);
    }

    void TearDown() override {
        // A test may stop the agent itself and wait for its exit; the stop and the exit status
        // check then are not repeated here.
        if (agent && !agent->exited()) {
            auto status = agent->stop();
            ASSERT_TRUE(status.has_value()) << "the agent did not stop";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent->out();
        }
        agent.reset();
    }

    // One control command on the simulator's socket; the whole reply.
    std::string control(const std::string& command) { return agent->sim().raw(command); }

    void log_in() {
        // The failure must be logged before the rule is cleared, or the first attempt could
        // succeed and this line would never appear. The last wait, for the stored server info,
        // keeps the caller from subscribing before there is a picture to send.
        ASSERT_TRUE(agent->wait_for_log("Login failed with error: login local"));
        ASSERT_EQ(control("clear"), "ok\n");
        ASSERT_TRUE(agent->wait_for_log("Successfully logged in to server")) << agent->out();
        ASSERT_TRUE(agent->wait_for_log("ComputeService: Updated Server info in store"));
    }

    // Held by pointer because a ClientContext can be neither copied nor moved. The context is
    // declared before the reader, so it is destroyed after it, as the reader needs it for its
    // whole life.
    struct Stream {
        ::grpc::ClientContext ctx;
        std::unique_ptr<::grpc::ClientReader<pb::StateEvent>> reader;
    };
    std::unique_ptr<Stream> subscribe(const std::string& id) {
        auto s = std::make_unique<Stream>();
        pb::StateEventSubscription sub;
        sub.set_subscriber_id(id);
        s->reader = stub->StateEvents(&s->ctx, sub);
        return s;
    }
    // The next event, skipping none.
    static pb::StateEvent next(Stream& s) {
        pb::StateEvent e;
        // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. If
        // the stream has ended, the caller gets an empty event and its own checks fail too.
        EXPECT_TRUE(s.reader->Read(&e));
        return e;
    }

    std::optional<korb_test::RunningAgent> agent;
    std::shared_ptr<::grpc::Channel> channel;
    std::unique_ptr<protocol::Compute::Stub> stub;
};

TEST_F(StateEventsE2e, NotConnectedThenTheWholePictureThenEachChangeInOrder) {
    {
        auto early = subscribe("early");
        pb::StateEvent e;
        // Read gives false when the stream ends without a message; only then does Finish give the
        // reason.
        EXPECT_FALSE(early->reader->Read(&e));
        auto status = early->reader->Finish();
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::ABORTED);
        EXPECT_EQ(status.error_message(), "Server state is not ready yet");
        EXPECT_TRUE(agent->wait_for_log(
            "ComputeService: Subscriber early disconnected because server is not connected"));
    }
    log_in();

    // The read operations show the simulated host.
    {
        ::grpc::ClientContext ctx;
        pb::ListVesResponse ves;
        ASSERT_TRUE(stub->ListVes(&ctx, pb::ListVesRequest(), &ves).ok());
        std::set<std::string> uuids;
        for (const auto& ve : ves.ves()) {
            uuids.insert(ve.uuid());
        }
        // Comparing whole sets catches a missing VE as well as an extra one, whatever the order of
        // the reply.
        EXPECT_EQ(uuids, builtin_ves());
    }

    auto stream = subscribe("watcher");
    // The snapshot is read before the host is changed, so every later change has to arrive as an
    // event of its own.
    const pb::StateEvent first = next(*stream);
    EXPECT_EQ(first.event_type(), "full_state_update");
    EXPECT_EQ(first.state().host().uuid(), korb_test::kBuiltInHostUuid);
    EXPECT_EQ(first.state().ves_size(), 5);
    EXPECT_EQ(first.state().vns_size(), 2);
    EXPECT_GT(first.state().server().guest_oses_size(), 0);

    // A VM added, edited, started and deleted on the host, each change in order.
    const std::string fresh = "0b3c2f10-7777-4a5b-8c9d-0000000000aa";
    const std::string db = korb_test::kDb01.uuid;
    ASSERT_EQ(control("add-vm {" + fresh + "} fresh memory 512"), "ok\n");
    pb::StateEvent e = next(*stream);
    EXPECT_EQ(e.event_type(), "ve_changed");
    EXPECT_EQ(e.ve_update().uuid(), fresh);
    // The command takes 512 and the event carries bytes: 512 * 1024 * 1024 = 536870912.
    EXPECT_EQ(e.ve_update().memory(), 512ull * 1024 * 1024);
    EXPECT_EQ(e.ve_update().state(), pb::VeState(1));

    ASSERT_EQ(control("edit-vm {" + fresh + "} name renamed"), "ok\n");
    e = next(*stream);
    EXPECT_EQ(e.event_type(), "ve_changed");
    EXPECT_EQ(e.ve_update().name(), "renamed");

    ASSERT_EQ(control("start-vm {" + fresh + "}"), "ok\n");
    // One start command gives two events, and both are read here. A further state event would
    // surface at the ve_deleted check below.
    for (int state : {2, 4}) {  // STARTING, RUNNING
        e = next(*stream);
        EXPECT_EQ(e.event_type(), "ve_state_changed");
        EXPECT_EQ(e.ve_state_update().uuid(), fresh);
        EXPECT_EQ(static_cast<int>(e.ve_state_update().state()), state);
    }
    ASSERT_EQ(control("delete-vm {" + db + "}"), "ok\n");
    e = next(*stream);
    EXPECT_EQ(e.event_type(), "ve_deleted");
    EXPECT_EQ(e.ve_delete().uuid(), db);

    // A network renamed: the old name goes, the new one comes.
    ASSERT_EQ(control("set-vn Host-Only rename Lab"), "ok\n");
    // Both events are collected before comparing, so the order is checked as well and a failure
    // prints the pair.
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        e = next(*stream);
        seen.push_back(e.event_type() + " " +
                       (e.has_vn_delete() ? e.vn_delete().name() : e.vn_update().name()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"vn_deleted Host-Only", "vn_changed Lab"}));

    // The host's configuration changed.
    ASSERT_EQ(control("set-server ram 123457"), "ok\n");
    e = next(*stream);
    EXPECT_EQ(e.event_type(), "server_config_changed");

    // A lost connection: a notice, then the new snapshot applied, which changes nothing.
    ASSERT_EQ(control("disconnect"), "ok\n");
    e = next(*stream);
    EXPECT_EQ(e.event_type(), "server_disconnected");
    ASSERT_TRUE(agent->wait_for_log("Relogin required, reconnecting..."));
    // Waiting for the event processing to start again makes sure that the stop below meets a
    // reconnected agent; the limit is set to 15 seconds for this wait.
    ASSERT_TRUE(agent->wait_for_log("Event processing started.\n", std::chrono::seconds(15)));

    // The stop ends the stream normally, and logs so once.
    agent->signal(SIGINT);
    pb::StateEvent rest;
    // Reads until the stream ends, as it is not fixed how many events are left. A full snapshot
    // sent again after the reconnection would be caught here.
    while (stream->reader->Read(&rest)) {
        EXPECT_NE(rest.event_type(), "full_state_update");
    }
    EXPECT_TRUE(stream->reader->Finish().ok());
    auto status = agent->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The log is taken after the exit, so that the lines written during the stop are in it.
    const std::string log = agent->out();
    std::size_t shutdown_lines = 0;
    // Each search starts one character past the last match: a match at 100 is followed by a search
    // from 101. Without the step, find would return the same position for ever.
    for (std::size_t at = 0;
         (at = log.find("ComputeService: Shutdown signal received, stopping streams.", at)) !=
         std::string::npos;
         ++at) {
        ++shutdown_lines;
    }
    EXPECT_EQ(shutdown_lines, 1u) << log;
    EXPECT_NE(log.find("ComputeService: HVX event subscription ended gracefully"),
              std::string::npos);
    EXPECT_EQ(log.find("Failed to join service"), std::string::npos);
}

}  // namespace
