// Hostile clients against the built agent on the simulated host: thousands of idle
// connections, a StateEvents subscriber that never reads, a client that opens streams and
// never reads their answers, a flood of RST_STREAM and PING frames, header blocks of every
// size. Meanwhile a well-behaved client must keep getting its answers, and the agent's
// resident memory must stay within a bound; each case prints what it measured.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "protocol.grpc.pb.h"
#include "tests/net/h2_client.hpp"
#include "tests/support/agent_memory.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/grpc_frame.hpp"
#include "tests/support/h2_frames.hpp"

namespace {

using namespace std::chrono_literals;

// Idle connections: enough for the cost of one to show clearly in the agent's memory; fewer
// when the descriptor limit (shared by this process and the agent, each needing one per
// connection) is lower.
constexpr int kIdleConnections = 2'000;

// How long a load may stand still (no connection accepted, no answer begun, no byte sent back)
// before its test fails: its pace is the machine's, and a busy machine may need minutes in all.
constexpr auto kStall = 60s;

using korb_test::connect_to;
using korb_test::h2_frame;
using korb_test::hpack_int;
using korb_test::hpack_literal;
using korb_test::http1_status;
using korb_test::open_descriptors;
using korb_test::raise_descriptor_limit;
using korb_test::status_kib;

// A well-behaved client: a gRPC read through `stub` and the HTTP health check on a new
// connection to `port`, both answered.
bool served(protocol::Compute::Stub& stub, std::uint16_t port) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    protocol::GetVeRequest request;
    request.set_uuid(korb_test::kWeb01.uuid);
    protocol::GetVeResponse response;
    const auto status = stub.GetVe(&ctx, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.ve().uuid(), korb_test::kWeb01.uuid);
    const int health =
        http1_status(port, "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(health, 200);
    return status.ok() && health == 200;
}

// One agent for the whole suite; each test measures from its own start, the agent's peak
// resident memory reset to what it holds then.
class HostileClients : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        descriptor_limit = raise_descriptor_limit();
        korb_test::AgentOptions options;
        options.control_socket = true;
        options.control_init = "journal off";
        options.log_filter = "info,http_server::http2=debug";
        agent.emplace(options);
        port = agent->port();
        ASSERT_TRUE(agent->wait_for_log("ComputeService: Updated Server info in store", 30s))
            << agent->out() << agent->err();
        pid = agent->agent_pid();
        stub = protocol::Compute::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
        // Warm: the first calls allocate what every later call reuses.
        for (int i = 0; i < 20; ++i)
            normal_client_served();
    }

    static void TearDownTestSuite() {
        stub.reset();
        if (agent) {
            const auto status = agent->stop();
            EXPECT_TRUE(status.has_value()) << "the agent did not stop";
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent->err();
        }
        agent.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(agent && stub) << "the agent did not start";
        korb_test::reset_peak(pid);
        baseline_kib = status_kib(pid, "VmRSS");
    }

    static bool normal_client_served() { return served(*stub, port); }

    // Prints the agent's resident memory now and at its peak against the test's start, and
    // per `units` of `what` when given; returns the growth at the peak in KiB.
    long report(const char* name, long units = 0, const char* what = "") {
        const long now = status_kib(pid, "VmRSS");
        const long peak = status_kib(pid, "VmHWM");
        std::printf("%s: agent RSS %ld KiB at the start, %ld KiB now, peak %ld KiB", name,
                    baseline_kib, now, peak);
        if (units > 0) {
            std::printf(", %.1f KiB per %s", static_cast<double>(peak - baseline_kib) / units,
                        what);
        }
        std::printf("\n");
        std::fflush(stdout);
        return peak - baseline_kib;
    }

    static inline rlim_t descriptor_limit = 0;
    static inline std::uint16_t port = 0;
    static inline pid_t pid = 0;
    static inline std::optional<korb_test::RunningAgent> agent;
    static inline std::unique_ptr<protocol::Compute::Stub> stub;
    long baseline_kib = 0;
};

TEST_F(HostileClients, ThousandsOfIdleConnectionsCostLittleAndBlockNobody) {
    const int count = static_cast<int>(
        std::min<rlim_t>(kIdleConnections, descriptor_limit > 512 ? descriptor_limit - 512 : 0));
    ASSERT_GE(count, 500) << "descriptor limit " << descriptor_limit;
    if (count < kIdleConnections)
        std::printf("idle connections: %d (descriptor limit %lu)\n", count,
                    static_cast<unsigned long>(descriptor_limit));

    const std::size_t before = open_descriptors(pid);
    // Half of them say nothing; the other half open an HTTP/2 session and then say nothing.
    const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        if (i % 2 == 1) {
            ASSERT_EQ(::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(preface.size()));
        }
        fds.push_back(fd);
    }
    // The agent holds a descriptor for each once it has accepted them all, as long as it
    // accepts more (the most it has held grows), a normal client served meanwhile.
    bool served_meanwhile = true;
    std::size_t most = open_descriptors(pid);
    const bool accepted = korb_test::while_progressing(
        [&] {
            return !served_meanwhile ||
                   open_descriptors(pid) >= before + static_cast<std::size_t>(count);
        },
        [&] { return most = std::max(most, open_descriptors(pid)); }, kStall,
        [&] { served_meanwhile = normal_client_served(); });
    ASSERT_TRUE(served_meanwhile);
    ASSERT_TRUE(accepted) << open_descriptors(pid) - before << " of " << count
                          << " accepted, none more for " << kStall.count() << " s";
    EXPECT_TRUE(normal_client_served());
    const long growth = report("idle connections", count, "connection");
    // About 32 KiB each without sanitizers; AddressSanitizer's redzones and quarantine
    // roughly double it.
    EXPECT_LT(growth, 160L * count);

    for (int fd : fds)
        ::close(fd);
    // Their end reaches the agent: its descriptors go back to where they were, as long as it
    // lets more go (the fewest it has held shrinks).
    std::size_t fewest = open_descriptors(pid);
    const bool released = korb_test::while_progressing(
        [&] { return !served_meanwhile || open_descriptors(pid) <= before + 2; },
        [&] { return fewest = std::min(fewest, open_descriptors(pid)); }, kStall,
        [&] { served_meanwhile = normal_client_served(); });
    ASSERT_TRUE(served_meanwhile);
    EXPECT_TRUE(released) << open_descriptors(pid) << " descriptors, " << before
                          << " before, none let go for " << kStall.count() << " s";
    EXPECT_TRUE(normal_client_served());
}

