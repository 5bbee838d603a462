// `VmHardDisk`: one virtual hard disk inside a VM configuration (SDK handle type 0x1000000A,
// device type 6).
//
// Getters feed the disk's protocol form; setters are used by the appliers on a disk that an
// edit has just added. Flags are the SDK's 32-bit truth values, returned and passed unchanged.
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

struct VmHardDisk : TypedWrapper<VmHardDisk> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "VmHardDisk";
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_HARD_DISK;
    static constexpr std::uint32_t kDeviceType = HVX_DEV_TYPE_HARD_DISK;

    // The wrapper of `handle` when it is a hard disk; otherwise the handle is released and the
    // answer is `InvalidHandle`. Nothing is logged.
    static korb::Expected<VmHardDisk, Error> try_from(UntypedHandle handle) {
        return from_handle_checked<VmHardDisk>(std::move(handle));
    }

    korb::Expected<std::uint32_t, Error> get_index() const {
        return get_number<ep::HvxVmDev_GetIndex>(handle);
    }
    korb::Expected<std::string, Error> get_serial() const {
        return get_string<ep::HvxVmDevHd_GetSerialNumber>(handle, "get_serial");
    }
    korb::Expected<std::string, Error> get_image_path() const {
        return get_string<ep::HvxVmDev_GetImagePath>(handle, "get_image_path");
    }
    // Size in MiB.
    korb::Expected<std::uint32_t, Error> get_size() const {
        return get_number<ep::HvxVmDevHd_GetDiskSize>(handle);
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
    // The disk's position on its bus.
    korb::Expected<std::uint32_t, Error> get_stack_index() const {
        return get_number<ep::HvxVmDev_GetStackIndex>(handle);
    }
    korb::Expected<void, Error> set_index(std::uint32_t index) const {
        return set_number<ep::HvxVmDev_SetIndex>(handle, index);
    }
    korb::Expected<void, Error> set_size(std::uint32_t mib) const {
        return set_number<ep::HvxVmDevHd_SetDiskSize>(handle, mib);
    }
    korb::Expected<void, Error> set_friendly_name(std::string_view name) const {
        return set_string<ep::HvxVmDev_SetFriendlyName>(handle, name);
    }
    korb::Expected<void, Error> set_sys_name(std::string_view name) const {
        return set_string<ep::HvxVmDev_SetSysName>(handle, name);
    }
    korb::Expected<void, Error> set_image_path(std::string_view path) const {
        return set_string<ep::HvxVmDev_SetImagePath>(handle, path);
    }
    // The SDK's device emulation code, passed unchanged.
    korb::Expected<void, Error> set_emulated_type(std::uint32_t code) const {
        return set_number<ep::HvxVmDev_SetEmulatedType>(handle, code);
    }
    // The SDK's interface-type (bus) code.
    korb::Expected<std::uint32_t, Error> get_interface_type() const {
        return get_number<ep::HvxVmDev_GetIfaceType>(handle);
    }
    korb::Expected<void, Error> set_interface_type(std::uint32_t code) const {
        return set_number<ep::HvxVmDev_SetIfaceType>(handle, code);
    }
    // Takes the disk out of its configuration (inside an edit); the wrapper stays valid.
    korb::Expected<void, Error> remove() const { return call_checked<ep::HvxVmDev_Remove>(handle); }
};

}  // namespace korb_agent::hvx::sdk
