// StateEvents fan-out benchmark.
//
//   state_events_bench [subscribers] [connections] [rate/s] [seconds] [stalled]
//
// With AGENT_CPUS set (a CPU list such as 0-2 or 0,2,4-5) the agent side runs on those CPUs
// only, so that it does not share cores with the clients (pin those with taskset).
//
// The agent side (the compute service with its StateEvent broadcast, the gRPC layer and the
// transport on the worker runtime) runs in a child process, so that its memory can be read on
// its own; it publishes events at a steady rate, each carrying its injection time. The parent
// subscribes with stock grpc++ clients (default: 1,000 subscribers over 50 connections),
// receives everything and prints the events delivered per second, the delay from injection to
// receipt (p50, p99, max), the CPU time of the agent and of the clients, the agent's memory per
// subscriber and, with stalled subscribers that stop reading, what they cost the agent.
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "agent/grpc/routes.hpp"
#include "agent/net/server.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/runtime.hpp"
#include "common/proto/descriptor_set.hpp"
#include "protocol.grpc.pb.h"

namespace asio = boost::asio;
namespace pb = korb_common::proto;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// CPU time (user and system) that a process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses: utime and stime are the
    // 12th and 13th of them.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the agent side (child process) ---------------------------------------------------------

// Pins this process to the CPUs in `list` ("0-2", "0,2,4-5"); false when the list is malformed
// or the kernel refuses it.
bool pin_to(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream parts(list);
    std::string part;
    while (std::getline(parts, part, ',')) {
        const auto dash = part.find('-');
        try {
            const int first = std::stoi(part.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
            if (first < 0 || last < first || last >= CPU_SETSIZE) {
                return false;
            }
            for (int cpu = first; cpu <= last; ++cpu) {
                CPU_SET(cpu, &set);
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// One command per line on `in`; one answer line per command on `out`.
//   publish RATE COUNT   publish COUNT events at RATE per second; answers when done
//   quit
int run_agent(int in, int out) {
    korb_agent::runtime::Runtime runtime;
    asio::io_context main;
    auto store = korb_agent::compute::make_store();
    {
        auto s = store->lock();
        s->host.emplace().set_uuid("5b1c6f64-8a43-4c5e-9d1a-000000000001");
        s->server.emplace().set_hostname("bench-host");
        for (int i = 0; i < 20; ++i) {
            pb::Ve ve;
            ve.set_uuid("4f1e0d2c-0000-4a5b-8c9d-" + std::to_string(100000000000 + i));
            ve.set_name("vm-" + std::to_string(i));
            s->ves.emplace(ve.uuid(), ve);
        }
    }
    korb_agent::runtime::CancellationToken token;
    auto service = std::make_shared<korb_agent::compute::ComputeService>(
        korb_agent::compute::AppState{std::nullopt, store}, token);
    auto reflection =
        korb_agent::grpc::ReflectionService::build({korb_common::proto::protocol_descriptor_set()});
    auto router =
        korb_agent::grpc::grpc_routes(korb_agent::grpc::ComputeServer(service), *reflection);
    asio::ip::tcp::acceptor tcp(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    const unsigned port = tcp.local_endpoint().port();
    korb_agent::net::Acceptor acceptor(
        runtime.executor(), asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), tcp.release());
    korb_agent::net::Server server(
        std::make_shared<const korb_agent::net::Router>(std::move(router)), runtime.executor());
    korb_agent::runtime::CancellationToken stop;
    auto served =
        asio::co_spawn(main, server.serve(std::move(acceptor), [stop] { return stop.cancelled(); }),
                       asio::use_future);
    std::thread main_thread([&] { main.run(); });

    FILE* commands = ::fdopen(in, "r");
    FILE* answers = ::fdopen(out, "w");
    std::fprintf(answers, "%u\n", port);
    std::fflush(answers);
    char line[256];
    while (std::fgets(line, sizeof line, commands) != nullptr) {
        double rate = 0;
        long count = 0;
        if (std::sscanf(line, "publish %lf %ld", &rate, &count) == 2) {
            const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 / rate));
            auto next = Clock::now();
            long without_listener = 0;
            for (long i = 0; i < count; ++i) {
                std::this_thread::sleep_until(next);
                next += period;
                pb::StateEvent e;
                e.set_event_id(std::to_string(now_ns()));
                e.set_event_type("ve_state_changed");
                e.mutable_ve_state_update()->set_uuid("4f1e0d2c-0000-4a5b-8c9d-100000000001");
                e.mutable_ve_state_update()->set_state(pb::VeState(4));
                if (!service->events().send(std::move(e))) {
                    ++without_listener;
                }
            }
            std::fprintf(answers, "published %ld %ld\n", count, without_listener);
        } else {
            break;
        }
        std::fflush(answers);
    }
    token.cancel();
    stop.cancel();
    served.get();
    main_thread.join();
    runtime.shutdown();
    return 0;
}

// ---- the clients (parent process) -----------------------------------------------------------

struct Subscriber {
    enum class Step { Start, Read, Finish };
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientAsyncReader<pb::StateEvent>> reader;
    pb::StateEvent event;
    grpc::Status status;
    Step step = Step::Start;
    bool stalled = false;  // reads its first event, then nothing more
    bool ended = false;
    long received = 0;
    std::vector<std::int64_t> delays_ns;
};

struct Connection {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<protocol::Compute::Stub> stub;
    grpc::CompletionQueue cq;
    std::thread thread;
};

struct Shared {
    std::atomic<long> first_events{0};
    std::atomic<long> events{0};
    std::atomic<long> ended{0};
};

void poll(Connection& c, Shared& shared) {
    void* tag = nullptr;
    bool ok = false;
    while (c.cq.Next(&tag, &ok)) {
        auto* s = static_cast<Subscriber*>(tag);
        switch (s->step) {
            case Subscriber::Step::Start:
                if (!ok) {
                    s->step = Subscriber::Step::Finish;
                    s->reader->Finish(&s->status, s);
                    break;
                }
                s->step = Subscriber::Step::Read;
                s->reader->Read(&s->event, s);
                break;
            case Subscriber::Step::Read:
                if (!ok) {
                    s->step = Subscriber::Step::Finish;
                    s->reader->Finish(&s->status, s);
                    break;
                }
                if (s->event.event_type() == "full_state_update") {
                    shared.first_events.fetch_add(1);
                } else {
                    s->delays_ns.push_back(now_ns() - std::stoll(s->event.event_id()));
                    ++s->received;
                    shared.events.fetch_add(1);
                }
                if (!s->stalled) {
                    s->reader->Read(&s->event, s);
                }
                break;
            case Subscriber::Step::Finish:
                s->ended = true;
                shared.ended.fetch_add(1);
                break;
        }
    }
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long subscribers = argc > 1 ? std::stol(argv[1]) : 1000;
    const long connections = argc > 2 ? std::stol(argv[2]) : 50;
    const double rate = argc > 3 ? std::stod(argv[3]) : 1000;
    const double seconds = argc > 4 ? std::stod(argv[4]) : 5;
    const long stalled = argc > 5 ? std::stol(argv[5]) : 50;

    int to_agent[2], from_agent[2];
    if (::pipe(to_agent) != 0 || ::pipe(from_agent) != 0) {
        return 1;
    }
    const pid_t agent = ::fork();
    if (agent == 0) {
        // Before the runtime starts its threads, which inherit the mask.
        if (const char* cpus = std::getenv("AGENT_CPUS"); cpus != nullptr && !pin_to(cpus)) {
            std::fprintf(stderr, "AGENT_CPUS=%s: not a usable CPU list\n", cpus);
            ::_exit(2);
        }
        ::close(to_agent[1]);
        ::close(from_agent[0]);
        ::_exit(run_agent(to_agent[0], from_agent[1]));
    }
    ::close(to_agent[0]);
    ::close(from_agent[1]);
    FILE* commands = ::fdopen(to_agent[1], "w");
    FILE* answers = ::fdopen(from_agent[0], "r");
    char line[256];
    if (std::fgets(line, sizeof line, answers) == nullptr) {
        return 1;
    }
    const std::string target = "127.0.0.1:" + std::string(line, std::strlen(line) - 1);
    auto command = [&](const std::string& text) {
        std::fprintf(commands, "%s\n", text.c_str());
        std::fflush(commands);
        return std::fgets(line, sizeof line, answers) != nullptr ? std::string(line) : "";
    };

    const long rss_idle = rss_kb(agent);
    Shared shared;
    std::vector<std::unique_ptr<Connection>> conns;
    for (long i = 0; i < connections; ++i) {
        auto c = std::make_unique<Connection>();
        grpc::ChannelArguments args;
        args.SetInt("bench.connection", static_cast<int>(i));  // one connection per channel
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        c->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        c->stub = protocol::Compute::NewStub(c->channel);
        conns.push_back(std::move(c));
    }
    for (auto& c : conns) {
        c->thread = std::thread([&c, &shared] { poll(*c, shared); });
    }
    std::vector<std::unique_ptr<Subscriber>> subs;
    auto subscribe = [&](long i, bool stall) {
        auto s = std::make_unique<Subscriber>();
        s->stalled = stall;
        Connection& c = *conns[static_cast<std::size_t>(i % connections)];
        pb::StateEventSubscription request;
        request.set_subscriber_id("bench-" + std::to_string(i));
        s->reader = c.stub->PrepareAsyncStateEvents(&s->ctx, request, &c.cq);
        s->reader->StartCall(s.get());
        subs.push_back(std::move(s));
    };
    for (long i = 0; i < subscribers; ++i) {
        subscribe(i, false);
    }
    if (!wait_until([&] { return shared.first_events.load() == subscribers; },
                    std::chrono::seconds(60))) {
        std::fprintf(stderr, "only %ld of %ld subscribers got their first event\n",
                     shared.first_events.load(), subscribers);
    }
    const long rss_subscribed = rss_kb(agent);

    // Steady injection; every subscriber should receive every event.
    const long count = static_cast<long>(rate * seconds);
    const auto started = Clock::now();
    const double cpu_before = cpu_seconds(agent);
    const double clients_cpu_before = cpu_seconds(::getpid());
    command("publish " + std::to_string(rate) + " " + std::to_string(count));
    const long expected = count * subscribers;
    wait_until([&] { return shared.events.load() >= expected; }, std::chrono::seconds(120));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu_used = cpu_seconds(agent) - cpu_before;
    const double clients_cpu_used = cpu_seconds(::getpid()) - clients_cpu_before;
    const long rss_after = rss_kb(agent);

    std::vector<std::int64_t> delays;
    delays.reserve(static_cast<std::size_t>(expected));
    long complete = 0;
    for (const auto& s : subs) {
        delays.insert(delays.end(), s->delays_ns.begin(), s->delays_ns.end());
        complete += s->received == count ? 1 : 0;
    }
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) {
        if (delays.empty()) {
            return 0.0;
        }
        return delays[std::min(delays.size() - 1, static_cast<std::size_t>(p * delays.size()))] /
               1e6;
    };
    const char* agent_cpus = std::getenv("AGENT_CPUS");
    std::printf(
        "StateEvents fan-out: %ld subscribers on %ld connections, %ld events at %.0f/s (agent on "
        "CPUs %s)\n",
        subscribers, connections, count, rate, agent_cpus != nullptr ? agent_cpus : "shared");
    std::printf("  delivered: %ld of %ld (%ld subscribers got every event), %.0f events/s\n",
                shared.events.load(), expected, complete, shared.events.load() / elapsed);
    std::printf("  injection to receipt: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.50),
                pct(0.99), delays.empty() ? 0.0 : delays.back() / 1e6);
    std::printf("  agent CPU: %.2f s, %.2f us per delivered event; the clients' CPU: %.2f s\n",
                cpu_used, shared.events.load() > 0 ? cpu_used * 1e6 / shared.events.load() : 0.0,
                clients_cpu_used);
    std::printf(
        "  agent memory: %ld kB idle, %ld kB with the subscribers (%.1f kB each), "
        "%ld kB after the run\n",
        rss_idle, rss_subscribed,
        subscribers > 0 ? double(rss_subscribed - rss_idle) / subscribers : 0.0, rss_after);

    if (stalled > 0) {
        // Subscribers that stop reading after their first event: the agent holds at most the
        // shared ring, each one's queue and what the transport buffers, then cuts them off.
        const long before_events = shared.events.load();
        const long firsts = shared.first_events.load();
        for (long i = 0; i < stalled; ++i) {
            subscribe(subscribers + i, true);
        }
        wait_until([&] { return shared.first_events.load() == firsts + stalled; },
                   std::chrono::seconds(30));
        const long rss_before = rss_kb(agent);
        const long burst = 5000;
        command("publish 20000 " + std::to_string(burst));
        wait_until([&] { return shared.events.load() - before_events >= burst * subscribers; },
                   std::chrono::seconds(60));
        const long rss_stalled = rss_kb(agent);
        std::printf(
            "  %ld stalled subscribers, %ld events of 5000 more: agent memory %ld kB -> "
            "%ld kB (%.1f kB per stalled subscriber)\n",
            stalled, burst, rss_before, rss_stalled, double(rss_stalled - rss_before) / stalled);
    }

    command("quit");
    for (auto& s : subs) {
        if (s->ended) {
            continue;
        }
        s->ctx.TryCancel();
        if (s->stalled) {
            // No read is pending on a stalled subscriber: finish it here.
            s->step = Subscriber::Step::Finish;
            s->reader->Finish(&s->status, s.get());
        }
    }
    wait_until([&] { return shared.ended.load() == static_cast<long>(subs.size()); },
               std::chrono::seconds(30));
    for (auto& c : conns) {
        c->cq.Shutdown();
        c->thread.join();
    }
    int status = 0;
    ::waitpid(agent, &status, 0);
    return 0;
}
