// `HVX_SDK`: the process-wide table of SDK entry points, loaded on first use.
//
// The first use anywhere in the process opens the SDK library from its fixed paths, in this
// order, with lazy binding: "/usr/lib64/libhvx_sdk.so", "/usr/lib64/libhvx_sdk.so.10",
// "/usr/lib64/libhvx_sdk.so.7". The first that opens wins. When none opens, the three loader
// messages go to standard error, one line each, and the process exits with status 1. Threads
// that use the table while it loads wait for the load; afterwards it is read without locks.
#pragma once

#include <atomic>
#include <string>

#include <korb/expected.hpp>

#include "agent/hvx/binding/binding.hpp"

namespace korb_agent::hvx::binding {

namespace detail {
extern std::atomic<const hvx_sdk*> g_hvx_sdk;
// Loads from the fixed paths (once per process) and returns the table.
const hvx_sdk* load_hvx_sdk();
}  // namespace detail

// Access to the one table: `HVX_SDK->HvxApi_Init(version)`.
struct HvxSdkAccess {
    const hvx_sdk* operator->() const {
        const hvx_sdk* table = detail::g_hvx_sdk.load(std::memory_order_acquire);
        if (table != nullptr) [[likely]] {
            return table;
        }
        return detail::load_hvx_sdk();
    }
    const hvx_sdk& operator*() const { return *operator->(); }
};

inline constexpr HvxSdkAccess HVX_SDK{};

// The fixed paths, in the order they are tried.
inline constexpr const char* kLibraryPaths[] = {
    "/usr/lib64/libhvx_sdk.so",
    "/usr/lib64/libhvx_sdk.so.10",
    "/usr/lib64/libhvx_sdk.so.7",
};

// The loader's message for the last failed `dlopen`/`dlsym`, or the fixed fallback text when
// the loader reports none.
std::string take_loader_error();

// Test seam: fills `HVX_SDK` from the library at `path` instead of the fixed paths, so an
// in-process test can load a simulated SDK without a private mount namespace. Must come before
// any other use of `HVX_SDK`; fails when the table is already loaded or the file does not open
// (the loader's message). The agent itself never calls it.
korb::Expected<void, std::string> load_hvx_sdk_from_file_for_testing(const std::string& path);

}  // namespace korb_agent::hvx::binding
