#include "agent/hvx/binding/lifetime.hpp"

#include <atomic>

namespace korb_agent::hvx::binding {

namespace {
std::atomic<bool> g_deinitialised{false};
}  // namespace

bool sdk_deinitialised() noexcept {
    return g_deinitialised.load(std::memory_order_acquire);
}

void mark_sdk_deinitialised() noexcept {
    g_deinitialised.store(true, std::memory_order_release);
}

}  // namespace korb_agent::hvx::binding
