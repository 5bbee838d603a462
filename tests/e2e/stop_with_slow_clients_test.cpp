// The orderly stop with clients that take their answers slowly, the built agent on the simulated
// host. A StateEvents subscriber that takes nothing (a receive window of 0, or a connection
// window never reopened) while several hundred events are queued for it must not hold the stop
// for ever: SIGINT still ends the agent within a bound, with status 0 and the SDK
// de-initialised with no handle left; the deaf subscriber's stream is reset, and a subscriber
// that reads ends cleanly. A client that takes its answers slowly but steadily (several MB of
// them queued on one connection at the stop, read at about 20 KB/s for 9 s of the stop, a time
// in which its socket reports no room) is no deaf client: every one of its streams ends with
// its status and nothing is lost.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/net/h2_client.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/grpc_client.hpp"
#include "tests/support/grpc_frame.hpp"
#include "tests/support/many_vms.hpp"
#include "tests/support/state_event_feed.hpp"
#include "tests/support/temp_path.hpp"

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

// The slow reader's host: this many VMs, each with a disk and an adapter on a network, so that
// one ListVes answer is some 100 KB.
constexpr int kVms = 300;

// The gRPC messages of a response body; `whole` is false when it ends inside a message.
struct Messages {
    std::vector<std::string> messages;
    bool whole = true;
};

Messages grpc_messages(const std::string& body) {
    Messages out;
    std::size_t at = 0;
    while (at + 5 <= body.size()) {
        const auto byte = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + k]));
        };
        const std::uint32_t n = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
        if (at + 5 + n > body.size())
            break;
        out.messages.push_back(body.substr(at + 5, n));
        at += 5 + n;
    }
    out.whole = at == body.size();
    return out;
}

std::string grpc_status(const korb_test::H2Response& response) {
    for (const auto& [name, value] : response.trailers) {
        if (name == "grpc-status")
            return value;
    }
    return "none";
}

// The largest send buffer the kernel gives a TCP socket (tcp_wmem's maximum; 4 MiB by default).
std::size_t largest_send_buffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, most = 0;
    if (in >> least >> initial >> most)
        return most;
    return std::size_t{4} << 20;
}

bool all_of(korb_test::H2Client& client, const std::vector<std::int32_t>& ids,
            bool (*done)(const korb_test::H2Response&)) {
    for (auto id : ids) {
        if (!done(client.response(id)))
            return false;
    }
    return true;
}

// The agent on the host of `kVms` VMs, once its store holds the host; the transport logs at
// DEBUG.
class StopWithManyVms : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(scenario_.path()) << korb_test::many_vms_scenario(kVms, "slow-reader-vm");
        agent_.emplace(korb_test::AgentOptions{
            .log_filter = "info,http_server=debug",
            .scenario = scenario_.path(),
            .control_socket = true,
            .control_init = "journal off",
        });
        ASSERT_TRUE(agent_->wait_for_log("ComputeService: Updated Server info in store", 30s))
            << agent_->out() << agent_->err();
    }

    korb_test::TempFile scenario_{"many_vms_scenario"};
    std::optional<korb_test::RunningAgent> agent_;
};