// The soft limit on the descriptors of process `pid`, as /proc tells it.
long soft_descriptor_limit(pid_t pid) {
    const std::string limits = korb_test::read_file("/proc/" + std::to_string(pid) + "/limits");
    const auto at = limits.find("Max open files");
    return at == std::string::npos ? -1 : std::atol(limits.c_str() + at + 14);
}

// An agent started with a soft descriptor limit below its hard one takes the hard one, and
// keeps no more connections than it has descriptors for (less some for its own use): beyond
// them, a new client takes the place of the connection idle the longest, which the agent closes.
// Before, the agent's accepts failed every second once its descriptors ran out, and new clients
// waited unaccepted.
TEST(HostileClientsAtTheDescriptorLimit, ANewClientTakesThePlaceOfTheConnectionIdleTheLongest) {
    constexpr rlim_t kHard = 160;
    korb_test::AgentOptions options;
    options.descriptor_limit = {64, kHard};
    korb_test::RunningAgent agent(options);
    ASSERT_TRUE(agent.wait_for_log("ComputeService: Updated Server info in store", 30s))
        << agent.out() << agent.err();
    const pid_t pid = agent.agent_pid();
    EXPECT_EQ(soft_descriptor_limit(pid), static_cast<long>(kHard));
    // Idle connections, one at a time, each accepted (the agent's descriptors grow, or the
    // oldest idle connection makes room for it), until there are as many as descriptors.
    std::vector<int> idle;
    const timeval wait_limit{30, 0};
    while (idle.size() < kHard) {
        idle.push_back(connect_to(agent.port()));
        ASSERT_GE(idle.back(), 0);
        ::setsockopt(idle.back(), SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
        // Accepted once the agent's own side of it is there: it answers a health check sent on
        // it; the health check's connection is then idle too (HTTP/1.1 between requests).
        const std::string health = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
        ASSERT_EQ(::send(idle.back(), health.data(), health.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(health.size()));
        char reply[12] = {};
        ASSERT_EQ(::recv(idle.back(), reply, sizeof reply, MSG_WAITALL),
                  static_cast<ssize_t>(sizeof reply))
            << "connection " << idle.size();
        ASSERT_EQ(std::string(reply, sizeof reply), "HTTP/1.1 200");
    }
    EXPECT_LE(open_descriptors(pid), kHard);
    // Newcomers are served, each in the place of an idle connection.
    auto fresh = protocol::Compute::NewStub(
        ::grpc::CreateChannel(agent.grpc_target(), ::grpc::InsecureChannelCredentials()));
    EXPECT_TRUE(served(*fresh, agent.port()));
    // The oldest idle connections were closed to make room (the rest of the first answer, then
    // the end), the newest are open; the agent never ran out of descriptors.
    std::string rest(512, '\0');
    while (::recv(idle.front(), rest.data(), rest.size(), 0) > 0) {
    }
    EXPECT_EQ(::recv(idle.front(), rest.data(), rest.size(), 0), 0);
    ssize_t got;
    while ((got = ::recv(idle.back(), rest.data(), rest.size(), MSG_DONTWAIT)) > 0) {
    }
    const int read_error = errno;
    EXPECT_EQ(got, -1);  // nothing more, and no end
    EXPECT_TRUE(read_error == EAGAIN || read_error == EWOULDBLOCK) << std::strerror(read_error);
    EXPECT_LE(open_descriptors(pid), kHard);
    EXPECT_EQ(agent.out().find("accept error"), std::string::npos);
    for (int fd : idle)
        ::close(fd);
    const auto stopped = agent.stop();
    EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << agent.err();
}

// Started under a descriptor limit of `limit`, the agent serves, also once idle connections have
// taken every place (newcomers take the places of the idle ones), within the limit.
void expect_served_beside_idle_connections(rlim_t limit) {
    korb_test::AgentOptions options;
    options.descriptor_limit = {limit, limit};
    korb_test::RunningAgent agent(options);
    ASSERT_TRUE(agent.wait_for_log("ComputeService: Updated Server info in store", 30s))
        << agent.out() << agent.err();
    auto stub = protocol::Compute::NewStub(
        ::grpc::CreateChannel(agent.grpc_target(), ::grpc::InsecureChannelCredentials()));
    EXPECT_TRUE(served(*stub, agent.port()));
    std::vector<int> idle;
    for (rlim_t i = 0; i + 4 < limit; ++i) {
        idle.push_back(connect_to(agent.port()));
        ASSERT_GE(idle.back(), 0);
    }
    EXPECT_TRUE(served(*stub, agent.port()));
    EXPECT_LE(open_descriptors(agent.agent_pid()), limit);
    for (int fd : idle)
        ::close(fd);
    stub.reset();
    const auto stopped = agent.stop();
    EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << agent.err();
}

// Under a small descriptor limit the agent keeps a share of it for its own use: what it holds
// once ready (some 13 on the simulated host) and 16 more for its work. A limit that leaves its
// connections too few of the rest is refused at start, with an error naming it, and the agent
// never half-serves; the least limit it takes, as the error names it, serves, and so does 64.
TEST(HostileClientsAtTheDescriptorLimit, ASmallLimitServesOrIsRefusedAtStart) {
    rlim_t least = 0;
    for (const rlim_t limit : {16, 20, 24}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        korb_test::AgentOptions options;
        options.descriptor_limit = {limit, limit};
        korb_test::RunningAgent agent(options);
        const auto status = agent.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        const std::string text = agent.err();
        EXPECT_NE(text.find("The limit of " + std::to_string(limit) + " open files"),
                  std::string::npos)
            << text;
        EXPECT_EQ(agent.out().find("Web server listening"), std::string::npos);
        const auto at = text.find("a limit of at least ");
        ASSERT_NE(at, std::string::npos) << text;
        least = static_cast<rlim_t>(std::stoul(text.substr(at + 20)));
    }
    for (const rlim_t limit : {least, rlim_t{64}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        expect_served_beside_idle_connections(limit);
    }
}

// An HTTP/2 client that announces a receive window of 0: the agent can send it no DATA at
// all, exactly as if it never read.
std::unique_ptr<korb_test::H2Client> deaf_client(std::uint16_t port) {
    return std::make_unique<korb_test::H2Client>(
        port, std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
}

const std::vector<std::pair<std::string, std::string>> kGrpcHeaders = {
    {"content-type", "application/grpc"}, {"te", "trailers"}};

// At a small descriptor limit (96: 24 kept for the agent's own use, an eighth of the rest for
// connections closing, 63 open), newcomers race the one idle connection (the others each hold a
// subscription) again and again: its call (a StartVe naming a task id of its own), its first bytes
// (a connection that had sent nothing sends its preface and the call at once), or its own close
// meets the eviction on its way to it. Every call is answered and run, or refused and not run;
// the agent's descriptors stay within its limit; and afterwards every place is there again: as
// many subscribers as before are served, and the next is closed at once.
TEST(HostileClientsAtTheDescriptorLimit, NewcomersRacingTheIdleConnectionRunEachCallAtMostOnce) {
    constexpr rlim_t kLimit = 96;
    constexpr int kTrials = 150;
    raise_descriptor_limit();
    korb_test::AgentOptions options;
    options.descriptor_limit = {kLimit, kLimit};
    options.log_filter = "info,http_server=debug";
    korb_test::RunningAgent agent(options);
    ASSERT_TRUE(agent.wait_for_log("ComputeService: Updated Server info in store", 30s))
        << agent.out() << agent.err();
    // The places the agent has for connections under its limit (some 60 open and 8 closing).
    int places = 0;
    int kept = 0;
    int open_places = 0;
    {
        const std::string log = agent.out();
        const auto at = log.find("connections may take ");
        ASSERT_NE(at, std::string::npos) << log;
        ASSERT_EQ(std::sscanf(log.c_str() + at,
                              "connections may take %d descriptors (the process keeps %d for its "
                              "own use), %d of them open at once",
                              &places, &kept, &open_places),
                  3)
            << log.substr(at, 200);
        ASSERT_EQ(places + kept, static_cast<int>(kLimit));
        ASSERT_GT(open_places, 32);
    }
    const pid_t pid = agent.agent_pid();
    const auto port = agent.port();
    const auto subscribe = [&](int i) {
        auto c = std::make_unique<korb_test::H2Client>(port);
        protocol::StateEventSubscription request;
        request.set_subscriber_id("busy-" + std::to_string(i));
        const auto id = c->request("POST", "/protocol.Compute/StateEvents", kGrpcHeaders,
                                   korb_test::frame(request.SerializeAsString()));
        const bool served = c->run_until([&] { return c->response(id).header_blocks > 0; }, 30s);
        return std::make_pair(served ? std::move(c) : nullptr, id);
    };
    // Ends a connection of the test's own once the agent has closed its side: the place is back.
    const auto part = [](korb_test::H2Client& c) {
        c.shutdown_write();
        return c.wait_eof();
    };
    const auto part_fd = [](int fd) {
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        const timeval wait_limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        ::close(fd);
        return n == 0;
    };
    std::vector<std::unique_ptr<korb_test::H2Client>> busy;
    for (int i = 0; i < open_places - 1; ++i) {
        auto subscriber = subscribe(i).first;
        ASSERT_TRUE(subscriber) << i;
        busy.push_back(std::move(subscriber));
    }
    const std::size_t agent_own = open_descriptors(pid) - busy.size();
    struct Call {
        std::string task;
        std::int32_t stream = 0;
        bool answered = false;
    };
    std::vector<Call> calls;
    int refused = 0;
    std::size_t most_descriptors = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int kind = trial % 3;  // 0: an HTTP/2 connection past its settings calls; 1: one
                                     // that has sent nothing calls; 2: the idle one closes
        // The places of the last trial's connections come back as the agent lets go of them,
        // moments after it has closed them: until then, a connection is closed at once.
        auto racer = std::make_unique<korb_test::H2Client>(port);
        for (int attempt = 0; kind != 1; ++attempt) {
            if (racer->run_until([&] {
                    return racer->server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE).has_value();
                })) {
                break;
            }
            ASSERT_LT(attempt, 1000) << "no place for a new connection";
            std::this_thread::sleep_for(10ms);
            racer = std::make_unique<korb_test::H2Client>(port);
        }
        Call call;
        char task[40];
        std::snprintf(task, sizeof task, "7a5e0000-0000-4000-8000-%012d", trial);
        call.task = task;
        protocol::StartVeRequest start;
        start.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
        std::vector<std::pair<std::string, std::string>> headers = kGrpcHeaders;
        headers.emplace_back("x-task-id", call.task);
        // The newcomer connects as the racer acts, up to 1.5 ms before or after it.
        const auto offset = std::chrono::microseconds(trial * 37 % 3000 - 1500);
        int newcomer = -1;
        std::thread connecting([&] {
            std::this_thread::sleep_for(std::max(offset, 0us));
            newcomer = connect_to(port);
        });
        std::this_thread::sleep_for(std::max(-offset, 0us));
        if (kind == 2) {
            racer->close();
        } else {
            call.stream = racer->request("POST", "/protocol.Compute/StartVe", headers,
                                         korb_test::frame(start.SerializeAsString()));
        }
        connecting.join();
        ASSERT_GE(newcomer, 0);
        if (kind != 2) {
            // Answered, or refused: reset, left out of the GOAWAY, or the connection closed.
            ASSERT_TRUE(racer->run_until(
                [&] { return racer->response(call.stream).closed || racer->eof(); }, 60s));
            const auto& r = racer->response(call.stream);
            call.answered = r.closed && r.close_code == NGHTTP2_NO_ERROR && r.header_blocks > 0;
            refused += call.answered ? 0 : 1;
            calls.push_back(call);
            EXPECT_TRUE(part(*racer));
        }
        most_descriptors = std::max(most_descriptors, open_descriptors(pid));
        EXPECT_TRUE(part_fd(newcomer));
    }
    std::printf(
        "%d trials: %zu calls, %d of them refused; at most %zu descriptors (%zu of the "
        "agent's own)\n",
        kTrials, calls.size(), refused, most_descriptors, agent_own);
    // The connections' descriptors stay within the limit, less what the agent keeps for its own.
    EXPECT_LE(most_descriptors - agent_own, static_cast<std::size_t>(places));
    // A call was run only if it was answered.
    auto stub = protocol::Compute::NewStub(
        ::grpc::CreateChannel(agent.grpc_target(), ::grpc::InsecureChannelCredentials()));
    for (const auto& call : calls) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        protocol::GetTaskRequest request;
        request.set_uuid(call.task);
        protocol::GetTaskResponse response;
        const auto status = stub->GetTask(&ctx, request, &response);
        EXPECT_EQ(status.ok(), call.answered)
            << call.task << ": " << status.error_message() << " (answered " << call.answered << ")";
    }
    stub.reset();
    // Every place is back: once the subscribers have gone, as many are served, and no more.
    for (auto& c : busy)
        EXPECT_TRUE(part(*c));
    busy.clear();
    for (int i = 0; i < open_places; ++i) {
        auto subscriber = subscribe(100 + i).first;
        ASSERT_TRUE(subscriber) << "subscriber " << i;
        busy.push_back(std::move(subscriber));
    }
    auto beyond = std::make_unique<korb_test::H2Client>(port);
    EXPECT_TRUE(beyond->wait_eof());  // closed at once, unserved
    EXPECT_FALSE(beyond->server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE).has_value());
    busy.clear();
    const auto stopped = agent.stop();
    EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << agent.err();
}

