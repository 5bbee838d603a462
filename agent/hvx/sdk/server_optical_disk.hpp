// `ServerOpticalDisk`: one optical disk of the host, handed out by
// `ServerConfig::get_optical_disk`. Read-only, never copied.
#pragma once

#include <string>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

// Both getters use the generic HvxSrvCfgDev_* entry points, the same ones ServerNetAdapter and
// ServerPciDevice call, not the HvxSrvCfgHdd_* ones of ServerHardDisk.
struct ServerOpticalDisk : TypedWrapper<ServerOpticalDisk> {
    using TypedWrapper::TypedWrapper;

    // Declared by hand because the deleted copy operations below would otherwise suppress the
    // implicit moves, and the wrapper could not be handed over.
    ServerOpticalDisk(ServerOpticalDisk&&) noexcept = default;
    ServerOpticalDisk& operator=(ServerOpticalDisk&&) noexcept = default;
    ServerOpticalDisk(const ServerOpticalDisk&) = delete;
    ServerOpticalDisk& operator=(const ServerOpticalDisk&) = delete;

    korb::Expected<std::string, Error> get_dev_name() const {
        return get_string<ep::HvxSrvCfgDev_GetName>(handle, "get_dev_name");
    }

    korb::Expected<std::string, Error> get_dev_id() const {
        return get_string<ep::HvxSrvCfgDev_GetId>(handle, "get_dev_id");
    }
};

}  // namespace korb_agent::hvx::sdk
