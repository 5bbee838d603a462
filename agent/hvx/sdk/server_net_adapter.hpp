// `ServerNetAdapter`: one network adapter of the host, handed out by
// `ServerConfig::get_net_adapter`. Read-only, never copied.
#pragma once

#include <cstdint>
#include <string>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/sdk/strings_list.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct ServerNetAdapter : TypedWrapper<ServerNetAdapter> {
    using TypedWrapper::TypedWrapper;

    ServerNetAdapter(ServerNetAdapter&&) noexcept = default;
    ServerNetAdapter& operator=(ServerNetAdapter&&) noexcept = default;
    ServerNetAdapter(const ServerNetAdapter&) = delete;
    ServerNetAdapter& operator=(const ServerNetAdapter&) = delete;

    korb::Expected<std::string, Error> get_dev_id() const {
        return get_string<ep::HvxSrvCfgDev_GetId>(handle, "get_dev_id");
    }

    korb::Expected<std::string, Error> get_dev_name() const {
        return get_string<ep::HvxSrvCfgDev_GetName>(handle, "get_dev_name");
    }

    // The VLAN tag as the SDK holds it; 0 means nothing special here.
    korb::Expected<std::uint16_t, Error> get_vlan_tag() const {
        return get_number<ep::HvxSrvCfgNet_GetVlanTag>(handle);
    }

    korb::Expected<std::string, Error> get_mac() const {
        return get_string<ep::HvxSrvCfgNet_GetMacAddress>(handle, "get_mac");
    }

    // The adapter's addresses, one text each; the caller owns the list.
    korb::Expected<StringsList, Error> get_net_addresses() const {
        return get_object<ep::HvxSrvCfgNet_GetNetAddresses, StringsList>(handle);
    }
};

}  // namespace korb_agent::hvx::sdk
