// What clients can make the agent hold, end to end: the built agent on a simulated host of 300
// VMs, and clients that take nothing (tests/support/holding_clients.hpp): streams whose answers
// are never taken or whose requests never end, on one connection and on many; requests of 4 MiB
// whose answers are never taken or that never end; HTTP/1.1 bodies cut short; subscriptions
// left behind. Whatever they do, the agent's memory grows by its limits (64 MiB a connection,
// 256 MiB the server) and a margin, an ordinary client is served meanwhile, and a new connection
// is served once they have gone. Beside them, busy but ordinary clients (Python's grpcio: 2,000
// calls in flight on one connection, 500 subscriptions) are never refused.
//
// The agent runs with AddressSanitizer in the suite, with its quarantine of freed memory made
// small, so that what shows is what the agent holds; each load's growth is measured from what
// the agent held before it (memory an earlier load let go of stays with the allocator).
// bench/http/hold_bench runs the same loads at larger sizes.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_memory.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/grpc_frame.hpp"
#include "tests/support/holding_clients.hpp"
#include "tests/support/many_vms.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_path.hpp"

namespace {

using namespace std::chrono_literals;
using korb_test::Holding;
using korb_test::status_kib;

// Clients that read everything as it comes, each on a connection of its own and a thread of its
// own, from their start until `stop`: ListVes in a loop; GetVe kept 500 calls in flight; 20
// StateEvents subscriptions reading whatever comes; ListVes over HTTP/1.1 in a loop, on one
// keep-alive connection. What each lost (a call failed, a subscription ended before the stop, the
// HTTP/1.1 connection closed by the agent) is tallied by what the client saw.
class Readers {
  public:
    explicit Readers(std::uint16_t port) : port_(port) {
        threads_.emplace_back([this] { list_loop(); });
        threads_.emplace_back([this] { in_flight_loop(); });
        auto subscriptions = channel();
        for (int i = 0; i < 20; ++i)
            threads_.emplace_back([this, subscriptions, i] { subscription(subscriptions, i); });
        threads_.emplace_back([this] { http1_loop(); });
    }
    ~Readers() { stop(); }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    void stop() {
        stopping_ = true;
        {
            std::lock_guard lock(mutex_);
            for (auto* ctx : subscribed_)
                ctx->TryCancel();
        }
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }
    std::size_t served() const { return served_; }
    // Each loss, and how many of it.
    std::map<std::string, std::size_t> lost() const {
        std::lock_guard lock(mutex_);
        return lost_;
    }

  private:
    std::shared_ptr<::grpc::Channel> channel() const {
        ::grpc::ChannelArguments args;
        args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
        args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
        args.SetMaxReceiveMessageSize(-1);
        return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                           ::grpc::InsecureChannelCredentials(), args);
    }
    void record(const std::string& who, const ::grpc::Status& status) {
        if (status.ok()) {
            ++served_;
            return;
        }
        std::lock_guard lock(mutex_);
        ++lost_[who + ": " + std::to_string(status.error_code()) + " " + status.error_message()];
    }
    void lose(const std::string& what) {
        std::lock_guard lock(mutex_);
        ++lost_[what];
    }

