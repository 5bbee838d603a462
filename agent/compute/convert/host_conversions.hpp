// Protocol forms of the host's own objects: the server configuration with its four device
// lists, the server information, the host devices and the container templates.
//
// Each conversion calls the wrapper's getters in a fixed order (the order of the assignments in
// host_conversions.cpp) and fails with the first failing getter's error; see to_protocol.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/compute/convert/error.hpp"
#include "agent/compute/convert/to_protocol.hpp"
#include "agent/hvx/sdk/ct_template.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/server_hard_disk.hpp"
#include "agent/hvx/sdk/server_info.hpp"
#include "agent/hvx/sdk/server_net_adapter.hpp"
#include "agent/hvx/sdk/server_optical_disk.hpp"
#include "agent/hvx/sdk/server_pci_device.hpp"
#include "common/proto/messages.hpp"
#include "korb/expected.hpp"

namespace korb_agent::compute {

namespace proto = korb_common::proto;

// "CONNECTED_TO_HOST", "CONNECTED_TO_VM", "RESERVED", "CONNECTING_TO_VM"; "UNKNOWN" for any
// other SDK device state.
std::string_view pci_state_text(std::uint32_t state);
// The name of an SDK device type code 0..23 ("GENERIC_DEVICE" .. "USB_HARD_DISK"); 7, 14 and
// every code from 24 on are "UNKNOWN".
std::string_view pci_kind_text(std::uint32_t type);
// CPU mode 0 is ARCH_32, 1 ARCH_64, anything else UNKNOWN.
proto::CtTemplate::Arch ct_template_arch(std::uint32_t cpu_mode);

// os_name, hostname, cpu_model, cpu_count, cpu_speed, ram_mb (MiB, unchanged), then the device
// lists in the order disks, cdroms, ifaces, pcis, each as count then devices by index; every
// device is released right after its own conversion. `guest_oses` stays empty: the store fills
// it from the guest OS catalogue.
template <>
struct ToProtocol<hvx::sdk::ServerConfig> {
    using Message = proto::Server;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::ServerConfig& config);
};

// uuid without its braces, hostname.
template <>
struct ToProtocol<hvx::sdk::ServerInfo> {
    using Message = proto::Host;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::ServerInfo& info);
};

// id, name, size (the SDK's value, no unit change).
template <>
struct ToProtocol<hvx::sdk::ServerHardDisk> {
    using Message = proto::ServerDisk;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::ServerHardDisk& disk);
};

// id, name.
template <>
struct ToProtocol<hvx::sdk::ServerOpticalDisk> {
    using Message = proto::ServerCdrom;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::ServerOpticalDisk& disk);
};

// id, name, vlan_tag, mac, ips (the address list read whole and released).
template <>
struct ToProtocol<hvx::sdk::ServerNetAdapter> {
    using Message = proto::ServerIface;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::ServerNetAdapter& adapter);
};

// id, name, state (named), kind (named), connected (non-zero is true).
template <>
struct ToProtocol<hvx::sdk::ServerPciDevice> {
    using Message = proto::ServerPci;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::ServerPciDevice& device);
};

// name, os_type (the OS type code named by the SDK), os_distro (the version code named by the
// SDK), arch, description, is_cached. The template's type is not looked at.
template <>
struct ToProtocol<hvx::sdk::CtTemplate> {
    using Message = proto::CtTemplate;
    static korb::Expected<Message, Error> to_proto(const hvx::sdk::CtTemplate& ct);
};

}  // namespace korb_agent::compute
