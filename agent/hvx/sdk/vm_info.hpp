// `VmInfo`: the SDK's run-time information object of one VM, as `VmConfig::get_info` hands it
// out. The agent reads one thing from it, the VM's run state, and drops it right after.
#pragma once

#include <string_view>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/enums.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct VmInfo : TypedWrapper<VmInfo> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "VmInfo";

    // The VM's run state exactly as the SDK writes it (0 when it writes nothing).
    korb::Expected<enums::_VIRTUAL_MACHINE_STATE, Error> get_state() const {
        return get_number_as<ep::HvxVmInfo_GetState, enums::_VIRTUAL_MACHINE_STATE>(handle);
    }
};

}  // namespace korb_agent::hvx::sdk