    void list_loop() {
        auto stub = protocol::Compute::NewStub(channel());
        while (!stopping_) {
            ::grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + 60s);
            protocol::ListVesResponse response;
            record("ListVes", stub->ListVes(&ctx, protocol::ListVesRequest(), &response));
        }
    }

    void in_flight_loop() {
        auto stub = protocol::Compute::NewStub(channel());
        ::grpc::CompletionQueue queue;
        struct Call {
            ::grpc::ClientContext ctx;
            protocol::GetVeResponse response;
            ::grpc::Status status;
            std::unique_ptr<::grpc::ClientAsyncResponseReader<protocol::GetVeResponse>> rpc;
        };
        protocol::GetVeRequest request;
        request.set_uuid(korb_test::many_vms_uuid(1));
        const auto start = [&] {
            auto* call = new Call;
            call->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
            call->rpc = stub->AsyncGetVe(&call->ctx, request, &queue);
            call->rpc->Finish(&call->response, &call->status, call);
        };
        int outstanding = 500;
        for (int i = 0; i < outstanding; ++i)
            start();
        void* tag = nullptr;
        bool ok = false;
        while (outstanding > 0 && queue.Next(&tag, &ok)) {
            std::unique_ptr<Call> call(static_cast<Call*>(tag));
            record("GetVe in flight", call->status);
            if (stopping_)
                --outstanding;
            else
                start();
        }
        queue.Shutdown();
        while (queue.Next(&tag, &ok)) {
        }
    }

    void subscription(const std::shared_ptr<::grpc::Channel>& channel, int i) {
        auto stub = protocol::Compute::NewStub(channel);
        ::grpc::ClientContext ctx;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            subscribed_.push_back(&ctx);
        }
        protocol::StateEventSubscription request;
        request.set_subscriber_id("reader-" + std::to_string(i));
        auto reader = stub->StateEvents(&ctx, request);
        protocol::StateEvent event;
        while (reader->Read(&event)) {
        }
        const bool stopped = stopping_;
        const auto status = reader->Finish();
        if (!stopped)
            record("StateEvents", status.ok() ? ::grpc::Status(::grpc::StatusCode::UNKNOWN,
                                                               "ended before the stop")
                                              : status);
        std::lock_guard lock(mutex_);
        std::erase(subscribed_, &ctx);
    }

    // ListVes over HTTP/1.1: a gRPC call whose answer comes chunked, its status in the trailers.
    void http1_loop() {
        const std::string request =
            "POST /protocol.Compute/ListVes HTTP/1.1\r\nhost: x\r\n"
            "content-type: application/grpc\r\nte: trailers\r\ncontent-length: 5\r\n\r\n" +
            korb_test::frame("");
        int fd = -1;
        std::string in;
        while (!stopping_) {
            if (fd < 0) {
                fd = korb_test::connect_to(port_);
                timeval limit{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                in.clear();
            }
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            const auto answer = read_chunked_answer(fd, in);
            if (answer.empty()) {
                lose("ListVes over HTTP/1.1: the connection ended");
                ::close(fd);
                fd = -1;
            } else if (answer.find("grpc-status: 0\r\n") == std::string::npos) {
                lose("ListVes over HTTP/1.1: " + answer.substr(0, answer.find("\r\n")));
            } else {
                ++served_;
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    // Reads one answer with a chunked body (`in` keeps what was read beyond it): its head and
    // trailers, "" when the connection ended first.
    static std::string read_chunked_answer(int fd, std::string& in) {
        const auto fill = [&] {
            char buf[64 * 1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                in.append(buf, static_cast<std::size_t>(n));
            return n > 0;
        };
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return "";
        }
        std::string head = in.substr(0, end + 2);
        in.erase(0, end + 4);
        if (head.find("transfer-encoding: chunked") == std::string::npos)
            return head;  // an answer without a body: its status is in the head
        while (true) {
            std::size_t line;
            while ((line = in.find("\r\n")) == std::string::npos) {
                if (!fill())
                    return "";
            }
            const std::size_t size = std::stoul(in.substr(0, line), nullptr, 16);
            if (size == 0) {
                in.erase(0, line + 2);
                while ((end = in.find("\r\n\r\n")) == std::string::npos &&
                       !in.starts_with("\r\n")) {
                    if (!fill())
                        return "";
                }
                const std::size_t trailers_end = in.starts_with("\r\n") ? 0 : end + 2;
                head += in.substr(0, trailers_end);
                in.erase(0, trailers_end + 2);
                return head;
            }
            while (in.size() < line + 2 + size + 2) {
                if (!fill())
                    return "";
            }
            in.erase(0, line + 2 + size + 2);
        }
    }

    std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> served_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> lost_;
    std::vector<::grpc::ClientContext*> subscribed_;
    std::vector<std::thread> threads_;
};

constexpr int kVms = 300;

// How long a load may stand still (no stream of it answered, refused or reset, none of its bytes
// taken by the agent) before its test fails: a load's pace is the machine's, and on 2 busy cores
// under AddressSanitizer 5 x 20,000 ListVes take minutes in all.
constexpr auto kStall = 60s;

// How much the agent's resident memory may grow under each load: for one connection, its limit
// (64 MiB) and what the agent's objects cost beyond what they are counted at; for many, the
// server's limit (256 MiB) likewise. Without sanitizers these are the bounds the agent keeps (a
// peak of 160 MiB and 512 MiB from some 20 MiB at rest); AddressSanitizer makes every object
// larger and keeps freed memory aside.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kOneConnectionKiB = 200L * 1024;
constexpr long kManyConnectionsKiB = 600L * 1024;
#else
constexpr long kOneConnectionKiB = 140L * 1024;
constexpr long kManyConnectionsKiB = 490L * 1024;
#endif

class HeldMemory : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        korb_test::raise_descriptor_limit();
        std::ofstream(scenario->path()) << korb_test::many_vms_scenario(kVms, "fleet-vm");
        korb_test::AgentOptions options;
        options.scenario = scenario->path();
        options.log_filter = "warn,korb_agent::compute=info";
        options.asan_options = "quarantine_size_mb=16";
        agent.emplace(options);
        port = agent->port();
        ASSERT_TRUE(agent->wait_for_log("ComputeService: Updated Server info in store", 60s))
            << agent->out() << agent->err();
        pid = agent->agent_pid();
        stub = protocol::Compute::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
        // Warm: the first calls allocate what every later call reuses.
        for (int i = 0; i < 20; ++i)
            (void)ordinary_client_served();
        rest_kib = status_kib(pid, "VmRSS");
    }

    static void TearDownTestSuite() {
        stub.reset();
        if (agent) {
            const auto status = agent->stop();
            EXPECT_TRUE(status.has_value()) << "the agent did not stop";
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent->err();
        }
        agent.reset();
        scenario.reset();
    }

    void SetUp() override { ASSERT_TRUE(agent && stub) << "the agent did not start"; }

    // A GetVe of VM `i` through `client`, answered with it.
    static bool get_ve_served(protocol::Compute::Stub& client, int i) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        protocol::GetVeRequest request;
        request.set_uuid(korb_test::many_vms_uuid(i));
        protocol::GetVeResponse response;
        const auto status = client.GetVe(&ctx, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.ve().uuid(), request.uuid());
        return status.ok();
    }

    // An ordinary client: a GetVe on the channel it keeps, and the health check on a new
    // HTTP/1.1 connection, both answered.
    static bool ordinary_client_served() {
        const bool served = get_ve_served(*stub, 7);
        const int health = korb_test::http1_status(
            port, "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
        EXPECT_EQ(health, 200);
        return served && health == 200;
    }

    // A new grpc++ channel (a connection of its own): a GetVe answered.
    static bool new_connection_served() {
        ::grpc::ChannelArguments args;
        args.SetInt("grpc.use_local_subchannel_pool", 1);
        auto fresh = protocol::Compute::NewStub(::grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args));
        return get_ve_served(*fresh, 9);
    }

    // Runs `load` with the ordinary client between its steps, for as long as it moves; prints what
    // it saw and returns the growth of the agent's resident memory at its peak, in KiB.
    long run(const korb_test::HoldingLoad& load, int step, korb_test::LoadOutcome& outcome) {
        korb_test::reset_peak(pid);
        const long before = status_kib(pid, "VmRSS");
        {
            korb_test::H2Crowd crowd(port);
            outcome = korb_test::run_holding_load(
                crowd, load, step, [] { EXPECT_TRUE(ordinary_client_served()); }, kStall,
                korb_test::many_vms_uuid(3), 500ms);
        }
        const long growth = status_kib(pid, "VmHWM") - before;
        const auto& t = outcome.tally;
        std::printf(
            "%d x %d %s: agent RSS %ld KiB at rest, %ld KiB before, peak %+ld KiB; %zu streams: "
            "%zu answers begun, %zu refused, %zu reset, %zu connections ended by the agent; "
            "%.1f s\n",
            load.connections, load.streams, load.name(), rest_kib, before, growth, t.opened,
            t.heads, t.refused, t.reset, outcome.connections_ended, outcome.seconds);
        std::fflush(stdout);
        EXPECT_TRUE(outcome.complete)
            << load.name() << ": nothing moved for " << kStall.count() << " s";
        EXPECT_EQ(t.lost, 0u) << load.name();
        // They have gone: a new connection is served.
        EXPECT_TRUE(new_connection_served()) << load.name();
        return growth;
    }

    static inline std::optional<korb_test::TempFile> scenario{std::in_place, "held_memory_host"};
    static inline std::uint16_t port = 0;
    static inline pid_t pid = 0;
    static inline std::optional<korb_test::RunningAgent> agent;
    static inline std::unique_ptr<protocol::Compute::Stub> stub;
    static inline long rest_kib = 0;
};

