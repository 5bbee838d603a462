#include "agent/hvx/binding/lifetime.hpp"

#include <atomic>

namespace korb_agent::hvx::binding {

namespace {
std::atomic<bool> g_deinitialised{false};
// Admitted SDK callbacks that are running.
std::atomic<unsigned> g_callbacks{0};

void leave() noexcept {
    if (g_callbacks.fetch_sub(1) == 1)
        g_callbacks.notify_all();
}
}  // namespace

bool sdk_deinitialised() noexcept {
    return g_deinitialised.load();
}

void mark_sdk_deinitialised() noexcept {
    // A callback counts itself before it looks at the mark, and the mark is set before the
    // count is read: either the callback sees the mark, or the wait below sees the callback.
    g_deinitialised.store(true);
    for (unsigned running = g_callbacks.load(); running != 0; running = g_callbacks.load())
        g_callbacks.wait(running);
}

SdkCallbackAdmission::SdkCallbackAdmission() noexcept {
    g_callbacks.fetch_add(1);
    admitted_ = !g_deinitialised.load();
    if (!admitted_)
        leave();
}

SdkCallbackAdmission::~SdkCallbackAdmission() {
    if (admitted_)
        leave();
}

}  // namespace korb_agent::hvx::binding