TEST_F(HostileClients, ASubscriberThatNeverReadsIsLeftBehindNotBuffered) {
    // A subscriber that never reads, and one that does.
    auto deaf = deaf_client(port);
    protocol::StateEventSubscription subscription;
    subscription.set_subscriber_id("deaf");
    deaf->request("POST", "/protocol.Compute/StateEvents", kGrpcHeaders,
                  korb_test::frame(subscription.SerializeAsString()));
    ASSERT_TRUE(deaf->run_until([&] { return deaf->response(1).header_blocks > 0; }, 30s));

    ::grpc::ClientContext ctx;
    subscription.set_subscriber_id("reader");
    auto reader = stub->StateEvents(&ctx, subscription);
    protocol::StateEvent event;
    ASSERT_TRUE(reader->Read(&event));
    ASSERT_EQ(event.event_type(), "full_state_update");

    // More changes than the broadcast ring, the subscriber's queue and the stream's send
    // buffer hold together.
    constexpr int kChanges = 2000;
    for (int i = 0; i < kChanges; ++i) {
        ASSERT_EQ(agent->sim().raw(std::string("set-state {") + korb_test::kWeb01.uuid + "} " +
                                   (i % 2 == 0 ? "3" : "1")),
                  "ok\n");
        // The reader keeps up with every change.
        ASSERT_TRUE(reader->Read(&event));
        ASSERT_EQ(event.event_type(), "ve_state_changed");
    }
    EXPECT_TRUE(normal_client_served());
    // Held at its queue or dropped for lagging: either way it costs no more than its queue.
    std::printf("subscriber that never reads: %s\n",
                agent->out().find("Disconnecting subscriber deaf") != std::string::npos
                    ? "disconnected for lagging"
                    : "held at its full queue");
    const long growth = report("subscriber that never reads", kChanges, "change");
    EXPECT_LT(growth, 64L * 1024);
    ctx.TryCancel();
}

