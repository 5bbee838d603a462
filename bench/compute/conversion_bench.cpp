// Conversion of a simulated host with 1,000 VMs (4 hard disks, 2 optical drives and 2 network
// adapters each) and of its server record into protocol messages.
//
// Prints VEs converted per second, SDK calls per VE, and how the time splits between the
// simulated SDK's own calls and the agent's work around them (target: the agent's own work at
// most a third of the total). The table holds a timing stand-in library (timed_sdk.hpp) that
// forwards every call to the simulated SDK, counts the calls and, in the measuring rounds, times
// them. Read the figures of a release build: the sanitizers slow the agent's side far more than
// the simulated SDK's.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/compute/convert/host_conversions.hpp"
#include "agent/compute/convert/ve_conversion.hpp"
#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "bench/compute/timed_sdk.hpp"

namespace {

namespace asio = boost::asio;
using namespace korb_agent;
using Clock = std::chrono::steady_clock;

constexpr int kVms = 1000;
constexpr int kRounds = 5;

// ---- counting and timing every SDK call ------------------------------------------------------

// Counts (and times) the calling thread's SDK calls, or stops doing so.
decltype(&KorbTimedSdk_Measure) g_measure = nullptr;

// The table the agent calls through: the timing library (timed_sdk.hpp), loaded through the
// table's test seam, forwarding every call to the simulated library. Its counters; null when it
// cannot be set up.
korb_bench::TimedSdkCounters* install_timed_sdk() {
    if (auto loaded = hvx::binding::load_hvx_sdk_from_file_for_testing(KORB_TIMED_SDK_PATH);
        !loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", KORB_TIMED_SDK_PATH, loaded.error().c_str());
        return nullptr;
    }
    void* timed = hvx::binding::HVX_SDK->library.handle;
    const auto open =
        reinterpret_cast<decltype(&KorbTimedSdk_Open)>(::dlsym(timed, "KorbTimedSdk_Open"));
    const auto counters =
        reinterpret_cast<decltype(&KorbTimedSdk_Counters)>(::dlsym(timed, "KorbTimedSdk_Counters"));
    g_measure =
        reinterpret_cast<decltype(&KorbTimedSdk_Measure)>(::dlsym(timed, "KorbTimedSdk_Measure"));
    if (open == nullptr || counters == nullptr || g_measure == nullptr) {
        std::fprintf(stderr, "%s is not the timing library\n", KORB_TIMED_SDK_PATH);
        return nullptr;
    }
    if (const char* error = open(KORB_SIM_PATH); error != nullptr) {
        std::fprintf(stderr, "%s\n", error);
        return nullptr;
    }
    // The simulator's call journal costs a formatted text per call: off.
    void* sim = ::dlopen(KORB_SIM_PATH, RTLD_NOW | RTLD_NOLOAD);
    using Control = char* (*)(const char*);
    using FreeText = void (*)(char*);
    auto control = reinterpret_cast<Control>(::dlsym(sim, "HvxSim_Control"));
    auto free_text = reinterpret_cast<FreeText>(::dlsym(sim, "HvxSim_FreeText"));
    if (control == nullptr || free_text == nullptr) {
        return nullptr;
    }
    free_text(control("journal off"));
    return counters();
}

// What one clock reading adds inside a timed interval.
double clock_read_ns() {
    constexpr int n = 1'000'000;
    const auto start = Clock::now();
    Clock::time_point sink{};
    for (int i = 0; i < n; ++i) {
        sink = std::max(sink, Clock::now());
    }
    const double per = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    return sink == Clock::time_point{} ? 0.0 : per;
}

// ---- the simulated host ------------------------------------------------------------------------

std::string scenario_text() {
    std::string vms;
    for (int i = 0; i < kVms; ++i) {
        std::string devices;
        for (int d = 0; d < 4; ++d) {
            devices += fmt::format(
                R"({{"kind": "hdd", "size_mib": {}, "image_path": "/qz/vmprivate/vm-{}/disk{}.hdd", "serial": "SER{:04}{}", "iface_type": {}}},)",
                10240 * (d + 1), i, d, i, d, d % 4);
        }
        for (int d = 0; d < 2; ++d) {
            devices += fmt::format(R"({{"kind": "cdrom", "image_path": "/iso/tools-{}.iso"}},)", d);
        }
        for (int d = 0; d < 2; ++d) {
            devices += fmt::format(
                R"({{"kind": "net", "mac": "001C42{:02X}{:04X}", "vn": "Bridged", "adapter": "eth0", "gateway": "192.0.2.1", "addresses": ["192.0.2.{}/24", "2001:db8::{:x}/64"], "dns": ["192.0.2.53"], "search_domains": ["example"], "emulated_type": 2}}{})",
                d, i, 10 + i % 200, i, d == 1 ? "" : ",");
        }
        vms += fmt::format(
            R"({{"uuid": "{{6f1c0000-0000-4000-8000-{:012}}}", "name": "vm-{}", "state": "{}", "hostname": "vm-{}.example", "description": "benchmark VM {}", "os_type": 9, "os_version": 2305, "ram_mib": 4096, "cpu_count": 4, "vnc_mode": 1, "devices": [{}]}}{})",
            i, i, i % 2 == 0 ? "running" : "stopped", i, i, devices, i + 1 == kVms ? "" : ",\n");
    }
    return fmt::format(R"({{
  "host": {{
    "config": {{
      "uuid": "{{7d3a9c10-0000-4000-8000-000000000001}}", "hostname": "bench-host",
      "cpu_model": "Bench CPU", "cpu_count": 64, "cpu_speed_mhz": 2400, "ram_mib": 524288,
      "os_text": "Bench OS",
      "hard_disks": [{{"name": "nvme0n1", "id": "/dev/nvme0n1", "size": 1024209543168}},
                     {{"name": "nvme1n1", "id": "/dev/nvme1n1", "size": 1024209543168}}],
      "optical_disks": [{{"name": "sr0", "id": "/dev/sr0"}}],
      "net_adapters": [{{"name": "eth0", "id": "eth0", "mac": "52:54:00:aa:bb:cc",
                        "addresses": ["192.0.2.5/24"]}}],
      "pci_devices": [{{"name": "gpu", "id": "0000:01:00.0", "type": 20}}]
    }},
    "oses": [{{"code": 9, "name": "Linux", "versions": [{{"code": 2305, "name": "ubuntu"}}]}}],
    "vns": [{{"id": "Bridged", "type": 0, "adapter": "eth0"}}],
    "vms": [
{}
    ]
  }}
}}
)",
                       vms);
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

