// Shared helpers of the simulated SDK's conformance tests: an initialised library per test, a
// callback that records what it is handed, and small wrappers over the C interface.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/include/hvx_sdk.h"
#include "tests/support/builtin_host.hpp"
#include "tests/support/sim_control.hpp"

namespace sim_test {

using namespace std::chrono_literals;

// The library's control channel: one command that must succeed (`sim(command)`), or its raw
// reply (`sim().raw(command)`).
using korb_test::sim;

// TearDown compares this count with 0 while the library is still initialised, so a test has to
// free each handle it was given, whatever its type, before it ends.
inline uint32_t handles(uint32_t type = HVX_HANDLE_TYPE_ALL) {
    uint32_t n = 0;
    EXPECT_EQ(HvxDbg_GetHandlesNum(&n, type), HVX_OK);
    return n;
}

// What one callback was handed, read inside the callback.
struct Seen {
    // Kept as a number for comparison only. The callback frees its handle before the record is
    // stored, so this must not be used as a live handle again.
    uintptr_t handle = 0;
    uint32_t type = 0;
    uint32_t status = 0;      // jobs
    HvxResult rc = 0;         // jobs
    uint32_t op = 0;          // jobs
    uint32_t event_type = 0;  // events
    std::string issuer;       // events
    // Values of the event's INT32 parameters in their order. Parameters of other types are
    // skipped, so a position here need not be the parameter's index.
    std::vector<int32_t> ints;
    uintptr_t server = 0;  // events: the server object the event names
};

// Reads a string through the C interface's two-step call: a null buffer asks for the size, the
// second call fills a buffer of that size. If either step fails the result is "<error>", which
// then shows up in the test's comparison.
inline std::string text_of(HvxResult (*getter)(HvxHandle, char*, uint32_t*), HvxHandle h) {
    uint32_t size = 0;
    if (getter(h, nullptr, &size) != HVX_OK) {
        return "<error>";
    }
    std::string buf(size, '\0');
    if (getter(h, buf.data(), &size) != HVX_OK) {
        return "<error>";
    }
    // Going through c_str() cuts the text at its first NUL, so a terminator counted in `size` does
    // not end up in the string's length.
    return std::string(buf.c_str());
}

// Turns the library's callbacks into records a test can wait for. Callback threads append to
// `seen_` under `mu_`, and the test's thread sleeps on `cv_` until the records satisfy its
// condition.
class Collector {
  public:
    // Registered together with a Collector as `user_data`, which must outlive the registration.
    // Everything of interest is read here, while the handle is still held, because the stored
    // record is all a test sees later.
    static HvxResult callback(HvxHandle h, void* user_data) {
        auto* self = static_cast<Collector*>(user_data);
        Seen s;
        s.handle = reinterpret_cast<uintptr_t>(h);
        HvxHandle_GetType(h, &s.type);
        if (s.type == HVX_HANDLE_TYPE_JOB) {
            HvxJob_GetStatus(h, &s.status);
            HvxJob_GetRetCode(h, &s.rc);
            HvxJob_GetOpCode(h, &s.op);
        } else if (s.type == HVX_HANDLE_TYPE_EVENT) {
            HvxEvent_GetType(h, &s.event_type);
            s.issuer = text_of(HvxEvent_GetIssuerId, h);
            uint32_t n = 0;
            HvxEvent_GetParamsCount(h, &n);
            for (uint32_t i = 0; i < n; ++i) {
                HvxHandle p = nullptr;
                int32_t v = 0;
                uint32_t t = 0;
                if (HvxEvent_GetParam(h, i, &p) == HVX_OK) {
                    HvxEvtPrm_GetType(p, &t);
                    if (t == HVX_PARAM_TYPE_INT32 && HvxEvtPrm_ToInt32(p, &v) == HVX_OK) {
                        s.ints.push_back(v);
                    }
                    HvxHandle_Free(p);
                }
            }
            HvxHandle srv = nullptr;
            if (HvxEvent_GetServer(h, &srv) == HVX_OK) {
                s.server = reinterpret_cast<uintptr_t>(srv);
                HvxHandle_Free(srv);
            }
        }
        // Called without `mu_`, so a hook may block or use the collector's own methods. The record
        // is stored only after it returns, so waiters cannot see this callback while its hook is
        // running.
        if (self->hook) {
            self->hook(h, s);
        }
        // Released before the record is stored: a test that wakes on the record and goes on to the
        // leak check must not find this handle still counted.
        HvxHandle_Free(h);
        {
            std::lock_guard lock(self->mu_);
            self->seen_.push_back(std::move(s));
        }
        self->cv_.notify_all();
        return 0;
    }

