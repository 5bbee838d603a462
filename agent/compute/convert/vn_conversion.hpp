// Protocol form of one virtual network.
#pragma once

#include <cstdint>

#include "agent/compute/convert/error.hpp"
#include "agent/compute/convert/to_protocol.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "common/proto/messages.hpp"
#include "korb/expected.hpp"

namespace korb_agent::compute {

namespace proto = korb_common::proto;

// SDK network type 0 is BRIDGED, 1 HOST_ONLY, anything else UNKNOWN.
proto::Vn::Kind vn_kind(std::uint32_t type);

// name, kind, description, bound_mac, iface, ipv4, ipv6, ipv4_mask, ipv6_mask, ipv4_dhcp,
// ipv6_dhcp, vlan_tag, enabled, ipv4_dhcp_enabled, ipv6_dhcp_enabled, nat_enabled, in that
// order; addresses and masks pass as the SDK's texts.
template <>
struct ToProtocol<hvx::sdk::VnConfig> {
    using Message = proto::Vn;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::VnConfig& vn);
};

}  // namespace korb_agent::compute