TEST_F(HostileClients, StreamsThatAreNeverReadHoldOnlyTheirOwnAnswers) {
    constexpr int kStreams = 1000;
    auto deaf = deaf_client(port);
    for (int i = 0; i < kStreams; ++i) {
        deaf->request("POST", "/protocol.Compute/ListVes", kGrpcHeaders,
                      korb_test::frame(protocol::ListVesRequest().SerializeAsString()));
    }
    // Every answer's head arrives (HEADERS need no window); its message cannot.
    ASSERT_TRUE(deaf->run_while_receiving(
        [&] {
            for (int i = 0; i < kStreams; ++i) {
                if (deaf->response(2 * i + 1).header_blocks == 0)
                    return false;
            }
            return true;
        },
        kStall));
    EXPECT_TRUE(normal_client_served());
    const long growth = report("streams never read", kStreams, "stream");
    EXPECT_LT(growth, 32L * kStreams);
    deaf.reset();
    EXPECT_TRUE(normal_client_served());
}

// The messages of a gRPC body; nullopt when it does not end with a whole message.
std::optional<std::vector<std::string>> grpc_messages(const std::string& body) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 5 <= body.size()) {
        std::uint32_t n = 0;
        for (int k = 1; k <= 4; ++k)
            n = n << 8 | static_cast<unsigned char>(body[at + k]);
        if (at + 5 + n > body.size())
            return std::nullopt;
        out.push_back(body.substr(at + 5, n));
        at += 5 + n;
    }
    if (at != body.size())
        return std::nullopt;
    return out;
}

