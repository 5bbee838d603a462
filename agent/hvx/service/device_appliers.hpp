// Writing one requested disk or network adapter onto a device that an open VM configuration
// edit has just added.
//
// Both appliers are synchronous: each step is one SDK setter on the device, the first failing
// setter ends the applier with its error, and what was set before stays set. They neither
// commit nor undo the edit, which is the caller's business.
#pragma once

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/service/device_config.hpp"

namespace korb_agent::hvx::sdk {
struct VmHardDisk;
struct VmNetAdapter;
}  // namespace korb_agent::hvx::sdk

namespace korb_agent::hvx::service {

// In this order: the index; the size, or emulated type 0 for a disk without one; the path as
// image path, system name and friendly name; the bus's SDK interface type. Logs nothing.
korb::Expected<void, Error> apply_disk_config(const VeDiskConfig& config,
                                              const sdk::VmHardDisk& disk);

// In this order: index, MAC address, network, addresses, gateway, name servers, search domains,
// the DHCP and filter flags (promiscuous negated into the SDK's prevent flag), and always the
// emulated type; then INFO "✓ Created network interface". Each step from the network on writes
// its TRACE line first.
korb::Expected<void, Error> apply_iface_config(const VeIfaceConfig& config,
                                               const sdk::VmNetAdapter& adapter);

// The same steps as `apply_iface_config` except the index, which an adapter added at VM
// creation keeps as the SDK gave it.
korb::Expected<void, Error> apply_new_vm_iface_config(const VeIfaceConfig& config,
                                                      const sdk::VmNetAdapter& adapter);

}  // namespace korb_agent::hvx::service
