// Writing the requested changes of an existing VM onto its configuration, opened for editing by
// the change flow, which commits it afterwards.
#pragma once

#include <string_view>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/service/vm_requests.hpp"

namespace korb_agent::hvx::sdk {
struct Server;
struct VmConfig;
}  // namespace korb_agent::hvx::sdk

namespace korb_agent::hvx::service {

// INFO "Applying property changes to VM {}", then each present member in a fixed order with its
// DEBUG line before its setter (the guest OS through `server`'s catalogue; an unknown name WARN
// "Unknown OS distro '{}', not applied"), then INFO "✓ All property updates applied
// successfully". The first failing setter ends it with its error. `vm_id` is used in the log
// only.
korb::Expected<void, Error> apply_property_changes(std::string_view vm_id,
                                                   const ChangeVmRequest& request,
                                                   const sdk::VmConfig& config,
                                                   const sdk::Server& server);

}  // namespace korb_agent::hvx::service