std::string trailer(const korb_test::H2Response& response, const std::string& name) {
    for (const auto& [n, v] : response.trailers) {
        if (n == name)
            return v;
    }
    return "<none>";
}

// Clients that never take their answers: three connections whose windows stay shut, each with
// 64 reflection requests of 4 MiB sent at once (their bytes interleaved). Each answer echoes its
// request and names the symbol again in its error text: some 8 MiB, all held by the agent.
// Without limits the agent held every answer (and, as it read them, every request): more than
// 1.5 GB. Each connection gets no new work once it holds 64 MiB of answers, and the requests
// being read on it hold 16 MiB at most (streams beyond are refused): the agent's memory grows
// by a bounded amount. Another client is served meanwhile, and once a connection opens its
// windows, every answer it was given arrives whole.
TEST_F(HostileClients, AnswersNeverTakenHoldABoundedShareOfMemory) {
    namespace refl = grpc::reflection::v1;
    constexpr int kConnections = 3;
    constexpr int kStreams = 64;
    const std::string symbol(4 * 1024 * 1024 - 64, 's');
    refl::ServerReflectionRequest request;
    request.set_file_containing_symbol(symbol);
    const std::string body = korb_test::frame(request.SerializeAsString());
    const std::string path = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
    const auto refused = [](const korb_test::H2Response& r) {
        return r.closed && r.close_code == NGHTTP2_REFUSED_STREAM;
    };
    const auto log_count = [&](std::size_t from, const std::string& text) {
        const std::string log = agent->out();
        int n = 0;
        for (auto at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };

    // One connection at a time, each until every request of it has been sent whole or refused,
    // or the agent takes no new work on it (it says so).
    std::vector<std::unique_ptr<korb_test::H2Client>> clients;
    std::vector<std::vector<std::int32_t>> ids(kConnections);
    for (int c = 0; c < kConnections; ++c) {
        const auto log_start = agent->out().size();
        clients.push_back(deaf_client(port));
        auto& client = *clients.back();
        for (int i = 0; i < kStreams; ++i)
            ids[c].push_back(client.request("POST", path, kGrpcHeaders, body));
        const auto tally = [&](auto what) {
            return static_cast<long>(std::count_if(ids[c].begin(), ids[c].end(), what));
        };
        const auto is_refused = [&](std::int32_t id) { return refused(client.response(id)); };
        const auto is_sent = [&](std::int32_t id) {
            return !refused(client.response(id)) && client.request_sent(id);
        };
        ASSERT_TRUE(client.run_while_receiving(
            [&] {
                return log_count(log_start, "no new work until it takes some") > 0 ||
                       tally(is_refused) + tally(is_sent) == kStreams;
            },
            kStall))
            << "connection " << c << ": " << tally(is_refused) << " refused, " << tally(is_sent)
            << " sent whole";
        // What it sent meanwhile is read no more.
        (void)client.run_until([] { return false; }, std::chrono::milliseconds(200));
        std::printf(
            "hostile connection %d: %ld of %d requests sent whole (their answers held), "
            "%ld refused; held back for its answers: %s\n",
            c, tally(is_sent), kStreams, tally(is_refused),
            log_count(log_start, "no new work until it takes some") > 0 ? "yes" : "no");
    }
    EXPECT_TRUE(normal_client_served());
    const long growth = report("answers never taken", kConnections, "connection");
    // For each connection: 64 MiB of answers, what was under way when the limit was reached
    // (an answer of 8 MiB or two), 16 MiB of requests being read and 4 MiB that arrived unread;
    // with AddressSanitizer's own share on top.
    EXPECT_LT(growth, 600L * 1024) << "KiB";

    // The first client opens its windows: every answer it was given arrives whole, and the
    // requests held back are read and answered.
    auto& first = *clients[0];
    first.open_largest_windows();
    ASSERT_TRUE(first.run_while_receiving(
        [&] {
            return std::all_of(ids[0].begin(), ids[0].end(),
                               [&](std::int32_t id) { return first.response(id).closed; });
        },
        kStall));
    int whole = 0;
    for (auto id : ids[0]) {
        auto& r = first.response(id);
        if (refused(r))
            continue;
        ASSERT_EQ(trailer(r, "grpc-status"), "0") << "stream " << id;
        const auto messages = grpc_messages(r.body);
        ASSERT_TRUE(messages && messages->size() == 1) << "stream " << id;
        refl::ServerReflectionResponse response;
        ASSERT_TRUE(response.ParseFromString(messages->front()));
        EXPECT_EQ(response.error_response().error_code(), 5);
        EXPECT_EQ(response.original_request().file_containing_symbol(), symbol);
        ++whole;
        r.body.clear();
    }
    std::printf("the first connection, its windows open: %d answers whole\n", whole);
    EXPECT_GT(whole, 0);
    clients.clear();
    EXPECT_TRUE(normal_client_served());
}

// HTTP/2 by hand, for what a well-behaved client library refuses to send.
struct RawFrame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::uint32_t code = 0;  // of a GOAWAY
};

std::string request_block(const std::string& method, const std::string& path) {
    return hpack_literal(":method", method) + hpack_literal(":scheme", "http") +
           hpack_literal(":authority", "x") + hpack_literal(":path", path);
}

class RawH2 {
  public:
    explicit RawH2(std::uint16_t port) : fd_(connect_to(port)) { send(korb_test::kH2Preface); }
    ~RawH2() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawH2(const RawH2&) = delete;
    RawH2& operator=(const RawH2&) = delete;

    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // A header block on `stream`: one HEADERS frame and as many CONTINUATION frames as the
    // default frame size asks for.
    bool send_headers(std::uint32_t stream, const std::string& block, bool end_stream) {
        constexpr std::size_t kMaxFrame = 16384;
        std::string out;
        for (std::size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
            const bool last = at + kMaxFrame >= block.size();
            std::uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
            if (at == 0 && end_stream)
                flags |= NGHTTP2_FLAG_END_STREAM;
            out += h2_frame(at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                            block.substr(at, kMaxFrame));
        }
        return send(out);
    }

