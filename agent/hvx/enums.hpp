// Meanings of two SDK value sets: the display names of VM run states, and the network adapter
// emulation type named by an interface-mode text.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "agent/hvx/binding/sdk_enums.hpp"

namespace korb_agent::hvx::enums {

using binding::_HVX_NET_ADAPTER_EMULATED_TYPE;
using binding::_HVX_VM_AUTOSTART_OPTION;
using binding::_HVX_VM_AUTOSTOP_OPTION;
using binding::_VIRTUAL_MACHINE_STATE;

// "Stopped", "Running", ...; 0 is "Unknown", a value outside the SDK's set "Unknown State".
std::string_view display(_VIRTUAL_MACHINE_STATE state) noexcept;

// The emulation type for an interface mode such as "bridged" or "ROUTED". Only the lower-case
// and the upper-case spelling of each mode match, byte for byte; any other text is 0.
_HVX_NET_ADAPTER_EMULATED_TYPE emulated_type_from_text(std::string_view mode) noexcept;

}  // namespace korb_agent::hvx::enums

// `{}` of a VM state gives its display name.
template <>
struct fmt::formatter<korb_agent::hvx::binding::_VIRTUAL_MACHINE_STATE>
    : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(korb_agent::hvx::binding::_VIRTUAL_MACHINE_STATE s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(korb_agent::hvx::enums::display(s), ctx);
    }
};
