// `ServerConfig`: the host's hardware summary as the service reports it (SDK handle type
// 0x10000002), with its four device lists read as a count plus one object per index.
//
// Made by the `Server::get_config` job (a result of another type is `InvalidHandle`).
// Read-only; nothing is cached. The by-index getters hand any index to the SDK unchecked and
// return the device wrapper without a type test. Debug form (one line):
// "ServerConfig { handle: UntypedHandle { handle: 0x... } }" (`sdk::debug`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/sdk/server_hard_disk.hpp"
#include "agent/hvx/sdk/server_net_adapter.hpp"
#include "agent/hvx/sdk/server_optical_disk.hpp"
#include "agent/hvx/sdk/server_pci_device.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct ServerConfig : TypedWrapper<ServerConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "ServerConfig";
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_SERVER_CONFIG;

    korb::Expected<std::string, Error> get_cpu_model() const {
        return get_string<ep::HvxSrvCfg_GetCpuModel>(handle, "get_cpu_model");
    }

    // MiB.
    korb::Expected<std::uint32_t, Error> get_ram_size() const {
        return get_number<ep::HvxSrvCfg_GetHostRamSize>(handle);
    }

    korb::Expected<std::uint32_t, Error> get_cpu_count() const {
        return get_number<ep::HvxSrvCfg_GetCpuCount>(handle);
    }

    // In the SDK's own unit.
    korb::Expected<std::uint32_t, Error> get_cpu_speed() const {
        return get_number<ep::HvxSrvCfg_GetCpuSpeed>(handle);
    }

    // The host operating system as one display text.
    korb::Expected<std::string, Error> get_os_name() const {
        return get_string<ep::HvxSrvCfg_GetHostOsStrPresentation>(handle, "get_os_name");
    }

    korb::Expected<std::string, Error> get_hostname() const {
        return get_string<ep::HvxSrvCfg_GetHostname>(handle, "get_hostname");
    }

    korb::Expected<ServerHardDisk, Error> get_hard_disk(std::uint32_t index) const {
        return get_object<ep::HvxSrvCfg_GetHardDisk, ServerHardDisk>(handle, index);
    }

    korb::Expected<std::uint32_t, Error> get_hard_disks_count() const {
        return get_number<ep::HvxSrvCfg_GetHardDisksCount>(handle);
    }

    korb::Expected<std::uint32_t, Error> get_optical_disks_count() const {
        return get_number<ep::HvxSrvCfg_GetOpticalDisksCount>(handle);
    }

    korb::Expected<ServerOpticalDisk, Error> get_optical_disk(std::uint32_t index) const {
        return get_object<ep::HvxSrvCfg_GetOpticalDisk, ServerOpticalDisk>(handle, index);
    }

    korb::Expected<ServerNetAdapter, Error> get_net_adapter(std::uint32_t index) const {
        return get_object<ep::HvxSrvCfg_GetNetAdapter, ServerNetAdapter>(handle, index);
    }

    korb::Expected<std::uint32_t, Error> get_net_adapters_count() const {
        return get_number<ep::HvxSrvCfg_GetNetAdaptersCount>(handle);
    }

    // One generic PCI device of the host.
    korb::Expected<ServerPciDevice, Error> get_pci_device(std::uint32_t index) const {
        return get_object<ep::HvxSrvCfg_GetGenericPciDevice, ServerPciDevice>(handle, index);
    }

    korb::Expected<std::uint32_t, Error> get_pci_devices_count() const {
        return get_number<ep::HvxSrvCfg_GetGenericPciDevicesCount>(handle);
    }
};

}  // namespace korb_agent::hvx::sdk
