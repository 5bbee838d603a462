// The SDK's value sets that the agent passes around as typed numbers.
//
// Each carries the SDK's unsigned 32-bit value without restricting it: any value can be held,
// and only the operations of agent/hvx/enums.hpp give values a meaning.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <fmt/format.h>

namespace korb_agent::hvx::binding {

// A VM's run state (HvxVmInfo_GetState, state-change events).
struct _VIRTUAL_MACHINE_STATE {
    std::uint32_t value;
    friend constexpr bool operator==(_VIRTUAL_MACHINE_STATE, _VIRTUAL_MACHINE_STATE) = default;
};

// A VM's autostart mode.
struct _HVX_VM_AUTOSTART_OPTION {
    std::uint32_t value;
    friend constexpr bool operator==(_HVX_VM_AUTOSTART_OPTION, _HVX_VM_AUTOSTART_OPTION) = default;
};

// A VM's autostop mode.
struct _HVX_VM_AUTOSTOP_OPTION {
    std::uint32_t value;
    friend constexpr bool operator==(_HVX_VM_AUTOSTOP_OPTION, _HVX_VM_AUTOSTOP_OPTION) = default;
};

// The emulation type of a VM network adapter. It has no debug form.
struct _HVX_NET_ADAPTER_EMULATED_TYPE {
    std::uint32_t value;
    friend constexpr bool operator==(_HVX_NET_ADAPTER_EMULATED_TYPE,
                                     _HVX_NET_ADAPTER_EMULATED_TYPE) = default;
};

// Debug forms: the type name and the value in decimal, "_HVX_VM_AUTOSTOP_OPTION(1)".
inline std::string debug(_VIRTUAL_MACHINE_STATE v) {
    return fmt::format("_VIRTUAL_MACHINE_STATE({})", v.value);
}
inline std::string debug(_HVX_VM_AUTOSTART_OPTION v) {
    return fmt::format("_HVX_VM_AUTOSTART_OPTION({})", v.value);
}
inline std::string debug(_HVX_VM_AUTOSTOP_OPTION v) {
    return fmt::format("_HVX_VM_AUTOSTOP_OPTION({})", v.value);
}

}  // namespace korb_agent::hvx::binding
