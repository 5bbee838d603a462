// `VmNetAdapter`: one virtual network adapter inside a VM configuration (SDK handle type
// 0x1000000B, device type 8).
//
// The three packet-filter flags are the SDK's prevention switches in both directions: non-zero
// means the filter prevents MAC spoofing, IP spoofing or promiscuous mode. The wrapper never
// inverts them; a caller speaking of promiscuous mode being allowed inverts the flag itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/enums.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/sdk/strings_list.hpp"
#include "agent/hvx/untyped_handle.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct VmNetAdapter : TypedWrapper<VmNetAdapter> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "VmNetAdapter";
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_NET_ADAPTER;
    static constexpr std::uint32_t kDeviceType = HVX_DEV_TYPE_NET_ADAPTER;

    // The wrapper of `handle` when it is a network adapter; otherwise the handle is released and
    // the answer is `InvalidHandle`. Nothing is logged.
    static korb::Expected<VmNetAdapter, Error> try_from(UntypedHandle handle) {
        return from_handle_checked<VmNetAdapter>(std::move(handle));
    }

    korb::Expected<std::uint32_t, Error> get_index() const {
        return get_number<ep::HvxVmDev_GetIndex>(handle);
    }
    // The id of the virtual network the adapter is attached to.
    korb::Expected<std::string, Error> get_network() const {
        return get_string<ep::HvxVmDevNet_GetVirtualNetworkId>(handle, "get_network");
    }
    korb::Expected<enums::_HVX_NET_ADAPTER_EMULATED_TYPE, Error> get_emulation_type() const {
        return get_number_as<ep::HvxVmDev_GetEmulatedType, enums::_HVX_NET_ADAPTER_EMULATED_TYPE>(
            handle);
    }
    // The name of the host adapter it is bound to.
    korb::Expected<std::string, Error> get_adapter_name() const {
        return get_string<ep::HvxVmDevNet_GetBoundAdapterName>(handle, "get_adapter_name");
    }
    korb::Expected<std::uint32_t, Error> is_enabled() const {
        return get_flag<ep::HvxVmDev_IsEnabled>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_connected() const {
        return get_flag<ep::HvxVmDev_IsConnected>(handle);
    }
    korb::Expected<std::string, Error> get_mac() const {
        return get_string<ep::HvxVmDevNet_GetMacAddress>(handle, "get_mac");
    }
    // The three lists are handed over as the SDK gives them, without a type test.
    korb::Expected<StringsList, Error> get_net_addresses() const {
        return get_object<ep::HvxVmDevNet_GetNetAddresses, StringsList>(handle);
    }
    korb::Expected<StringsList, Error> get_nameservers() const {
        return get_object<ep::HvxVmDevNet_GetDnsServers, StringsList>(handle);
    }
    korb::Expected<StringsList, Error> get_searchdomains() const {
        return get_object<ep::HvxVmDevNet_GetSearchDomains, StringsList>(handle);
    }
    korb::Expected<std::string, Error> get_gateway() const {
        return get_string<ep::HvxVmDevNet_GetDefaultGateway>(handle, "get_gateway");
    }
    korb::Expected<std::uint32_t, Error> is_dhcp_ipv4_enabled() const {
        return get_flag<ep::HvxVmDevNet_IsConfigureWithDhcp>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_dhcp_ipv6_enabled() const {
        return get_flag<ep::HvxVmDevNet_IsConfigureWithDhcpIPv6>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_mac_filter_enabled() const {
        return get_flag<ep::HvxVmDevNet_IsPktFilterPreventMacSpoof>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_ip_filter_enabled() const {
        return get_flag<ep::HvxVmDevNet_IsPktFilterPreventIpSpoof>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_promiscuous_filter_enabled() const {
        return get_flag<ep::HvxVmDevNet_IsPktFilterPreventPromisc>(handle);
    }
    korb::Expected<void, Error> set_index(std::uint32_t index) const {
        return set_number<ep::HvxVmDev_SetIndex>(handle, index);
    }
    korb::Expected<void, Error> set_mac_address(std::string_view mac) const {
        return set_string<ep::HvxVmDevNet_SetMacAddress>(handle, mac);
    }
    korb::Expected<void, Error> set_gateway(std::string_view gateway) const {
        return set_string<ep::HvxVmDevNet_SetDefaultGateway>(handle, gateway);
    }
    korb::Expected<void, Error> set_dhcp_ipv4(std::uint32_t on) const {
        return set_number<ep::HvxVmDevNet_SetConfigureWithDhcp>(handle, on);
    }
    korb::Expected<void, Error> set_dhcp_ipv6(std::uint32_t on) const {
        return set_number<ep::HvxVmDevNet_SetConfigureWithDhcpIPv6>(handle, on);
    }
    korb::Expected<void, Error> set_mac_filter(std::uint32_t on) const {
        return set_number<ep::HvxVmDevNet_SetPktFilterPreventMacSpoof>(handle, on);
    }
    korb::Expected<void, Error> set_ip_filter(std::uint32_t on) const {
        return set_number<ep::HvxVmDevNet_SetPktFilterPreventIpSpoof>(handle, on);
    }
    // 1 switches the prevention of promiscuous mode on.
    korb::Expected<void, Error> set_promiscuous_filter(std::uint32_t on) const {
        return set_number<ep::HvxVmDevNet_SetPktFilterPreventPromisc>(handle, on);
    }
    korb::Expected<void, Error> set_virtual_network_id(std::string_view id) const {
        return set_string<ep::HvxVmDevNet_SetVirtualNetworkId>(handle, id);
    }
    korb::Expected<void, Error> set_emulated_type(
        enums::_HVX_NET_ADAPTER_EMULATED_TYPE type) const {
        return set_number<ep::HvxVmDev_SetEmulatedType>(handle, type.value);
    }

    // The list setters hand the texts over as a new SDK list, in their order, and release the
    // list after the call. A list that cannot be built gives its error and nothing else
    // happens; an SDK refusal is returned without a log line. An empty list is passed as an
    // empty SDK list.
    korb::Expected<void, Error> set_ip_addresses(const std::vector<std::string>& addresses) const;
    korb::Expected<void, Error> set_nameservers(const std::vector<std::string>& servers) const;
    korb::Expected<void, Error> set_searchdomains(const std::vector<std::string>& domains) const;

    // Takes the adapter out of its configuration (inside an edit); the wrapper stays valid.
    korb::Expected<void, Error> remove() const { return call_checked<ep::HvxVmDev_Remove>(handle); }
};

}  // namespace korb_agent::hvx::sdk