    // Reads frames until `done(frames)` or the end of the connection; false when nothing came
    // for `stall` first.
    template <class Done>
    bool read_until(Done done, std::chrono::seconds stall = 30s) {
        auto deadline = std::chrono::steady_clock::now() + stall;
        while (!done(frames_) && !eof_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            in_.append(buf, static_cast<std::size_t>(n));
            deadline = std::chrono::steady_clock::now() + stall;
            while (in_.size() >= 9) {
                const std::size_t len = (static_cast<std::uint8_t>(in_[0]) << 16) |
                                        (static_cast<std::uint8_t>(in_[1]) << 8) |
                                        static_cast<std::uint8_t>(in_[2]);
                if (in_.size() < 9 + len)
                    break;
                RawFrame f{static_cast<std::uint8_t>(in_[3]), static_cast<std::uint8_t>(in_[4]),
                           ((static_cast<std::uint32_t>(static_cast<std::uint8_t>(in_[5])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in_[6])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in_[7])) << 8) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(in_[8]))) &
                               0x7fffffffu};
                if (f.type == NGHTTP2_GOAWAY && len >= 8) {
                    for (std::size_t i = 13; i < 17; ++i)
                        f.code = (f.code << 8) | static_cast<std::uint8_t>(in_[i]);
                }
                frames_.push_back(f);
                in_.erase(0, 9 + len);
            }
        }
        return done(frames_);
    }
    // Whether a frame of `type` came on `stream`.
    bool got(std::uint8_t type, std::uint32_t stream) const {
        return std::any_of(frames_.begin(), frames_.end(),
                           [&](const RawFrame& f) { return f.type == type && f.stream == stream; });
    }
    bool eof() const { return eof_; }

  private:
    int fd_;
    bool eof_ = false;
    std::string in_;
    std::vector<RawFrame> frames_;
};

TEST_F(HostileClients, AFloodOfResetsAndPingsCostsOnlyItsOwnConnection) {
    // Requests reset as soon as they are sent, or resets of streams never opened, and pings, far
    // more than a client needs: each connection ends with GOAWAY ENHANCE_YOUR_CALM once its
    // client has reset some hundreds of streams prematurely (2,500 at most).
    const std::string get_ve = request_block("POST", "/protocol.Compute/GetVe") +
                               hpack_literal("content-type", "application/grpc");
    const std::string cancel("\x00\x00\x00\x08", 4);
    constexpr int kBursts = 25;
    constexpr int kPerBurst = 1000;
    std::size_t frames = 0;
    const std::size_t log_from = agent->out().size();
    for (const bool opening : {true, false}) {
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(std::string(opening ? "requests reset as they are sent"
                                             : "resets of streams never opened") +
                         ", connection " + std::to_string(c));
            RawH2 flood(port);
            // What the agent sends back is read (and dropped) on a thread of its own, so that
            // neither side can block the other.
            bool ended = false;
            std::thread drain([&] {
                (void)flood.read_until([](const auto&) { return false; }, kStall);
                ended = flood.eof();
            });
            std::uint32_t stream = 1;
            for (int b = 0; b < kBursts; ++b) {
                std::string out;
                for (int i = 0; i < kPerBurst; ++i, stream += 2) {
                    if (opening)
                        out += h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream, get_ve);
                    out += h2_frame(NGHTTP2_RST_STREAM, 0, stream, cancel);
                    out += h2_frame(NGHTTP2_PING, 0, 0, "12345678");
                }
                if (!flood.send(out))
                    break;  // the agent has given up on this connection
                frames += (opening ? 3 : 2) * kPerBurst;
            }
            // Whatever the agent made of it, the connection ends once the client is done.
            flood.finish_sending();
            drain.join();
            EXPECT_TRUE(ended);
            EXPECT_TRUE(flood.got(NGHTTP2_GOAWAY, 0));
            EXPECT_TRUE(flood.read_until([](const std::vector<RawFrame>& got) {
                return std::any_of(got.begin(), got.end(), [](const RawFrame& f) {
                    return f.type == NGHTTP2_GOAWAY && f.code == NGHTTP2_ENHANCE_YOUR_CALM;
                });
            }));
            EXPECT_TRUE(normal_client_served());
        }
    }
    // Each ended within 2,500 resets, by its own count.
    const std::string out = korb_test::without_styling(agent->out().substr(log_from));
    std::vector<std::size_t> resets;
    const std::string told = "streams prematurely (";
    for (std::size_t at = out.find(told); at != std::string::npos; at = out.find(told, at + 1))
        resets.push_back(std::stoul(out.substr(at + told.size())));
    EXPECT_EQ(resets.size(), 4u) << out;
    for (const std::size_t n : resets)
        EXPECT_LE(n, 2500u);
    std::printf("flood: %zu frames sent on 4 connections, each ended after", frames);
    for (const std::size_t n : resets)
        std::printf(" %zu", n);
    std::printf(" resets\n");
    const long growth = report("reset and ping flood");
    // Freed memory stays resident in AddressSanitizer's quarantine (256 MiB at most): the
    // bound says that the flood's cost does not grow with the number of frames.
    EXPECT_LT(growth, 320L * 1024);
}

