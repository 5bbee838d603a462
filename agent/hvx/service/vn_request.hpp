// The service-side record of a virtual network to create. Nothing is optional: an empty text
// or a zero tag means "not given".
#pragma once

#include <cstdint>
#include <string>

namespace korb_agent::hvx::service {

struct CreateVnRequest {
    std::string kind;  // "HOST_ONLY" or "BRIDGED"
    std::string name;  // stored by the SDK as the network's identifier
    std::string description;
    std::string bound_mac;       // MAC address of the host adapter the network is bound to
    std::uint16_t vlan_tag = 0;  // 0: none

    friend bool operator==(const CreateVnRequest&, const CreateVnRequest&) = default;
};

}  // namespace korb_agent::hvx::service
