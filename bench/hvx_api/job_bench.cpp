// Round trip of one SDK job awaited from a task (from the job operation's call to the task
// resuming with the value) against the simulated SDK's own latency for the same job (from the
// entry point's call to the status reading "finished", by polling), with 1 and 64 jobs in
// flight. The two sides alternate in several rounds; prints median and p99 of each, what the
// agent adds, the CPU time that the SDK's job thread spends per job on each side (the agent's
// job callback runs on that thread, and with many jobs in flight its cost is paid once for
// every job queued in front) and the voluntary context switches per job: the last two suffer
// far less than latencies from a busy machine.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"

namespace {

namespace asio = boost::asio;
using namespace korb_agent;
using namespace korb_agent::hvx;
using Clock = std::chrono::steady_clock;

struct AnyServerConfig : TypedWrapper<AnyServerConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_SERVER_CONFIG;
};

constexpr int kJobs = 4096;
constexpr int kRounds = 5;

// The thread id of the simulated SDK's job thread (named "hvx-sim-worker"), or -1.
long sdk_thread_id() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    long found = -1;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "hvx-sim-worker") {
            found = std::stol(e->d_name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The process's voluntary context switches so far (all threads).
double switches() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_nvcsw);
}

// Nanoseconds that thread `tid` has run on a CPU so far.
double cpu_ns(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    stat >> ns;
    return ns;
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
    double median;
    double p99;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

template <class T>
T block_on(asio::awaitable<T> body) {
    asio::io_context ctx;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(body)); },
        [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

// The SDK alone: `in_flight` jobs kept running at all times (a finished one is replaced at
// once), each timed from its start until a status read sees it finished.
std::vector<double> sdk_alone(const sdk::Server& server, int in_flight) {
    std::vector<double> out;
    out.reserve(kJobs);
    struct Slot {
        HvxHandle job;
        Clock::time_point started;
    };
    auto start = [&server] {
        const auto t0 = Clock::now();
        return Slot{binding::HVX_SDK->HvxSrv_GetSrvConfig(server.raw()), t0};
    };
    std::vector<Slot> slots;
    for (int i = 0; i < in_flight; ++i) {
        slots.push_back(start());
    }
    std::size_t started = slots.size();
    std::size_t running = slots.size();
    while (running > 0) {
        for (Slot& slot : slots) {
            std::uint32_t status = 0;
            if (slot.job == nullptr || binding::HVX_SDK->HvxJob_GetStatus(slot.job, &status) != 0 ||
                status == HVX_JOB_STATUS_RUNNING) {
                continue;
            }
            out.push_back(micros(Clock::now() - slot.started));
            (void)binding::HVX_SDK->HvxHandle_Free(slot.job);
            slot.job = nullptr;
            --running;
            if (started < static_cast<std::size_t>(kJobs)) {
                slot = start();
                ++started;
                ++running;
            }
        }
    }
    return out;
}

asio::awaitable<std::vector<double>> awaited(const sdk::Server& server, int count) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        auto config = co_await server.get_config<AnyServerConfig>().wait();
        out.push_back(micros(Clock::now() - t0));
        if (!config) {
            std::fprintf(stderr, "job failed: %s\n", config.error().display().c_str());
            std::exit(1);
        }
    }
    co_return out;
}

// Through the agent: `in_flight` tasks, each awaiting its share of the jobs one after another.
std::vector<double> through_agent(const sdk::Server& server, int in_flight) {
    std::vector<runtime::JoinHandle<std::vector<double>>> tasks;
    for (int t = 0; t < in_flight; ++t) {
        tasks.push_back(runtime::spawn("bench", awaited(server, kJobs / in_flight)));
    }
    std::vector<double> out;
    for (auto& task : tasks) {
        auto joined = block_on(task.join());
        if (!joined) {
            std::fprintf(stderr, "%s\n", joined.error().to_string().c_str());
            std::exit(1);
        }
        out.insert(out.end(), joined->begin(), joined->end());
    }
    return out;
}

}  // namespace

int main() {
    if (auto r = binding::load_hvx_sdk_from_file_for_testing(KORB_SIM_PATH); !r) {
        std::fprintf(stderr, "cannot load the simulated SDK: %s\n", r.error().c_str());
        return 1;
    }
    // The simulator's call journal costs a formatted text per call; both sides go without it.
    if (void* lib = ::dlopen(KORB_SIM_PATH, RTLD_LAZY | RTLD_NOLOAD); lib != nullptr) {
        using Control = char* (*)(const char*);
        using FreeText = void (*)(char*);
        auto control = reinterpret_cast<Control>(::dlsym(lib, "HvxSim_Control"));
        auto free_text = reinterpret_cast<FreeText>(::dlsym(lib, "HvxSim_FreeText"));
        if (control != nullptr && free_text != nullptr) {
            free_text(control("journal off"));
        }
    }
    runtime::Runtime rt;
    auto created = sdk::API->new_server();
    if (!created) {
        return 1;
    }
    std::optional<sdk::Server> server(std::move(*created));
    auto login = block_on([&]() -> asio::awaitable<bool> {
        auto task = runtime::spawn("login", server->login_local().wait());
        auto joined = co_await task.join();
        co_return joined&&* joined;
    }());
    if (!login) {
        return 1;
    }
    const long sdk_tid = sdk_thread_id();
    std::printf("SDK job round trip, %d jobs per run, %d alternating runs per side\n", kJobs,
                kRounds);
    std::printf(
        "(latencies in microseconds; \"job thread\": CPU microseconds of the SDK's job "
        "thread per job; \"switches\": voluntary context switches per job, all threads)\n");
    std::printf("%-9s %10s %9s %12s %9s %12s %12s %12s %9s %9s\n", "in flight", "sdk median",
                "sdk p99", "agent median", "agent p99", "added median", "job thr sdk",
                "job thr agent", "sw sdk", "sw agent");
    for (int in_flight : {1, 64}) {
        (void)sdk_alone(*server, in_flight);  // warm-up
        (void)through_agent(*server, in_flight);
        std::vector<double> sdk_runs;
        std::vector<double> agent_runs;
        double sdk_cpu = 0;
        double agent_cpu = 0;
        double sdk_switches = 0;
        double agent_switches = 0;
        for (int round = 0; round < kRounds; ++round) {
            double before = cpu_ns(sdk_tid);
            double sw = switches();
            auto s = sdk_alone(*server, in_flight);
            sdk_switches += switches() - sw;
            sdk_cpu += cpu_ns(sdk_tid) - before;
            sdk_runs.insert(sdk_runs.end(), s.begin(), s.end());
            before = cpu_ns(sdk_tid);
            sw = switches();
            auto a = through_agent(*server, in_flight);
            agent_switches += switches() - sw;
            agent_cpu += cpu_ns(sdk_tid) - before;
            agent_runs.insert(agent_runs.end(), a.begin(), a.end());
        }
        const Figures sdk = figures(std::move(sdk_runs));
        const Figures agent = figures(std::move(agent_runs));
        const double jobs = static_cast<double>(kJobs) * kRounds;
        std::printf("%-9d %10.1f %9.1f %12.1f %9.1f %12.1f %12.2f %12.2f %9.2f %9.2f\n", in_flight,
                    sdk.median, sdk.p99, agent.median, agent.p99, agent.median - sdk.median,
                    sdk_cpu / jobs / 1000.0, agent_cpu / jobs / 1000.0, sdk_switches / jobs,
                    agent_switches / jobs);
    }
    server.reset();
    sdk::API->deinit();
    return 0;
}
