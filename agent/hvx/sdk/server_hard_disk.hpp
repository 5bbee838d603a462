// `ServerHardDisk`: one hard disk of the host, handed out by `ServerConfig::get_hard_disk`.
//
// The disk has entry points of its own (HvxSrvCfgHdd_*); the generic device ones are never
// used for it. Read-only, never copied; dropping it releases its one SDK reference.
#pragma once

#include <cstdint>
#include <string>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct ServerHardDisk : TypedWrapper<ServerHardDisk> {
    using TypedWrapper::TypedWrapper;

    ServerHardDisk(ServerHardDisk&&) noexcept = default;
    ServerHardDisk& operator=(ServerHardDisk&&) noexcept = default;
    ServerHardDisk(const ServerHardDisk&) = delete;
    ServerHardDisk& operator=(const ServerHardDisk&) = delete;

    korb::Expected<std::string, Error> get_dev_name() const {
        return get_string<ep::HvxSrvCfgHdd_GetDevName>(handle, "get_dev_name");
    }

    korb::Expected<std::string, Error> get_dev_id() const {
        return get_string<ep::HvxSrvCfgHdd_GetDevId>(handle, "get_dev_id");
    }

    // The size as the SDK reports it, in the SDK's unit.
    korb::Expected<std::uint64_t, Error> get_dev_size() const {
        return get_number<ep::HvxSrvCfgHdd_GetDevSize>(handle);
    }
};

}  // namespace korb_agent::hvx::sdk