TEST_F(HostileClients, HeaderBlocksOfEverySizeAreAnsweredOrRefused) {
    struct Case {
        std::size_t field_bytes;  // each field's value
        std::size_t fields;
        bool accepted;
    };
    // The limit: 64 KiB for the request line or pseudo-headers plus every field. HTTP/2
    // counts 32 octets more per field, as SETTINGS_MAX_HEADER_LIST_SIZE does.
    const std::vector<Case> cases = {
        {0, 1, true},          {1000, 1, true},     {16'000, 1, true},    {60'000, 1, true},
        {1000, 60, true},      {0, 101, false},     {70'000, 1, false},   {1000, 70, false},
        {1'000'000, 1, false}, {1000, 8000, false}, {8'000'000, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields) + " fields of " + std::to_string(c.field_bytes) +
                     " bytes");
        const std::string value(c.field_bytes, 'v');

        // HTTP/1.1: 431 beyond the limit, and the connection closes; the rest of the request,
        // unread, does not turn the close into a reset that would lose the answer.
        std::string request = "GET /health HTTP/1.1\r\nhost: x\r\n";
        for (std::size_t i = 0; i < c.fields; ++i)
            request += "x-big-" + std::to_string(i) + ": " + value + "\r\n";
        const int status = http1_status(port, request + "connection: close\r\n\r\n");
        if (c.accepted) {
            EXPECT_EQ(status, 200);
        } else {
            EXPECT_EQ(status, 431);
        }

        // HTTP/2: a request beyond the limit is answered (431) without a reset, and the request
        // after it on the same connection is answered too; a block whose frames carry more than
        // twice the limit ends the connection instead, as its decoder would have to take all of
        // it, and so does a field longer than the decoder takes (64 KiB).
        RawH2 h2(port);
        std::string block = request_block("GET", "/health");
        for (std::size_t i = 0; i < c.fields; ++i)
            block += hpack_literal("x-big-" + std::to_string(i), value);
        (void)h2.send_headers(1, block, true);
        (void)h2.send_headers(3, request_block("GET", "/health"), true);
        const bool ended = h2.read_until([&](const std::vector<RawFrame>&) {
            return h2.got(NGHTTP2_HEADERS, 3) || h2.got(NGHTTP2_GOAWAY, 0);
        });
        ASSERT_TRUE(ended || h2.eof());
        EXPECT_FALSE(h2.got(NGHTTP2_RST_STREAM, 1));
        if (c.accepted || (block.size() <= 128 * 1024 && c.field_bytes < 64 * 1024)) {
            EXPECT_TRUE(h2.got(NGHTTP2_HEADERS, 1));
            EXPECT_TRUE(h2.got(NGHTTP2_HEADERS, 3));
        } else {
            EXPECT_FALSE(h2.got(NGHTTP2_HEADERS, 1));
            EXPECT_TRUE(h2.got(NGHTTP2_GOAWAY, 0) || h2.eof());
        }
    }

    // A small block that decodes large: one field stored in the HPACK table, then referenced
    // over and over. It would make ten times the fields a request may have and 4 MB of them: its
    // connection ends before it is decoded, and the next connection is served.
    {
        RawH2 h2(port);
        std::string block = request_block("GET", "/health");
        // A literal with incremental indexing: name "x-bomb", a 4000-byte value.
        block += hpack_int(0, 6, 0x40) + hpack_int(6, 7, 0) + "x-bomb" + hpack_int(4000, 7, 0) +
                 std::string(4000, 'b');
        // The entry just added (index 62) a thousand times: 4 MB once decoded.
        block += std::string(1000, '\xbe');
        (void)h2.send_headers(1, block, true);
        (void)h2.send_headers(3, request_block("GET", "/health"), true);
        const bool ended = h2.read_until([&](const std::vector<RawFrame>&) {
            return h2.got(NGHTTP2_HEADERS, 3) || h2.got(NGHTTP2_GOAWAY, 0);
        });
        ASSERT_TRUE(ended || h2.eof());
        EXPECT_FALSE(h2.got(NGHTTP2_HEADERS, 1));
        EXPECT_FALSE(h2.got(NGHTTP2_HEADERS, 3));
        EXPECT_TRUE(h2.got(NGHTTP2_GOAWAY, 0));
    }
    EXPECT_TRUE(normal_client_served());
    const long growth = report("header blocks");
    EXPECT_LT(growth, 64L * 1024);
}

}  // namespace

// ---- HTTP/1.1 framing: transfer codings, and lines that never end ------------------------------

namespace {

// The agent's whole reply on one HTTP/1.1 connection: what arrived until the agent closed its
// side (`closed`), or until `limit` passed or the connection failed.
struct Http1Reply {
    std::string text;
    bool closed = false;
};

// Reads what the agent sends on `fd` until it closes its side (or resets the connection, as it
// may once the client has gone on sending long after the answer).
Http1Reply read_reply(int fd, std::chrono::seconds limit) {
    Http1Reply reply;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return reply;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            reply.closed = n == 0 || errno == ECONNRESET;
            return reply;
        }
        reply.text.append(buf, static_cast<std::size_t>(n));
    }
}

// `request` on a fresh connection whose sending side stays open: only the agent can end it.
Http1Reply http1_reply(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0)
        return {};
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    Http1Reply reply = read_reply(fd, 15s);
    ::close(fd);
    return reply;
}

