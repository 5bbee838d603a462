// What clients can make the agent hold: each load of tests/support/holding_clients.hpp (streams
// whose answers are never taken, requests that never end, bodies cut short, subscriptions left
// behind) against a fresh agent on a simulated host of many VMs. Prints, for each load and each
// agent binary, the agent's resident memory at rest and at its peak, what became of the load's
// streams, whether an ordinary client (a GetVe on a channel of its own, /health on a new
// HTTP/1.1 connection) was served throughout, whether a new connection is served once the load's
// connections have gone, and what the agent holds 12 s later. Judges nothing.
//
//     hold_bench [--agent PATH]... [--vms N] [--only SUBSTRING] [--scale DIVISOR]
//     hold_bench --port PORT --pid PID [--only SUBSTRING] [--scale DIVISOR]
//
// Several --agent binaries run the same loads one after the other, for a side-by-side reading
// (the default: the agent this tree built). --scale divides every load's size (a quick look).
// --port and --pid take an agent already running on a host of as many VMs (under a profiler,
// say) in place of starting one for each load.
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_memory.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/holding_clients.hpp"
#include "tests/support/many_vms.hpp"
#include "tests/support/temp_path.hpp"

namespace {

using namespace std::chrono_literals;

using korb_test::reset_peak;
using korb_test::status_kib;

struct Ordinary {
    std::unique_ptr<protocol::Compute::Stub> stub;
    std::uint16_t port = 0;
    std::string uuid;
    int calls = 0;
    int failed = 0;
    std::string first_failure;

