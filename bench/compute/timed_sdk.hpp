// A timing stand-in for the SDK library, for compute_conversion_bench: it exports every entry
// point of the SDK's list and forwards each call to the library that `KorbTimedSdk_Open` opened
// (the simulated one). The calls made on the measured thread are counted and, while `timing` is
// set, timed. The bench loads it through the table's test seam, as the tests load the simulated
// library, and finds these functions with dlsym on the table's library handle.
#pragma once

#include <cstdint>

#include "sdk/include/hvx_sdk.h"

namespace korb_bench {

struct TimedSdkCounters {
    bool timing = false;       // time the measured thread's calls
    std::uint64_t calls = 0;   // the measured thread's calls
    std::uint64_t sdk_ns = 0;  // their time inside the library, while `timing` was set
};

}  // namespace korb_bench

extern "C" {
// Opens the library the entry points forward to; nullptr, or why it cannot be used.
HVX_SDK_API const char* KorbTimedSdk_Open(const char* path);
// Counts (and times) the calls of the calling thread from now on, or stops doing so.
HVX_SDK_API void KorbTimedSdk_Measure(bool on);
HVX_SDK_API korb_bench::TimedSdkCounters* KorbTimedSdk_Counters();
}
