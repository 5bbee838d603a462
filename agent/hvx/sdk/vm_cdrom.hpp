// `VmCdrom`: one virtual optical drive inside a VM configuration (SDK handle type 0x1000000E,
// device type 5). The agent only reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/untyped_handle.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct VmCdrom : TypedWrapper<VmCdrom> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "VmCdrom";
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_CDROM;
    static constexpr std::uint32_t kDeviceType = HVX_DEV_TYPE_OPTICAL_DISK;

    // The wrapper of `handle` when it is an optical drive; otherwise the handle is released and
    // the answer is `InvalidHandle`. Nothing is logged.
    static korb::Expected<VmCdrom, Error> try_from(UntypedHandle handle) {
        return from_handle_checked<VmCdrom>(std::move(handle));
    }

    korb::Expected<std::uint32_t, Error> get_index() const {
        return get_number<ep::HvxVmDev_GetIndex>(handle);
    }
    korb::Expected<std::string, Error> get_image_path() const {
        return get_string<ep::HvxVmDev_GetImagePath>(handle, "get_image_path");
    }
    korb::Expected<std::uint32_t, Error> is_enabled() const {
        return get_flag<ep::HvxVmDev_IsEnabled>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_connected() const {
        return get_flag<ep::HvxVmDev_IsConnected>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_passthrough() const {
        return get_flag<ep::HvxVmDev_IsPassthrough>(handle);
    }
};

}  // namespace korb_agent::hvx::sdk