    void connect() {
        ::grpc::ChannelArguments args;
        args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own
        stub = protocol::Compute::NewStub(::grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args));
    }
    bool served() {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        protocol::GetVeRequest request;
        request.set_uuid(uuid);
        protocol::GetVeResponse response;
        const auto status = stub->GetVe(&ctx, request, &response);
        const int code = korb_test::http1_status(
            port, "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
        ++calls;
        const bool ok = status.ok() && code == 200;
        if (!ok) {
            ++failed;
            if (first_failure.empty())
                first_failure =
                    status.ok() ? "/health " + std::to_string(code) : status.error_message();
        }
        return ok;
    }
};

struct Row {
    const char* label;
    korb_test::HoldingLoad load;
    int step;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> agents;
    int vms = 300;
    int scale = 1;
    std::string only;
    std::uint16_t given_port = 0;
    pid_t given_pid = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--agent" && i + 1 < argc) {
            agents.push_back(argv[++i]);
        } else if (arg == "--vms" && i + 1 < argc) {
            vms = std::atoi(argv[++i]);
        } else if (arg == "--scale" && i + 1 < argc) {
            scale = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--port" && i + 1 < argc) {
            given_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--pid" && i + 1 < argc) {
            given_pid = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: hold_bench [--agent PATH]... [--vms N] [--only SUBSTRING] "
                         "[--scale DIVISOR]\n");
            return 2;
        }
    }
    if (agents.empty())
        agents.push_back("");

    korb_test::raise_descriptor_limit();

    using korb_test::Holding;
    const std::vector<Row> rows = {
        {"1 x 100,000 ListVes", {Holding::ListVes, 1, 100'000}, 1000},
        {"1 x 300,000 ListVes", {Holding::ListVes, 1, 300'000}, 1000},
        {"3 x 200,000 ListVes", {Holding::ListVes, 3, 200'000}, 1000},
        {"1 x 300,000 GetVe", {Holding::GetVe, 1, 300'000}, 1000},
        {"300 x 2,000 GetVe", {Holding::GetVe, 300, 2000}, 100},
        {"1 x 100,000 GetVe never ended", {Holding::OpenGetVe, 1, 100'000}, 1000},
        {"300 x 1 reflection, answer never taken", {Holding::Reflection, 300, 1}, 1},
        {"100 x 4 reflection, never ended", {Holding::OpenReflection, 100, 4}, 1},
        {"200 HTTP/1.1 x 4 MiB body but its last 1 KiB", {Holding::Http1Body, 200, 1}, 1},
        {"100 x 500 subscriptions reset", {Holding::Subscriptions, 100, 500}, 50},
    };

    korb_test::TempFile scenario("hold_bench_scenario");
    std::ofstream(scenario.path()) << korb_test::many_vms_scenario(vms, "fleet-vm");
    const std::string uuid = korb_test::many_vms_uuid(0);

    std::printf("%-44s %-10s %9s %9s %9s %8s %7s %7s %6s %6s %6s %7s %s\n", "load", "agent",
                "rest MiB", "peak MiB", "end MiB", "streams", "heads", "refused", "reset", "lost",
                "ended", "seconds", "ordinary client / new connection");
    for (const auto& row : rows) {
        if (!only.empty() && std::string(row.label).find(only) == std::string::npos)
            continue;
        auto load = row.load;
        if (load.streams > 1)
            load.streams = std::max(1, load.streams / scale);
        else
            load.connections = std::max(1, load.connections / scale);
        for (std::size_t a = 0; a < agents.size(); ++a) {
            std::uint16_t port = given_port;
            std::optional<korb_test::RunningAgent> agent;
            if (port == 0) {
                korb_test::AgentOptions options;
                options.scenario = scenario.path();
                options.log_filter =
                    "error,korb_agent=info,korb_agent::compute=warn,http_server=warn";
                if (const char* filter = std::getenv("HOLD_BENCH_LOG"))
                    options.log_filter = filter;
                options.binary = agents[a];
                agent.emplace(options);
                port = agent->port();
                if (!agent->wait_ready()) {
                    std::printf("%-44s agent %zu did not start\n%s\n", row.label, a,
                                agent->err().c_str());
                    continue;
                }
            }
            const pid_t pid = agent ? agent->agent_pid() : given_pid;
            Ordinary ordinary{nullptr, port, uuid};
            ordinary.connect();
            // Warm: the first calls allocate what later ones reuse; the host is read.
            bool ready = false;
            for (int i = 0; i < 100 && !ready; ++i) {
                ready = ordinary.served();
                if (!ready)
                    std::this_thread::sleep_for(100ms);
            }
            for (int i = 0; i < 20; ++i)
                ordinary.served();
            ordinary.calls = ordinary.failed = 0;
            ordinary.first_failure.clear();
            reset_peak(pid);
            const long rest = status_kib(pid, "VmRSS");
            korb_test::LoadOutcome outcome;
            {
                korb_test::H2Crowd crowd(port);
                outcome = korb_test::run_holding_load(
                    crowd, load, row.step, [&] { ordinary.served(); }, 60s, uuid, 3s);
                ordinary.served();
            }
            const long peak = status_kib(pid, "VmHWM");
            // The load's connections have gone: a new client on a new connection.
            Ordinary fresh{nullptr, port, uuid};
            fresh.connect();
            const bool fresh_served = fresh.served();
            // What is left once they have gone, after 12 s of an ordinary call a second: the
            // allocator hands freed pages back over some 10 s, as it serves calls.
            for (int i = 0; i < 12; ++i) {
                std::this_thread::sleep_for(1s);
                fresh.served();
            }
            const long end = status_kib(pid, "VmRSS");
            const auto& t = outcome.tally;
            std::printf(
                "%-44s %-10s %9.1f %9.1f %9.1f %8zu %7zu %7zu %6zu %6zu %6zu %7.1f %d/%d %s%s%s\n",
                row.label, agents[a].empty() ? "this" : ("#" + std::to_string(a)).c_str(),
                rest / 1024.0, peak / 1024.0, end / 1024.0, t.opened, t.heads, t.refused, t.reset,
                t.lost, outcome.connections_ended, outcome.seconds,
                ordinary.calls - ordinary.failed, ordinary.calls,
                fresh_served ? "served" : "NOT SERVED", outcome.complete ? "" : " (incomplete)",
                ordinary.first_failure.empty() ? "" : (" " + ordinary.first_failure).c_str());
            std::fflush(stdout);
            if (agent) {
                if (std::getenv("HOLD_BENCH_LOG") != nullptr)
                    std::fputs(agent->out().c_str(), stderr);
                (void)agent->stop();
            }
        }
    }
    return 0;
}
