// Writing a requested new VM onto its configuration object: a fresh one from the server, or a
// template's clone opened for editing. Registering or committing it is the create flow's
// business.
#pragma once

#include <string_view>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/service/vm_requests.hpp"

namespace korb_agent::hvx::sdk {
struct Server;
struct ServerConfig;
struct VmConfig;
}  // namespace korb_agent::hvx::sdk

namespace korb_agent::hvx::service {

// Writes the identifier, the name and the VM type ("CT" a container, "VM" a virtual machine, any
// other text WARN "Unknown VM kind '{}', defaulting to VM" and a virtual machine), then every
// present member in a fixed order (the container OS template only for "CT"; the guest OS through
// `server`'s catalogue, an unknown name WARN "Unknown OS distro '{}', not applied"), VNC mode 1,
// and finally the devices (`configure_devices`). The first failing setter ends it with its error.
korb::Expected<void, Error> apply_vm_configuration(const sdk::VmConfig& config,
                                                   const sdk::Server& server, std::string_view name,
                                                   std::string_view kind, std::string_view sdk_id,
                                                   const CreateVmRequest& request,
                                                   const sdk::ServerConfig& server_config);

// Adds the requested disks, network adapters (without their index), CD-ROM drives, and a sound
// device and a USB controller when asked for, in that order, releasing each device's handle as
// soon as its settings are written. A disk or adapter that cannot be created, or a setter failing
// on one, ends it with that error; a CD-ROM, sound or USB device that cannot be created is
// skipped with a WARN line.
korb::Expected<void, Error> configure_devices(const sdk::VmConfig& config,
                                              const sdk::ServerConfig& server_config,
                                              const CreateVmRequest& request);

}  // namespace korb_agent::hvx::service