// The status code of the first answer in `reply` (0 when none).
int first_status(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A GetVe for a VE that exists, as an HTTP/1.1 request of its own: answered, it carries
// "grpc-status: 0" in its trailer. It asks to close the connection after it.
std::string get_ve_request() {
    protocol::GetVeRequest request;
    request.set_uuid(korb_test::kWeb01.uuid);
    const std::string body = korb_test::frame(request.SerializeAsString());
    return "POST /protocol.Compute/GetVe HTTP/1.1\r\nhost: x\r\ncontent-type: application/grpc\r\n"
           "te: trailers\r\nconnection: close\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A group of its own (its own agent): HTTP/1.1 requests whose framing the agent must refuse.
class HostileHttp1Clients : public HostileClients {
  protected:
    // Starts the measurement of memory again from now (the peak reset to the resident memory).
    void measure_from_now() { HostileClients::SetUp(); }
};

// A request whose transfer codings do not end in `chunked` alone has a body whose end the agent
// cannot know; what follows it (here a GetVe) must never be taken for the next request.
TEST_F(HostileHttp1Clients, TransferCodingsOtherThanChunkedAreRefusedAndEndTheConnection) {
    const std::string hidden = get_ve_request();
    {
        SCOPED_TRACE("the hidden request on its own");
        const Http1Reply reply = http1_reply(port, hidden);
        EXPECT_EQ(first_status(reply.text), 200) << reply.text;
        EXPECT_NE(reply.text.find("grpc-status: 0"), std::string::npos) << reply.text;
    }
    struct Case {
        std::string framing;  // the framing header fields of POST /health
        int status;
        bool hidden_answered = false;
        std::string body = "";  // before the hidden request
        std::string version = "1.1";
    };
    const std::vector<Case> cases = {
        // Framing the agent reads: the request after it is answered.
        {"transfer-encoding: chunked\r\n", 405, true, "0\r\n\r\n"},
        {"content-length: 5\r\n", 405, true, "12345"},
        // Codings the agent does not implement.
        {"transfer-encoding: xchunked\r\n", 501},
        {"transfer-encoding: identity\r\n", 501},
        {"transfer-encoding: gzip\r\n", 501},
        {"transfer-encoding: gzip, chunked\r\n", 501},
        {"transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", 501},
        // `chunked` that is not the one and final coding.
        {"transfer-encoding: chunked, identity\r\n", 400},
        {"transfer-encoding: chunked, chunked\r\n", 400},
        {"transfer-encoding: chunked;x=1\r\n", 400},
        {"transfer-encoding: ,\r\n", 400},
        // Content-length beside a transfer coding, before or after it.
        {"transfer-encoding: xchunked\r\ncontent-length: 0\r\n", 400},
        {"transfer-encoding: identity\r\ncontent-length: 0\r\n", 400},
        {"transfer-encoding: gzip\r\ncontent-length: 0\r\n", 400},
        {"transfer-encoding: chunked, identity\r\ncontent-length: 0\r\n", 400},
        {"content-length: 0\r\ntransfer-encoding: xchunked\r\n", 400},
        {"content-length: 0\r\ntransfer-encoding: identity\r\n", 400},
        {"content-length: 0\r\ntransfer-encoding: gzip\r\n", 400},
        {"content-length: 0\r\ntransfer-encoding: chunked, identity\r\n", 400},
        // HTTP/1.0 has no transfer codings.
        {"transfer-encoding: chunked\r\nconnection: keep-alive\r\n", 400, false, "0\r\n\r\n",
         "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("HTTP/" + c.version + " " + c.framing);
        const Http1Reply reply =
            http1_reply(port, "POST /health HTTP/" + c.version + "\r\nhost: x\r\n" + c.framing +
                                  "\r\n" + c.body + hidden);
        EXPECT_EQ(first_status(reply.text), c.status) << reply.text;
        EXPECT_TRUE(reply.closed) << "the connection stayed open:\n" << reply.text;
        if (c.hidden_answered) {
            EXPECT_NE(reply.text.find("grpc-status: 0"), std::string::npos) << reply.text;
        } else {
            EXPECT_EQ(occurrences(reply.text, "HTTP/1.1 "), 1u) << reply.text;
            EXPECT_EQ(reply.text.find("grpc-status"), std::string::npos) << reply.text;
            EXPECT_NE(reply.text.find("connection: close\r\n"), std::string::npos) << reply.text;
        }
    }
    EXPECT_TRUE(normal_client_served());
}

// A chunked request whose chunk-size line or trailer section never ends: the agent keeps at
// most a bounded part of it, refuses it and closes the connection, however much is sent.
TEST_F(HostileHttp1Clients, ChunkedFramingThatNeverEndsIsRefusedNotBuffered) {
    constexpr std::size_t kSent = 64u << 20;
    struct Case {
        std::string name;
        std::string path;
        std::string start;  // after the head
        std::string unit;   // repeated without end
        int status;
    };
    const std::vector<Case> cases = {
        {"chunk extension", "/protocol.Compute/GetVe", "5;", "e", 400},
        {"trailer field", "/protocol.Compute/GetVe", "0\r\nx-t: ", "t", 431},
        {"trailer section", "/protocol.Compute/GetVe", "0\r\n", "x-t: 1\r\n", 431},
        // Answered without its body being read: what follows is dropped, not kept.
        {"chunk extension after an answer", "/health", "5;", "e", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        measure_from_now();
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        // A send that the agent never takes ends the sending, not the test.
        timeval send_limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        Http1Reply reply;
        std::thread reader([&] { reply = read_reply(fd, 120s); });
        std::string block;
        while (block.size() < 64 * 1024)
            block += c.unit;
        std::string out = "POST " + c.path +
                          " HTTP/1.1\r\nhost: x\r\ncontent-type: application/grpc\r\n"
                          "te: trailers\r\ntransfer-encoding: chunked\r\n\r\n" +
                          c.start;
        std::size_t sent = 0;
        while (sent < kSent) {
            out += block;
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;  // the agent has closed the connection
            sent += static_cast<std::size_t>(n);
            out.erase(0, static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        reader.join();
        ::close(fd);
        std::printf("%s: %zu MiB sent\n", c.name.c_str(), sent >> 20);
        const long growth = report(c.name.c_str());
        EXPECT_EQ(first_status(reply.text), c.status) << reply.text;
        EXPECT_TRUE(reply.closed) << reply.text;
        EXPECT_NE(reply.text.find("connection: close\r\n"), std::string::npos) << reply.text;
        // The read buffer stops at 64 KiB; the rest is the cost of one connection.
        EXPECT_LT(growth, 8L * 1024);
        EXPECT_TRUE(normal_client_served());
    }
}

}  // namespace
