// `VnConfig`: one virtual network of the host (SDK handle type 0x1000003C).
//
// Listed by the `Server::get_vns_list` job, made empty by `Server::create_vn`, and handed over
// to `Server::register_vn` or `Server::delete_vn`. The network's name is the SDK's network
// identifier. Texts pass unparsed in both directions; the type is the SDK's code (0 bridged,
// 1 host-only); flags are the SDK's 32-bit truth values, unchanged. Copying adds an SDK
// reference. Debug form: "VnConfig { handle: UntypedHandle { handle: 0x... } }".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct VnConfig : TypedWrapper<VnConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "VnConfig";
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VN_CONFIG;

    // ---- getters -------------------------------------------------------------------------

    // The network identifier, which is the network's name.
    korb::Expected<std::string, Error> get_name() const {
        return get_string<ep::HvxVirtNet_GetNetworkId>(handle, "get_name");
    }
    korb::Expected<std::string, Error> get_description() const {
        return get_string<ep::HvxVirtNet_GetDescription>(handle, "get_description");
    }
    korb::Expected<std::uint32_t, Error> get_type() const {
        return get_number<ep::HvxVirtNet_GetNetworkType>(handle);
    }
    // MAC address of the host card the network is bound to.
    korb::Expected<std::string, Error> get_bound_mac() const {
        return get_string<ep::HvxVirtNet_GetBoundCardMac>(handle, "get_bound_mac");
    }
    korb::Expected<std::string, Error> get_adapter_name() const {
        return get_string<ep::HvxVirtNet_GetAdapterName>(handle, "get_adapter_name");
    }
    korb::Expected<std::string, Error> get_host_ipv4() const {
        return get_string<ep::HvxVirtNet_GetHostIPAddress>(handle, "get_host_ipv4");
    }
    korb::Expected<std::string, Error> get_host_ipv6() const {
        return get_string<ep::HvxVirtNet_GetHostIP6Address>(handle, "get_host_ipv6");
    }
    korb::Expected<std::string, Error> get_dhcp_ipv4() const {
        return get_string<ep::HvxVirtNet_GetDhcpIPAddress>(handle, "get_dhcp_ipv4");
    }
    korb::Expected<std::string, Error> get_dhcp_ipv6() const {
        return get_string<ep::HvxVirtNet_GetDhcpIP6Address>(handle, "get_dhcp_ipv6");
    }
    korb::Expected<std::string, Error> get_netmask_ipv4() const {
        return get_string<ep::HvxVirtNet_GetIPNetMask>(handle, "get_netmask_ipv4");
    }
    korb::Expected<std::string, Error> get_netmask_ipv6() const {
        return get_string<ep::HvxVirtNet_GetIP6NetMask>(handle, "get_netmask_ipv6");
    }
    korb::Expected<std::uint16_t, Error> get_vlan_tag() const {
        return get_number<ep::HvxVirtNet_GetVlanTag>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_enabled() const {
        return get_flag<ep::HvxVirtNet_IsEnabled>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_dhcp_ipv4_enabled() const {
        return get_flag<ep::HvxVirtNet_IsDHCPServerEnabled>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_dhcp_ipv6_enabled() const {
        return get_flag<ep::HvxVirtNet_IsDHCP6ServerEnabled>(handle);
    }
    // The network's NAT-server flag.
    korb::Expected<std::uint32_t, Error> is_nat_enabled() const {
        return get_flag<ep::HvxVirtNet_IsNATServerEnabled>(handle);
    }

    // ---- setters (on a new network, before it is registered) ------------------------------

    korb::Expected<void, Error> set_name(std::string_view name) const {
        return set_string<ep::HvxVirtNet_SetNetworkId>(handle, name);
    }
    korb::Expected<void, Error> set_description(std::string_view description) const {
        return set_string<ep::HvxVirtNet_SetDescription>(handle, description);
    }
    korb::Expected<void, Error> set_type(std::uint32_t type) const {
        return set_number<ep::HvxVirtNet_SetNetworkType>(handle, type);
    }
    korb::Expected<void, Error> set_bound_mac(std::string_view mac) const {
        return set_string<ep::HvxVirtNet_SetBoundCardMac>(handle, mac);
    }
    korb::Expected<void, Error> set_vlan_tag(std::uint16_t tag) const {
        return set_number<ep::HvxVirtNet_SetVlanTag>(handle, tag);
    }
};

}  // namespace korb_agent::hvx::sdk
