// Benchmark of the simulated SDK, so that it is never the bottleneck of the agent's benchmarks.
// Prints: job completion latency (call to callback, no injected delay), listing a host of 1,000
// VMs in one job and reading them, and the cost of the calls made on every callback.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/include/hvx_sdk.h"
#include "sim/hvx_sim_control.h"

namespace {

using Clock = std::chrono::steady_clock;

// A one-slot hand-over from the SDK's callback to the measuring thread: the handle of the job
// reported last, as an integer, and the time its callback began. It holds one job, so the
// benchmarks start a job only after the previous one has been awaited.
std::atomic<uintptr_t> g_last_job{0};
std::atomic<int64_t> g_callback_ns{0};

HvxResult on_callback(HvxHandle h, void*) {
    // Read before anything else, so that the calls below do not count towards the latency.
    auto now = Clock::now().time_since_epoch().count();
    uint32_t type = 0;
    HvxHandle_GetType(h, &type);
    if (type == HVX_HANDLE_TYPE_JOB) {
        g_callback_ns.store(now, std::memory_order_relaxed);
        // Stored last and with release order: a waiter that sees this handle through its acquire
        // load also sees the timestamp written before it, which is why that store can be relaxed.
        g_last_job.store(reinterpret_cast<uintptr_t>(h), std::memory_order_release);
    }
    // Runs for events of every type, not just jobs. The stored integer is only compared
    // afterwards, never used as a handle.
    HvxHandle_Free(h);
    return 0;
}

void control(const char* command) {
    char* reply = HvxSim_Control(command);
    HvxSim_FreeText(reply);
}

void wait_callback(HvxHandle job) {
    // Spins with a yield instead of sleeping, so a sleeping thread's wake-up time does not hide a
    // latency of microseconds.
    while (g_last_job.load(std::memory_order_acquire) != reinterpret_cast<uintptr_t>(job)) {
        std::this_thread::yield();
    }
}

HvxHandle start_logged_in_server() {
    HvxHandle srv = nullptr;
    HvxSrv_Create(&srv);
    // Registered before the login, because the login job is itself awaited through this callback.
    // The caller gets the server handle and has to unregister the handler and free it.
    HvxSrv_RegEventHandler(srv, &on_callback, nullptr);
    HvxHandle job = HvxSrv_LoginLocal(srv, "", 0, HVX_LOGIN_SECURITY_DEFAULT);
    wait_callback(job);
    HvxHandle_Free(job);
    return srv;
}

// Sorts the caller's vector in place and truncates the index: for 20,000 samples, p = 0.99 gives
// 19799.01, so element 19799. The vector must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void job_latency(HvxHandle srv, const char* what, HvxHandle (*start)(HvxHandle)) {
    constexpr int kWarmup = 1000, kRuns = 20000;
    std::vector<double> us;
    us.reserve(kRuns);
    for (int i = 0; i < kWarmup + kRuns; ++i) {
        auto t0 = Clock::now();
        HvxHandle job = start(srv);
        wait_callback(job);
        // The end point is the moment the callback began, not the moment the spinning thread
        // noticed, so scheduling delays of this thread stay out of the sample.
        auto t1 = Clock::time_point(Clock::duration(g_callback_ns.load()));
        if (i >= kWarmup) {
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        HvxHandle_Free(job);
    }
    // The initialisers run from left to right, so us is already sorted when back() is read as the
    // maximum.
    double p50 = percentile(us, 0.5), p99 = percentile(us, 0.99), max = us.back();
    std::printf("job latency %-22s runs=%d  median=%.1f us  p99=%.1f us  max=%.1f us\n", what,
                kRuns, p50, p99, max);
}

HvxHandle get_config(HvxHandle srv) {
    return HvxSrv_GetSrvConfig(srv);
}
HvxHandle get_vm(HvxHandle srv) {
    static const char id[] = "{4f1e0d2c-1111-4a5b-8c9d-00000000000a}";
    // sizeof counts the terminating zero, so one is taken off: 39 bytes make a length of 38.
    return HvxSrv_GetVmConfig(srv, id, sizeof id - 1);
}

void big_host() {
    char path[] = "/tmp/sim-bench-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return;
    }
    ::close(fd);
    {
        // The inner scope closes the stream, which flushes the scenario to disk before the library
        // is started on it.
        std::ofstream out(path);
        out << "{\"host\": {\"vms\": [";
        for (int i = 0; i < 1000; ++i) {
            char uuid[64];
            std::snprintf(uuid, sizeof uuid, "{00000000-0000-4000-8000-%012d}", i);
            // Every third VM runs, 334 of the 1,000; a comma goes before each entry but the first,
            // so the array stays valid JSON.
            out << (i ? "," : "") << "{\"uuid\":\"" << uuid << "\",\"name\":\"vm-" << i
                << "\",\"state\":\"" << (i % 3 ? "stopped" : "running")
                << "\",\"devices\":[{\"kind\":\"hdd\",\"size_mib\":10240},{\"kind\":\"net\"}]}";
        }
        out << "]}}";
    }
    ::setenv("HVX_SIM_SCENARIO", path, 1);
    // main has shut the library down by now, so this start happens with the scenario path already
    // in the environment.
    HvxApi_Init(HVX_API_VERSION_CURRENT);
    HvxHandle srv = start_logged_in_server();
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        HvxHandle job = HvxSrv_GetVmListEx(srv, HVX_VM_LIST_FLAGS);
        wait_callback(job);
        auto t1 = Clock::now();
        HvxHandle result = nullptr;
        HvxJob_GetResult(job, &result);
        uint32_t n = 0;
        HvxResult_GetParamsCount(result, &n);
        size_t bytes = 0;
        for (uint32_t i = 0; i < n; ++i) {
            HvxHandle vm = nullptr;
            HvxResult_GetParamByIndex(result, i, &vm);
            char buf[128];
            uint32_t size = sizeof buf;
            HvxVmCfg_GetName(vm, buf, &size);
            bytes += size;
            // Reset before the second call, because the first one received the variable's address
            // and may have left the name's length in it.
            size = sizeof buf;
            HvxVmCfg_GetUuid(vm, buf, &size);
            HvxHandle info = nullptr;
            uint32_t state = 0;
            HvxVmCfg_GetVmInfo(vm, &info);
            HvxVmInfo_GetState(info, &state);
            HvxHandle_Free(info);
            HvxHandle_Free(vm);
        }
        HvxHandle_Free(result);
        HvxHandle_Free(job);
        auto t2 = Clock::now();
        std::printf(
            "1000-VM list: job to callback %.2f ms, reading %u VMs (name, uuid, state) %.2f ms\n",
            std::chrono::duration<double, std::milli>(t1 - t0).count(), n,
            std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    HvxSrv_UnregEventHandler(srv, &on_callback, nullptr);
    HvxHandle_Free(srv);
    HvxApi_Deinit();
    ::unsetenv("HVX_SIM_SCENARIO");
    ::unlink(path);
}

void callback_calls(HvxHandle srv) {
    HvxHandle job = HvxSrv_GetSrvConfig(srv);
    // Waits for the job, so the loop reads a finished one, again and again through the same
    // handle.
    wait_callback(job);
    constexpr int kCalls = 1000000;
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        uint32_t v = 0;
        HvxHandle_GetType(job, &v);
        HvxJob_GetStatus(job, &v);
        HvxJob_GetOpCode(job, &v);
        HvxDbg_GetHandlesNum(&v, 0);
    }
    auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Each pass makes four calls, hence the factor: a million passes in 0.5 s print 8.00 M
    // calls/s.
    std::printf("callback reads (GetType, GetStatus, GetOpCode, GetHandlesNum): %.2f M calls/s\n",
                4.0 * kCalls / secs / 1e6);
    HvxHandle_Free(job);
}

}  // namespace

int main() {
    control("journal off");
    if (HvxApi_Init(HVX_API_VERSION_CURRENT) != HVX_OK) {
        std::fprintf(stderr, "init failed\n");
        return 1;
    }
    HvxHandle srv = start_logged_in_server();
    job_latency(srv, "GetSrvConfig", get_config);
    job_latency(srv, "GetVmConfig", get_vm);
    callback_calls(srv);
    // The latencies and the first call figure are taken with the journal off; repeating only the
    // call loop shows what journaling adds.
    control("journal on");
    callback_calls(srv);
    std::printf("(the second figure with the call journal on)\n");
    HvxSrv_UnregEventHandler(srv, &on_callback, nullptr);
    HvxHandle_Free(srv);
    HvxApi_Deinit();
    // Comes last, after the shutdown, because it starts and stops the library itself.
    big_host();
    return 0;
}
