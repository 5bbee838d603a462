/*
 * Converts one virtual network configuration into its protocol message in two phases. All getters
 * run first, and a failure in any of them returns its error before a message exists; the second
 * phase only moves texts and maps numbers, so it has no error path.
 */
#include "agent/compute/convert/vn_conversion.hpp"

#include <utility>

#include <korb/try.hpp>

#include "agent/compute/convert/conversion_support.hpp"

namespace korb_agent::compute {

namespace sdk = hvx::sdk;

// The numbering is specific to networks: 0 is BRIDGED here, while `iface_mode_from` reads 0 as
// HOST_ONLY for an adapter.
proto::Vn::Kind vn_kind(std::uint32_t type) {
    switch (type) {
        case 0:
            return proto::Vn::BRIDGED;
        case 1:
            return proto::Vn::HOST_ONLY;
        default:
            return proto::Vn::UNKNOWN;
    }
}

korb::Expected<proto::Vn, Error> ToProtocol<sdk::VnConfig>::to_proto(const sdk::VnConfig& vn) {
    // The sequence of reads fixes which error wins when several getters would fail.
    KORB_TRY(name, vn.get_name());
    KORB_TRY(type, vn.get_type());
    KORB_TRY(description, vn.get_description());
    KORB_TRY(bound_mac, vn.get_bound_mac());
    KORB_TRY(iface, vn.get_adapter_name());
    KORB_TRY(ipv4, vn.get_host_ipv4());
    KORB_TRY(ipv6, vn.get_host_ipv6());
    KORB_TRY(ipv4_mask, vn.get_netmask_ipv4());
    KORB_TRY(ipv6_mask, vn.get_netmask_ipv6());
    KORB_TRY(ipv4_dhcp, vn.get_dhcp_ipv4());
    KORB_TRY(ipv6_dhcp, vn.get_dhcp_ipv6());
    KORB_TRY(vlan_tag, vn.get_vlan_tag());
    KORB_TRY(enabled, vn.is_enabled());
    KORB_TRY(ipv4_dhcp_enabled, vn.is_dhcp_ipv4_enabled());
    KORB_TRY(ipv6_dhcp_enabled, vn.is_dhcp_ipv6_enabled());
    KORB_TRY(nat_enabled, vn.is_nat_enabled());

    proto::Vn message;
    message.set_name(std::move(*name));
    message.set_kind(vn_kind(*type));
    message.set_description(std::move(*description));
    message.set_bound_mac(std::move(*bound_mac));
    message.set_iface(std::move(*iface));
    message.set_ipv4(std::move(*ipv4));
    message.set_ipv6(std::move(*ipv6));
    message.set_ipv4_mask(std::move(*ipv4_mask));
    message.set_ipv6_mask(std::move(*ipv6_mask));
    message.set_ipv4_dhcp(std::move(*ipv4_dhcp));
    message.set_ipv6_dhcp(std::move(*ipv6_dhcp));
    // Brace initialisation accepts only a widening conversion, so a tag type that might not fit 32
    // bits would stop the build.
    message.set_vlan_tag(std::uint32_t{*vlan_tag});
    // SDK flags are numbers, and any non-zero value counts as true.
    message.set_enabled(*enabled != 0);
    message.set_ipv4_dhcp_enabled(*ipv4_dhcp_enabled != 0);
    message.set_ipv6_dhcp_enabled(*ipv6_dhcp_enabled != 0);
    message.set_nat_enabled(*nat_enabled != 0);
    return message;
}

}  // namespace korb_agent::compute
