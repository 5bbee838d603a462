// Units: sim/sim.hpp (initialisation and event callbacks) and registry.hpp under threads.
// The simulated SDK under concurrency: unregistration waits for callbacks under way, a
// callback may unregister itself, de-initialisation stops every callback, and several threads
// calling in while jobs complete leave nothing behind.
#include <atomic>
#include <future>
#include <thread>

#include "tests/sim/sim_support.hpp"

namespace sim_test {
namespace {

class SimConcurrency : public SimTest {};

// Holds a callback still at a known point. The callback announces itself through entered and then
// sleeps until the test sets open; mu guards both flags and cv carries both signals. returned is
// atomic because the test reads it without the lock.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    std::atomic<bool> returned{false};

    static HvxResult callback(HvxHandle h, void* ud) {
        auto* g = static_cast<Gate*>(ud);
        std::unique_lock lock(g->mu);
        g->entered = true;
        g->cv.notify_all();
        // The wait gives up mu while it sleeps, which lets the test lock it to read entered and to
        // set open.
        g->cv.wait(lock, [&] { return g->open; });
        HvxHandle_Free(h);
        // Set after the handle is released, so a true value means that the callback has no work
        // left.
        g->returned = true;
        return 0;
    }
};

TEST_F(SimConcurrency, UnregistrationWaitsForTheCallbackUnderWay) {
    Gate gate;
    ASSERT_EQ(HvxSrv_RegEventHandler(server, &Gate::callback, &gate), HVX_OK);
    HvxHandle job = HvxSrv_GetSrvConfig(server);
    {
        // The callback has to be inside before unregistration begins, or there would be nothing to
        // wait for. The predicate also covers a callback that entered before this wait started.
        std::unique_lock lock(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lock, 5s, [&] { return gate.entered; }));
    }
    // Needs its own thread: the call blocks until the gate opens, and it is the test's thread that
    // opens it.
    auto unregistered = std::async(std::launch::async, [&] {
        HvxResult rc = HvxSrv_UnregEventHandler(server, &Gate::callback, &gate);
        EXPECT_TRUE(gate.returned) << "unregistration returned while its callback ran";
        return rc;
    });
    EXPECT_EQ(unregistered.wait_for(50ms), std::future_status::timeout);
    {
        std::lock_guard lock(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_EQ(unregistered.get(), HVX_OK);
    EXPECT_EQ(HvxSrv_UnregEventHandler(server, &Gate::callback, &gate), HVX_ERR_NOT_REGISTERED);
    HvxHandle_Free(job);
    // The fixture's callback (registered first) saw the job and releases its own reference.
    collector.wait([](const std::vector<Seen>& s) { return s.size() >= 2; });
}

// Unregisters itself from within its first call. Waiting there for the callback under way would
// mean waiting for itself, so the call has to return while this callback is still on the stack.
struct SelfRemover {
    HvxHandle server = nullptr;
    std::atomic<int> calls{0};
    std::atomic<HvxResult> rc{-1};
    static HvxResult callback(HvxHandle h, void* ud) {
        auto* self = static_cast<SelfRemover*>(ud);
        // The old value is 0 on the first call only. A further call would skip the removal but
        // still be counted, and the test would find 2.
        if (self->calls++ == 0) {
            self->rc = HvxSrv_UnregEventHandler(self->server, &SelfRemover::callback, self);
        }
        HvxHandle_Free(h);
        return 0;
    }
};

TEST_F(SimConcurrency, CallbackCanUnregisterItself) {
    SelfRemover remover;
    remover.server = server;
    ASSERT_EQ(HvxSrv_RegEventHandler(server, &SelfRemover::callback, &remover), HVX_OK);
    EXPECT_EQ(run(HvxSrv_GetSrvConfig(server)), HVX_OK);
    EXPECT_EQ(run(HvxSrv_GetSrvConfig(server)), HVX_OK);
    EXPECT_EQ(remover.rc.load(), HVX_OK);
    EXPECT_EQ(remover.calls.load(), 1);
}

TEST_F(SimConcurrency, NoCallbackAfterDeinit) {
    // The delay is there to keep the five jobs unfinished while the library is shut down.
    sim("job * delay 40");
    std::atomic<int> after{0};
    std::atomic<bool> deinit_done{false};
    collector.hook = [&](HvxHandle, const Seen&) {
        if (deinit_done) {
            ++after;
        }
    };
    for (int i = 0; i < 5; ++i) {
        HvxHandle_Free(HvxSrv_GetSrvConfig(server));
    }
    sim("event 100202");
    ASSERT_EQ(HvxApi_Deinit(), HVX_OK);
    // Set once HvxApi_Deinit has returned, so callbacks that run during the shutdown are not
    // counted.
    deinit_done = true;
    // Longer than the 40 ms delay, so a job that outlived the shutdown would have had time to
    // report.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(after.load(), 0);
    collector.hook = nullptr;
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    server = nullptr;
}

TEST_F(SimConcurrency, ManyThreadsWhileJobsComplete) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    auto worker = [&](int seed) {
        for (int i = 0; i < kRounds; ++i) {
            // The seed shifts the pattern: in round 0, workers 0 and 2 ask for the VM list while 1
            // and 3 ask for the server configuration.
            HvxHandle job = (i + seed) % 2 == 0 ? HvxSrv_GetVmListEx(server, HVX_VM_LIST_FLAGS)
                                                : HvxSrv_GetSrvConfig(server);
            if (HvxJob_Wait(job, 5000) != HVX_OK) {
                ++failures;
            }
            HvxHandle result = nullptr;
            if (HvxJob_GetResult(job, &result) == HVX_OK) {
                uint32_t n = 0;
                HvxResult_GetParamsCount(result, &n);
                for (uint32_t k = 0; k < n; ++k) {
                    HvxHandle p = nullptr;
                    if (HvxResult_GetParamByIndex(result, k, &p) == HVX_OK) {
                        uint32_t type = 0;
                        HvxHandle_GetType(p, &type);
                        if (type == HVX_HANDLE_TYPE_VM_CONFIG) {
                            text_of(HvxVmCfg_GetName, p);
                            // Changes the copy this worker received. Nothing is committed, so the
                            // host and the other workers' copies keep their values.
                            HvxVmCfg_SetRamSize(p, 1024 + i);
                        }
                        HvxHandle_Free(p);
                    }
                }
                HvxHandle_Free(result);
            } else {
                ++failures;
            }
            HvxHandle_Free(job);
            uint32_t count = 0;
            // Counts handles while other threads create and free them; the call itself is the
            // test, and the number is not looked at.
            HvxDbg_GetHandlesNum(&count, 0);
        }
    };
    // State changes race the readers.
    std::thread changer([&] {
        // The VM begins stopped, so even rounds start it and odd rounds kill it. Waiting for each
        // job gives the next one the state it needs.
        HvxHandle vm = vm_config(kStoppedVm);
        for (int i = 0; i < 10; ++i) {
            HvxHandle job = i % 2 == 0 ? HvxVm_Start(vm)
                                       : HvxVm_StopEx(vm, HVX_STOP_MODE_KILL, HVX_STOP_FLAG_FORCE);
            HvxJob_Wait(job, 5000);
            HvxHandle_Free(job);
        }
        HvxHandle_Free(vm);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(worker, t);
    }
    for (auto& t : threads) {
        t.join();
    }
    changer.join();
    EXPECT_EQ(failures.load(), 0);
    // Every job was also reported through the callback, which released its references.
    ASSERT_TRUE(collector.wait([](const std::vector<Seen>& s) {
        // The bound is 4 * 40 + 10 + 1 = 171 jobs. The test waits for it because a callback may
        // still be on its way when the threads are joined, and accepts more since other jobs may
        // be in the list.
        size_t jobs = 0;
        for (const auto& x : s) {
            jobs += x.type == HVX_HANDLE_TYPE_JOB;
        }
        return jobs >= kThreads * kRounds + 10 + 1;
    }));
}

}  // namespace
}  // namespace sim_test
