#include "agent/hvx/binding/loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace korb_agent::hvx::binding {

namespace detail {

std::atomic<const hvx_sdk*> g_hvx_sdk{nullptr};

namespace {

std::once_flag g_load_once;

// Owns the table for the rest of the process: never freed, never replaced.
void publish(std::unique_ptr<hvx_sdk> table) {
    g_hvx_sdk.store(table.release(), std::memory_order_release);
}

void load_from_fixed_paths() {
    std::string errors[std::size(kLibraryPaths)];
    std::size_t i = 0;
    for (const char* path : kLibraryPaths) {
        if (void* library = ::dlopen(path, RTLD_LAZY); library != nullptr) {
            publish(from_library(library));
            return;
        }
        errors[i++] = take_loader_error();
    }
    for (const std::string& error : errors) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
    std::fflush(nullptr);
    // Nothing can run without the SDK; skip destructors that other threads might still need.
    std::_Exit(1);
}

}  // namespace

const hvx_sdk* load_hvx_sdk() {
    std::call_once(g_load_once, load_from_fixed_paths);
    return g_hvx_sdk.load(std::memory_order_acquire);
}

}  // namespace detail

std::string take_loader_error() {
    if (const char* message = ::dlerror(); message != nullptr) {
        return message;
    }
    return "dlopen failed, but system did not report the error";
}

korb::Expected<void, std::string> load_hvx_sdk_from_file_for_testing(const std::string& path) {
    // A failed open leaves the table unloaded (call_once does not count a call that throws),
    // so the caller may try another file.
    struct OpenFailed {
        std::string message;
    };
    bool loaded_here = false;
    try {
        std::call_once(detail::g_load_once, [&] {
            void* library = ::dlopen(path.c_str(), RTLD_LAZY);
            if (library == nullptr) {
                throw OpenFailed{take_loader_error()};
            }
            detail::publish(from_library(library));
            loaded_here = true;
        });
    } catch (OpenFailed& failed) {
        return korb::unexpected(std::move(failed.message));
    }
    if (!loaded_here) {
        return korb::unexpected(std::string("the SDK table is already loaded"));
    }
    return {};
}

}  // namespace korb_agent::hvx::binding