template <class Out>
std::optional<Out> await(hvx::job::JobFuture<Out> future) {
    auto task = runtime::spawn("bench", std::move(future).wait());
    auto joined = block_on(task.join());
    if (!joined || !*joined) {
        return std::nullopt;
    }
    return std::move(**joined);
}

// Converts every VM and the server record once; false at the first failure.
bool convert_all(const std::vector<hvx::sdk::VmConfig>& vms, const hvx::sdk::ServerConfig& config,
                 bool check) {
    for (const auto& vm : vms) {
        auto ve = compute::to_proto(vm);
        if (!ve) {
            std::fprintf(stderr, "VE conversion failed: %s\n", ve.error().debug().c_str());
            return false;
        }
        if (check && (ve->disks_size() != 4 || ve->cdroms_size() != 2 || ve->ifaces_size() != 2)) {
            std::fprintf(stderr, "VE %s has %d disks, %d optical drives, %d interfaces\n",
                         ve->uuid().c_str(), ve->disks_size(), ve->cdroms_size(),
                         ve->ifaces_size());
            return false;
        }
    }
    auto server = compute::to_proto(config);
    if (!server) {
        std::fprintf(stderr, "server conversion failed: %s\n", server.error().debug().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    char path[] = "/tmp/korb-conversion-bench-XXXXXX.json";
    const int fd = ::mkstemps(path, 5);
    if (fd < 0) {
        std::perror("mkstemps");
        return 1;
    }
    ::close(fd);
    std::ofstream(path) << scenario_text();
    ::setenv("HVX_SIM_SCENARIO", path, 1);
    korb_bench::TimedSdkCounters* const counted = install_timed_sdk();
    if (counted == nullptr) {
        return 1;
    }

    {
        runtime::Runtime rt;
        auto created = hvx::sdk::API->new_server();
        if (!created) {
            std::fprintf(stderr, "no server object: %s\n", created.error().debug().c_str());
            return 1;
        }
        const hvx::sdk::Server server(std::move(*created));
        if (!await(server.login_local())) {
            std::fprintf(stderr, "log-in failed\n");
            return 1;
        }
        auto listed = await(server.get_vms_list());
        auto config = await(server.get_config());
        ::unlink(path);
        if (!listed || !config || listed->size() != static_cast<std::size_t>(kVms)) {
            std::fprintf(stderr, "the simulated host is not as expected\n");
            return 1;
        }

        g_measure(true);
        if (!convert_all(*listed, *config, true)) {  // warm-up and shape check
            return 1;
        }

        // Plain rounds: only the call count is kept.
        double best_ns = 1e300;
        std::uint64_t calls_per_round = 0;
        for (int r = 0; r < kRounds; ++r) {
            counted->calls = 0;
            const auto start = Clock::now();
            if (!convert_all(*listed, *config, false)) {
                return 1;
            }
            best_ns = std::min(
                best_ns, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            calls_per_round = counted->calls;
        }

        // The server record alone.
        counted->calls = 0;
        double server_best_ns = 1e300;
        for (int r = 0; r < 50; ++r) {
            const auto start = Clock::now();
            if (!compute::to_proto(*config)) {
                return 1;
            }
            server_best_ns =
                std::min(server_best_ns,
                         std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
        const std::uint64_t server_calls = counted->calls / 50;

        // Timed rounds: every SDK call timed; one clock reading per call falls inside.
        const double clock_ns = clock_read_ns();
        // The least disturbed timed round (shortest) gives the split.
        double best_work = 1e300;
        double best_sdk_share = 1.0;
        double sdk_ns_at_best = 0;
        double own_ns_at_best = 0;
        for (int r = 0; r < kRounds; ++r) {
            counted->calls = 0;
            counted->sdk_ns = 0;
            counted->timing = true;
            const auto start = Clock::now();
            const bool ok = convert_all(*listed, *config, false);
            const double total =
                std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            counted->timing = false;
            if (!ok) {
                return 1;
            }
            // The clock readings themselves belong to neither side: two per call.
            const double sdk =
                static_cast<double>(counted->sdk_ns) - clock_ns * double(counted->calls);
            const double work = total - 2.0 * clock_ns * double(counted->calls);
            const double share = sdk / work;
            if (work < best_work) {
                best_work = work;
                best_sdk_share = share;
                sdk_ns_at_best = sdk;
                own_ns_at_best = work - sdk;
            }
        }
        g_measure(false);

        const double ves_per_s = kVms / (best_ns / 1e9);
        const double ve_calls = double(calls_per_round - server_calls) / kVms;
        const double agent_share = 1.0 - best_sdk_share;
        std::printf(
            "Conversion of %d VMs (4 disks, 2 optical drives, 2 adapters each) and the "
            "server record, best of %d rounds\n",
            kVms, kRounds);
        std::printf("  round (all VEs + server record)   %10.2f ms\n", best_ns / 1e6);
        std::printf("  VEs converted per second          %10.0f\n", ves_per_s);
        std::printf("  time per VE                       %10.2f us\n", best_ns / kVms / 1e3);
        std::printf("  SDK calls per VE                  %10.1f\n", ve_calls);
        std::printf("  server record: SDK calls          %10llu\n",
                    static_cast<unsigned long long>(server_calls));
        std::printf("  server record: time               %10.2f us\n", server_best_ns / 1e3);
        std::printf(
            "  time inside the SDK's calls       %10.1f %%  (%.2f ms per round, clock "
            "reading %.1f ns taken out)\n",
            100.0 * best_sdk_share, sdk_ns_at_best / 1e6, clock_ns);
        std::printf("  agent's own work                  %10.1f %%  (target: at most 33.3 %%) %s\n",
                    100.0 * agent_share, agent_share <= 1.0 / 3.0 ? "met" : "NOT MET");
        std::printf(
            "  agent's own time per VE           %10.2f us  (timed round less the SDK's "
            "time)\n",
            own_ns_at_best / kVms / 1e3);
    }
    hvx::sdk::API->deinit();
    return 0;
}
