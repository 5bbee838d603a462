/*
 * One macro list is expanded three times here: into a pointer per entry point, an exported wrapper
 * of the same name, and a dlsym lookup that fills the pointer. The pointers start null, so
 * KorbTimedSdk_Open must succeed before a wrapper is called. Wrappers on unmeasured threads only
 * forward; on a measured thread they also update the shared counters.
 */
#include "bench/compute/timed_sdk.hpp"

#include <dlfcn.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Plain fields without atomics, so only one thread at a time may be measured.
korb_bench::TimedSdkCounters g_counters;
// Only the bench's own thread is measured: the SDK's threads (job callbacks) call in too. The
// initial-exec model makes the test one read beside the thread pointer, not a call.
__attribute__((tls_model("initial-exec"))) thread_local bool t_measured = false;

struct CallTimer {
    Clock::time_point start;
    // `timing` must not be switched on during a call: `start` would still be zero, and the
    // destructor would add the clock's whole reading to `sdk_ns`.
    CallTimer() : start(g_counters.timing ? Clock::now() : Clock::time_point{}) {
        ++g_counters.calls;
    }
    ~CallTimer() {
        if (g_counters.timing) {
            g_counters.sdk_ns += static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        }
    }
};

#define KORB_TIMED_REAL(ret, name, params, args) ret(*real_##name) params = nullptr;
HVX_SDK_ENTRY_POINTS(KORB_TIMED_REAL)
#undef KORB_TIMED_REAL

std::string g_open_error;

}  // namespace

// The return expression runs before `timer` is destroyed, so the real call falls inside the timed
// span.
#define KORB_TIMED_EXPORT(ret, name, params, args) \
    extern "C" HVX_SDK_API ret name params {       \
        if (!t_measured) {                         \
            return real_##name args;               \
        }                                          \
        const CallTimer timer;                     \
        return real_##name args;                   \
    }
HVX_SDK_ENTRY_POINTS(KORB_TIMED_EXPORT)
#undef KORB_TIMED_EXPORT

extern "C" HVX_SDK_API const char* KorbTimedSdk_Open(const char* path) {
    // RTLD_NOW reports unresolved symbols here instead of during a measured call; RTLD_LOCAL keeps
    // the library's identically named functions out of the global scope.
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        g_open_error = error != nullptr ? error : "dlopen failed";
        return g_open_error.c_str();
    }
    // Every entry point is exported here, so the library must have each one.
#define KORB_TIMED_RESOLVE(ret, name, params, args)                           \
    real_##name = reinterpret_cast<ret(*) params>(::dlsym(library, #name));   \
    if (real_##name == nullptr) {                                             \
        g_open_error = std::string(path) + " lacks the entry point " + #name; \
        return g_open_error.c_str();                                          \
    }
    HVX_SDK_ENTRY_POINTS(KORB_TIMED_RESOLVE)
#undef KORB_TIMED_RESOLVE
    return nullptr;
}

extern "C" HVX_SDK_API void KorbTimedSdk_Measure(bool on) {
    t_measured = on;
}

extern "C" HVX_SDK_API korb_bench::TimedSdkCounters* KorbTimedSdk_Counters() {
    return &g_counters;
}