    // `pred` runs with `mu_` held and must not call the collector's locking methods. It may run
    // many times, once per wake-up, so one that accumulates has to start afresh on each call.
    bool wait(const std::function<bool(const std::vector<Seen>&)>& pred,
              std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(seen_); });
    }

    // Waits for the callback of a finished (or lost) job and returns what it saw.
    Seen wait_job(HvxHandle job) {
        Seen out;
        bool ok = wait([&](const std::vector<Seen>& seen) {
            // Records stored before the call count too, so a job that finished early is found at
            // once. The oldest match wins, and a record with the status RUNNING is passed over.
            for (const auto& s : seen) {
                if (s.handle == reinterpret_cast<uintptr_t>(job) &&
                    s.status != HVX_JOB_STATUS_RUNNING) {
                    out = s;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ok) << "no completion callback for the job";
        return out;
    }

    // Returns copies of the matching events in the order they were stored; `type` 0 selects all
    // events.
    std::vector<Seen> events(uint32_t type = 0) {
        std::lock_guard lock(mu_);
        std::vector<Seen> out;
        for (const auto& s : seen_) {
            if (s.type == HVX_HANDLE_TYPE_EVENT && (type == 0 || s.event_type == type)) {
                out.push_back(s);
            }
        }
        return out;
    }

    // Counts from the last clear(), not from this call: with `count` 1 it returns at once if such
    // an event is already stored.
    bool wait_event(uint32_t type, size_t count = 1) {
        return wait([&](const std::vector<Seen>& seen) {
            size_t n = 0;
            for (const auto& s : seen) {
                n += s.type == HVX_HANDLE_TYPE_EVENT && s.event_type == type ? 1 : 0;
            }
            return n >= count;
        });
    }

    size_t size() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }

    void clear() {
        std::lock_guard lock(mu_);
        seen_.clear();
    }

    // Runs inside the callback, before the handle is released.
    std::function<void(HvxHandle, const Seen&)> hook;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// An initialised library with one logged-in server object whose callback is `collector`.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim("reset");
        ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
        server = new_server(collector);
        login(server);
    }

    void TearDown() override {
        if (server != nullptr) {
            // Unregistered with the same function and pointer that new_server registered, and
            // before the server is freed, so that neither handle nor registration is left when the
            // handles are counted.
            HvxSrv_UnregEventHandler(server, &Collector::callback, &collector);
            HvxHandle_Free(server);
        }
        EXPECT_EQ(handles(), 0u) << "handles leaked by the test";
        HvxApi_Deinit();
        sim("reset");
    }

    // The caller owns the server, which is not logged in yet. `c` is where the callbacks for this
    // server's jobs and events go.
    HvxHandle new_server(Collector& c) {
        HvxHandle srv = nullptr;
        EXPECT_EQ(HvxSrv_Create(&srv), HVX_OK);
        EXPECT_EQ(HvxSrv_RegEventHandler(srv, &Collector::callback, &c), HVX_OK);
        return srv;
    }

    // Runs a job to its end and returns its return code; the job handle is released.
    HvxResult run(HvxHandle job, Collector* c = nullptr, HvxHandle* result = nullptr) {
        EXPECT_NE(job, nullptr);
        // For a job of another server, `c` has to be the collector registered with that server;
        // otherwise the wait looks through the wrong records and times out.
        Seen s = (c != nullptr ? *c : collector).wait_job(job);
        HvxResult rc = -1;
        EXPECT_EQ(HvxJob_GetRetCode(job, &rc), HVX_OK);
        // The code read inside the callback and the one read from the job afterwards have to
        // agree.
        EXPECT_EQ(rc, s.rc);
        if (result != nullptr) {
            EXPECT_EQ(HvxJob_GetResult(job, result), HVX_OK);
        }
        HvxHandle_Free(job);
        return rc;
    }

    void login(HvxHandle srv, Collector* c = nullptr) {
        HvxHandle result = nullptr;
        ASSERT_EQ(run(HvxSrv_LoginLocal(srv, "", 0, HVX_LOGIN_SECURITY_DEFAULT), c, &result),
                  HVX_OK);
        HvxHandle_Free(result);
    }

    // The objects of a finished job's result, each a reference of the caller's.
    std::vector<HvxHandle> params(HvxHandle result) {
        // Consumes `result`: its handle is freed once the objects have been taken out, and the
        // caller frees the returned ones, for example with free_all.
        uint32_t n = 0;
        EXPECT_EQ(HvxResult_GetParamsCount(result, &n), HVX_OK);
        std::vector<HvxHandle> out(n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(HvxResult_GetParamByIndex(result, i, &out[i]), HVX_OK);
        }
        HvxHandle_Free(result);
        return out;
    }

    // Asks the server anew on each call, so the copy shows what the host holds now and not the
    // pending changes of an edit on another copy. The caller frees it; it is null when the result
    // is empty.
    HvxHandle vm_config(const std::string& uuid) {
        HvxHandle result = nullptr;
        HvxResult rc = run(HvxSrv_GetVmConfig(server, uuid.c_str(), uuid.size()), nullptr, &result);
        EXPECT_EQ(rc, HVX_OK) << uuid;
        auto p = params(result);
        return p.empty() ? nullptr : p[0];
    }

    uint32_t vm_state(const std::string& uuid) {
        HvxHandle vm = vm_config(uuid);
        HvxHandle info = nullptr;
        uint32_t state = 0;
        EXPECT_EQ(HvxVmCfg_GetVmInfo(vm, &info), HVX_OK);
        EXPECT_EQ(HvxVmInfo_GetState(info, &state), HVX_OK);
        HvxHandle_Free(info);
        HvxHandle_Free(vm);
        return state;
    }

    static void free_all(const std::vector<HvxHandle>& hs) {
        for (auto h : hs) {
            HvxHandle_Free(h);
        }
    }

    Collector collector;
    HvxHandle server = nullptr;
};

// VMs of the built-in host.
inline const std::string& kRunningVm = korb_test::kWeb01.sdk_id;
inline const std::string& kStoppedVm = korb_test::kDb01.sdk_id;
inline const std::string& kSuspendedVm = korb_test::kWin01.sdk_id;
inline const std::string& kPausedVm = korb_test::kPaused01.sdk_id;
inline const std::string& kTemplateVm = korb_test::kUbuntuTemplate.sdk_id;

}  // namespace sim_test