// An HTTP/1.1 client that takes nothing: one connection with a 4 KiB receive buffer and 60
// pipelined gRPC ListVes calls, never read. The agent writes the first answer until its socket
// takes no more; at the stop, that answer holds the connection for `stop_unread_limit` (20 s)
// at most, and the agent ends with status 0 within that and the stop's own work.
TEST_F(StopWithManyVms, ADeafHttp1ClientHoldsTheStopForTheLimitAtMost) {
    auto& agent = *agent_;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rcvbuf = 4096;  // before the connection: it sets the window the agent sees
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(agent.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string requests;
    for (int i = 0; i < 60; ++i) {
        requests +=
            "POST /protocol.Compute/ListVes HTTP/1.1\r\nhost: x\r\n"
            "content-type: application/grpc\r\ncontent-length: 5\r\n\r\n";
        requests.append(5, '\0');
    }
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    // The agent answers one call after the other until its socket takes no more: then the
    // calls it has taken stop growing in number, well below 60 (the answers, some 100 KB each,
    // are more than the socket buffers hold).
    const auto calls_taken = [&] {
        const std::string log = agent.out();
        std::size_t n = 0;
        for (auto at = log.find("Received ListVes request"); at != std::string::npos;
             at = log.find("Received ListVes request", at + 1)) {
            ++n;
        }
        return n;
    };
    std::size_t taken = 0;
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            const auto before = calls_taken();
            agent.wait_agent_end(500ms);  // the time in which a call would have been taken
            taken = calls_taken();
            return taken > 0 && taken == before;
        },
        60s));
    ASSERT_LT(taken, 60u);

    const auto began = std::chrono::steady_clock::now();
    agent.signal(SIGINT);
    const auto status = agent.wait(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::printf(
        "a deaf HTTP/1.1 client (%zu of 60 calls taken): the agent ended %lld ms after "
        "SIGINT\n",
        taken, static_cast<long long>(took.count()));
    ::close(fd);
    const std::string log = agent.out();
    ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << log_tail(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                 << agent.err() << log_tail(log);
    // The limit (20 s) and the stop's own work; nothing waits for the linger.
    EXPECT_LT(took, 35s) << log_tail(log);
    EXPECT_NE(log.find("HTTP/1.1 connection: no progress of the answer seen for 20000 ms"),
              std::string::npos)
        << log_tail(log);
}

// One connection, a StateEvents subscription and ListVes answers queued on it, more than the
// socket buffers hold, read at about 20 KB/s from before the stop to 9 s into it, then at full
// speed. The agent's socket reports no room all that time (it does once a third of its buffer,
// some 1.3 MB, is free), but the client takes bytes all along, so none of its streams is its
// to hold up: each ends with its status, the ListVes answers whole and the subscriber's events
// all there, in order.
TEST_F(StopWithManyVms, EveryStreamEndsWithItsStatusWhileTheClientReadsSlowly) {
    constexpr int kEventsRead = 50;     // events the subscriber reads before the answers queue
    constexpr int kEventsQueued = 100;  // events queued behind the answers
    constexpr std::size_t kRate = 20 * 1024;  // bytes per second
    constexpr auto kSlowlyBefore = 1000ms;    // of reading slowly before the stop
    constexpr auto kSlowlyAfter = 9000ms;     // and after it: past `stop_stall_limit` (5 s)
    auto& agent = *agent_;
    const auto pause = [&](std::chrono::milliseconds interval) {
        agent.wait_agent_end(interval);  // pacing of the reads, not a synchronisation
    };

    korb_test::H2Client slow(agent.port(), {}, true);
    slow.open_largest_windows();
    const std::vector<std::pair<std::string, std::string>> grpc_headers = {
        {"content-type", "application/grpc"}, {"te", "trailers"}};
    const auto list_ves = [&] {
        return slow.request("POST", "/protocol.Compute/ListVes", grpc_headers,
                            korb_test::frame(protocol::ListVesRequest().SerializeAsString()));
    };
    const auto closed = [](const korb_test::H2Response& r) { return r.closed; };

    // One answer read at once tells how many fill the socket buffers of both sides and more.
    const auto probe = list_ves();
    ASSERT_TRUE(slow.run_until([&] { return slow.response(probe).closed; }, 30s));
    const std::size_t answer = slow.response(probe).body.size();
    ASSERT_GT(answer, 50'000u);
    const std::size_t lists = (largest_send_buffer() + (std::size_t{2} << 20)) / answer + 1;

    protocol::StateEventSubscription subscription;
    subscription.set_subscriber_id("slow");
    const auto events_id = slow.request("POST", "/protocol.Compute/StateEvents", grpc_headers,
                                        korb_test::frame(subscription.SerializeAsString()));
    const auto events_read = [&] {
        return grpc_messages(slow.response(events_id).body).messages.size();
    };
    ASSERT_TRUE(slow.run_until([&] { return events_read() == 1; }, 30s));

    // Each change of state, published: a subscriber on a connection of its own has seen it.
    auto stub = korb_test::compute_client(agent.grpc_target());
    korb_test::StateEventFeed witness(*stub, "witness");
    auto first = witness.next();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->event_type(), "full_state_update");
    std::vector<std::string> changed;  // the VM of each change, in order
    const auto change_states = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string uuid = korb_test::many_vms_uuid(static_cast<int>(changed.size()));
            ASSERT_EQ(agent.sim().raw("set-state {" + uuid + "} 0x30000004"), "ok\n");
            auto seen = witness.next();
            ASSERT_TRUE(seen.has_value());
            ASSERT_EQ(seen->ve_state_update().uuid(), uuid);
            changed.push_back(uuid);
        }
    };
    change_states(kEventsRead);
    ASSERT_TRUE(slow.run_until([&] { return events_read() == 1 + kEventsRead; }, 30s));

    // The answers. The acknowledgement of a PING sent after them shows that the agent has taken
    // every request before the stop (it goes out ahead of the answers still waiting).
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < lists; ++i)
        ids.push_back(list_ves());
    nghttp2_submit_ping(slow.session(), NGHTTP2_FLAG_NONE, nullptr);
    ASSERT_TRUE(slow.run_until(
        [&] {
            for (const auto& frame : slow.frames()) {
                if (frame.type == NGHTTP2_PING && (frame.flags & NGHTTP2_FLAG_ACK) != 0)
                    return true;
            }
            return false;
        },
        30s));
    change_states(kEventsQueued);
    slow.read_slowly(kSlowlyBefore, kRate, pause);

    agent.signal(SIGINT);
    ASSERT_TRUE(agent.wait_for_log("Signal received, shutting down.")) << agent.out();
    const std::size_t before = slow.received();
    slow.read_slowly(kSlowlyAfter, kRate, pause);
    const std::size_t slowly = slow.received() - before;
    ids.push_back(events_id);
    const bool ended = slow.run_until([&] { return all_of(slow, ids, closed); }, 60s);
    ids.pop_back();

    // What the client saw.
    std::size_t answers = 0;
    std::map<std::string, int> outcomes;
    for (auto id : ids) {
        const auto& response = slow.response(id);
        answers += response.body.size();
        ++outcomes["closed " + std::to_string(response.closed) + ", code " +
                   std::to_string(response.close_code) + ", grpc-status " + grpc_status(response)];
    }
    std::printf(
        "%zu ListVes answers, %zu bytes; read from the socket: %zu bytes before the stop, "
        "%zu in the %lld ms of slow reading after it\n",
        ids.size(), answers, before, slowly, static_cast<long long>(kSlowlyAfter.count()));
    for (const auto& [outcome, n] : outcomes)
        std::printf("  ListVes: %d x %s\n", n, outcome.c_str());
    const auto& events = slow.response(events_id);
    std::printf("  StateEvents: closed %d, code %u, grpc-status %s, %zu messages\n", events.closed,
                events.close_code, grpc_status(events).c_str(), events_read());
    EXPECT_TRUE(ended) << "not every stream ended; the connection "
                       << (slow.eof() ? "has ended" : "is still open");

    for (auto id : ids) {
        SCOPED_TRACE("ListVes on stream " + std::to_string(id));
        const auto& response = slow.response(id);
        EXPECT_EQ(response.close_code, NGHTTP2_NO_ERROR);
        EXPECT_EQ(grpc_status(response), "0");
        const auto body = grpc_messages(response.body);
        ASSERT_TRUE(body.whole);
        ASSERT_EQ(body.messages.size(), 1u);
        protocol::ListVesResponse list;
        ASSERT_TRUE(list.ParseFromString(body.messages[0]));
        EXPECT_EQ(list.ves_size(), kVms);
    }
    EXPECT_EQ(events.close_code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(grpc_status(events), "0");
    const auto stream = grpc_messages(events.body);
    EXPECT_TRUE(stream.whole);
    ASSERT_EQ(stream.messages.size(), 1 + changed.size());
    protocol::StateEvent event;
    ASSERT_TRUE(event.ParseFromString(stream.messages[0]));
    EXPECT_EQ(event.event_type(), "full_state_update");
    EXPECT_EQ(event.state().ves_size(), kVms);
    for (std::size_t i = 0; i < changed.size(); ++i) {
        ASSERT_TRUE(event.ParseFromString(stream.messages[1 + i]));
        EXPECT_EQ(event.event_type(), "ve_state_changed");
        EXPECT_EQ(event.ve_state_update().uuid(), changed[i]) << "event " << i;
        EXPECT_EQ(event.ve_state_update().state(), protocol::VeState::RUNNING);
    }

    // The client reads the end; the agent stops in order.
    EXPECT_TRUE(slow.wait_eof());
    slow.close();
    const auto status = agent.wait(30s);
    const std::string log = agent.out();
    ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << log_tail(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                 << agent.err() << log_tail(log);
    EXPECT_EQ(log.find("no progress"), std::string::npos) << log_tail(log);
}

}  // namespace
