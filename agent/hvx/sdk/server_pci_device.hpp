// `ServerPciDevice`: one generic PCI device of the host, handed out by
// `ServerConfig::get_pci_device`. Read-only, never copied. State and type come back as the
// SDK's codes; naming them is the conversion's business.
#pragma once

#include <cstdint>
#include <string>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct ServerPciDevice : TypedWrapper<ServerPciDevice> {
    using TypedWrapper::TypedWrapper;

    ServerPciDevice(ServerPciDevice&&) noexcept = default;
    ServerPciDevice& operator=(ServerPciDevice&&) noexcept = default;
    ServerPciDevice(const ServerPciDevice&) = delete;
    ServerPciDevice& operator=(const ServerPciDevice&) = delete;

    korb::Expected<std::string, Error> get_dev_name() const {
        return get_string<ep::HvxSrvCfgDev_GetName>(handle, "get_dev_name");
    }

    korb::Expected<std::string, Error> get_dev_id() const {
        return get_string<ep::HvxSrvCfgDev_GetId>(handle, "get_dev_id");
    }

    korb::Expected<std::uint32_t, Error> get_dev_state() const {
        return get_number<ep::HvxSrvCfgDev_GetDeviceState>(handle);
    }

    korb::Expected<std::uint32_t, Error> get_dev_type() const {
        return get_number<ep::HvxSrvCfgDev_GetType>(handle);
    }

    // The SDK's truth value, unchanged (2 stays 2).
    korb::Expected<std::uint32_t, Error> get_dev_connected() const {
        return get_flag<ep::HvxSrvCfgDev_IsConnectedToVm>(handle);
    }
};

}  // namespace korb_agent::hvx::sdk