// One connection whose streams take nothing, 30,000 of them, sent in steps: the connection holds
// its limit's worth (each stream's charge, fields and state in its session, and its answer: some
// 14,000 streams whose handlers have answered, fewer while handlers run) and refuses the others.
// Before the streams counted, each held some 7 KiB for ever (30,000: some 200 MiB; 300,000:
// 2 GiB).
TEST_F(HeldMemory, OneConnectionHoldsItsLimitWhateverItsStreamsCarry) {
    for (const auto kind : {Holding::ListVes, Holding::GetVe, Holding::OpenGetVe}) {
        const korb_test::HoldingLoad load{kind, 1, 30'000};
        SCOPED_TRACE(load.name());
        korb_test::LoadOutcome outcome;
        const long growth = run(load, 1000, outcome);
        EXPECT_GT(outcome.tally.refused, 15'000u);
        EXPECT_LT(growth, kOneConnectionKiB);
    }
}

// Many connections that each hold a little: together they would hold far more than the server's
// limit. The connections holding the most reset streams until they are down to one level, and
// the sum stays within the limit.
TEST_F(HeldMemory, ManyConnectionsHoldTheServersLimitTogether) {
    struct Case {
        korb_test::HoldingLoad load;
        int step;
    };
    const std::vector<Case> cases = {
        {{Holding::GetVe, 100, 1000}, 100},  // 100,000 streams: 800 MiB counted without limits
        {{Holding::ListVes, 5, 20'000}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.load.name());
        korb_test::LoadOutcome outcome;
        const long growth = run(c.load, c.step, outcome);
        EXPECT_LT(growth, kManyConnectionsKiB);
        EXPECT_GT(outcome.tally.refused + outcome.tally.reset, 0u);
    }
}

// Requests of 4 MiB whose answers (some 8 MiB each) are never taken, or that never end, and
// HTTP/1.1 bodies of 4 MiB that stop short of their end: what they hold counts, and those
// holding the most let go (their streams reset, their HTTP/1.1 connections closed).
TEST_F(HeldMemory, LargeRequestsAndAnswersHoldTheServersLimitTogether) {
    const std::vector<korb_test::HoldingLoad> loads = {
        {Holding::Reflection, 100, 1},
        {Holding::OpenReflection, 40, 4},
        {Holding::Http1Body, 200, 1},
    };
    for (const auto& load : loads) {
        SCOPED_TRACE(load.name());
        korb_test::LoadOutcome outcome;
        const long growth = run(load, 1, outcome);
        EXPECT_LT(growth, kManyConnectionsKiB);
        EXPECT_GT(outcome.tally.reset + outcome.connections_ended, 0u);
    }
}

// A siege: 100 connections whose clients take nothing, 600 GetVe each, hold the server's limit.
// Beside them, clients that read everything (a list read in a loop, calls kept in flight, reading
// subscriptions, an HTTP/1.1 client) lose nothing: the rounds take back what the besiegers hold
// up, and the readers' connections take new calls meanwhile. The agent stays within its bound.
TEST_F(HeldMemory, ASiegeShedsTheBesiegersAndNotTheReaders) {
    Readers readers(port);
    ASSERT_TRUE(korb_test::eventually([&] { return readers.served() > 100; }, 60s));
    const korb_test::HoldingLoad load{Holding::GetVe, 100, 600};
    korb_test::LoadOutcome outcome;
    const long growth = run(load, 100, outcome);
    // The server held its limit: its rounds reset the besiegers' streams.
    EXPECT_GT(outcome.tally.reset, 0u);
    const std::size_t served_in_siege = readers.served();
    readers.stop();
    std::printf("readers: %zu calls served\n", served_in_siege);
    EXPECT_TRUE(readers.lost().empty()) << ::testing::PrintToString(readers.lost());
    EXPECT_LT(growth, kManyConnectionsKiB);
}

// Other shapes of siege, beside the same readers: HTTP/1.1 connections pipelining ListVes calls
// whose answers they never read (the answer being written holds the one encoding of the host,
// counted once, however many connections write it), and HTTP/2 connections that take their
// subscriptions' pictures at a trickle, granting each stream 100 bytes of window a second and
// opening two more a second: they hold up what they would take hours to take, and the rounds take
// it back from them, not from the readers. The agent stays within its bound.
TEST_F(HeldMemory, PipelinesNeverReadAndATrickleOfWindowLeaveTheReadersBe) {
    Readers readers(port);
    ASSERT_TRUE(korb_test::eventually([&] { return readers.served() > 100; }, 60s));
    korb_test::reset_peak(pid);
    const long before = status_kib(pid, "VmRSS");
    korb_test::CrowdTally drips;
    {
        korb_test::H2Crowd crowd(port);
        korb_test::CrowdOptions pipelining;
        pipelining.http2 = false;
        pipelining.read_socket = false;
        std::string calls;
        for (int i = 0; i < 20; ++i) {
            calls +=
                "POST /protocol.Compute/ListVes HTTP/1.1\r\nhost: x\r\n"
                "content-type: application/grpc\r\nte: trailers\r\ncontent-length: 5\r\n\r\n" +
                korb_test::frame("");
        }
        for (int i = 0; i < 200; ++i)
            crowd.send(crowd.connect(pipelining), calls);
        korb_test::CrowdOptions trickle;
        trickle.auto_window = false;
        trickle.initial_window = 100;
        trickle.connection_window = 1 << 30;
        protocol::StateEventSubscription subscription;
        subscription.set_subscriber_id("trickle");
        const auto body =
            std::make_shared<const std::string>(korb_test::frame(subscription.SerializeAsString()));
        std::vector<std::pair<std::size_t, std::vector<std::int32_t>>> dripping;
        for (int i = 0; i < 40; ++i) {
            const auto c = crowd.connect(trickle);
            auto& streams = dripping.emplace_back(c, std::vector<std::int32_t>()).second;
            for (int s = 0; s < 100; ++s)
                streams.push_back(crowd.request(c, "/protocol.Compute/StateEvents",
                                                korb_test::kGrpcFields, body));
        }
        for (int second = 0; second < 15; ++second) {
            crowd.run_for(1s);
            for (auto& [c, streams] : dripping) {
                for (auto id : streams) {
                    if (crowd.stream(c, id).end == korb_test::StreamEnd::Open)
                        crowd.grant(c, id, 100);
                }
                for (int s = 0; s < 2; ++s)
                    streams.push_back(crowd.request(c, "/protocol.Compute/StateEvents",
                                                    korb_test::kGrpcFields, body));
            }
            EXPECT_TRUE(ordinary_client_served());
        }
        for (const auto& [c, streams] : dripping)
            drips += crowd.tally(c);
    }
    const long growth = status_kib(pid, "VmHWM") - before;
    const std::size_t served = readers.served();
    readers.stop();
    std::printf(
        "pipelines and trickles: agent RSS peak %+ld KiB; the trickles' %zu streams: %zu "
        "reset, %zu refused; readers: %zu calls served\n",
        growth, drips.opened, drips.reset, drips.refused, served);
    EXPECT_TRUE(readers.lost().empty()) << ::testing::PrintToString(readers.lost());
    // The rounds took back what the trickles held up.
    EXPECT_GT(drips.reset, 0u);
    EXPECT_LT(growth, kManyConnectionsKiB);
    EXPECT_TRUE(new_connection_served());
}

// Subscriptions whose clients have gone end at once, on a quiet host: 4,000 of them on 20
// connections, each reset once its first event has begun to come, and every forwarder says its
// subscriber has gone with no change of the host to find it out. Before, each lived on until the
// next change (some 3.6 KiB each, 100 connections of 500: 324 MiB).
TEST_F(HeldMemory, SubscriptionsLeftBehindEndAtOnce) {
    const std::size_t from = agent->out().size();
    const korb_test::HoldingLoad load{Holding::Subscriptions, 20, 200};
    korb_test::LoadOutcome outcome;
    const long growth = run(load, 50, outcome);
    EXPECT_LT(growth, kManyConnectionsKiB);
    // Every subscription that began (the others were refused) has ended.
    const std::size_t began = outcome.tally.opened - outcome.tally.refused;
    ASSERT_GT(began, 0u);
    EXPECT_TRUE(agent->wait_for_log_count("ComputeService: Subscriber left-behind disconnected",
                                          began, from, kStall))
        << began << " subscriptions began";
}

#ifdef KORB_PY_STUBS
// Busy but ordinary clients, on Python's grpcio: 2,000 unary calls in flight on one connection
// (a ListVes every tenth), and 500 subscriptions on one connection, each reading its full picture
// (some 70 KB) as it comes. None is refused.
TEST_F(HeldMemory, BusyGrpcioClientsAreNeverRefused) {
    const korb_test::TempDir dir("korb_busy_client");
    const std::vector<std::vector<std::string>> runs = {{"unary", "2000"},
                                                        {"subscriptions", "500"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.front());
        const std::string log = dir / "busy_client.log";
        std::vector<std::string> args = {"/usr/bin/python3", KORB_PY_BUSY_CLIENT,
                                         "--target",         "127.0.0.1:" + std::to_string(port),
                                         "--stubs",          KORB_PY_STUBS,
                                         "--uuid",           korb_test::many_vms_uuid(0)};
        args.insert(args.end(), run.begin(), run.end());
        const int status = korb_test::run_program(args, log);
        const std::string said = korb_test::read_file(log);
        std::printf("%s", said.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
        EXPECT_NE(said.find("\nok\n"), std::string::npos) << said;
    }
    EXPECT_TRUE(ordinary_client_served());
}
#endif

}  // namespace
