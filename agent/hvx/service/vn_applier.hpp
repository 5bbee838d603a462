// Writing a requested virtual network onto the new, empty network object that the create flow
// registers afterwards.
#pragma once

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/service/vn_request.hpp"

namespace korb_agent::hvx::sdk {
struct VnConfig;
}

namespace korb_agent::hvx::service {

// The type ("BRIDGED" 0, "HOST_ONLY" 1, any other text WARN "Unknown VN kind '{}', defaulting to
// HOST_ONLY" and 1) and the name always; the description and bound MAC when not empty; the VLAN
// tag when not 0. Each write has its INFO line before its setter; the first failing setter ends
// it with its error.
korb::Expected<void, Error> apply_vn_configuration(const CreateVnRequest& request,
                                                   const sdk::VnConfig& vn);

}  // namespace korb_agent::hvx::service
