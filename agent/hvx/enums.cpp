/*
 * Maps SDK numbers to names and mode texts to SDK numbers through constant tables, with a fixed
 * fallback for input that matches nothing.
 */
#include "agent/hvx/enums.hpp"

#include <array>
#include <utility>

namespace korb_agent::hvx::enums {

std::string_view display(_VIRTUAL_MACHINE_STATE state) noexcept {
    static constexpr std::array<std::string_view, 0x14> kNames = {
        "Unknown",        "Stopped",    "Starting",        "Restoring",    "Running",
        "Paused",         "Suspending", "Stopping",        "Compacting",   "Suspended",
        "Snapshotting",   "Resetting",  "Pausing",         "Continuing",   "Migrating",
        "Deleting State", "Resuming",   "Suspending Sync", "Reconnecting", "Mounted",
    };
    if (state.value == 0) {
        return kNames[0];
    }
    // Above zero, a code is 0x30000000 plus its table index: 0x30000004 gives index 4, "Running".
    // The upper bound is index 19, the last of the 20 names, so the bound and the array size must
    // change together.
    if (state.value >= 0x30000001u && state.value <= 0x30000013u) {
        return kNames[state.value - 0x30000000u];
    }
    return "Unknown State";
}

_HVX_NET_ADAPTER_EMULATED_TYPE emulated_type_from_text(std::string_view mode) noexcept {
    static constexpr std::pair<std::string_view, std::uint32_t> kModes[] = {
        {"shared", 1},           {"SHARED", 1},           {"bridged", 2},
        {"BRIDGED", 2},          {"bridged_network", 2},  {"BRIDGED_NETWORK", 2},
        {"bridged_ethernet", 2}, {"BRIDGED_ETHERNET", 2}, {"physical", 4},
        {"PHYSICAL", 4},         {"routed", 5},           {"ROUTED", 5},
        {"bridge", 6},           {"BRIDGE", 6},           {"host_only", 0},
        {"HOST_ONLY", 0},
    };
    for (const auto& [text, value] : kModes) {
        if (text == mode) {
            return {value};
        }
    }
    // "Bridged" in mixed case ends here too, and the result equals that of "host_only", so callers
    // cannot tell the two apart.
    return {0};
}

}  // namespace korb_agent::hvx::enums
