// The protocol forms of a virtual machine: `Ve` from its configuration, with its hard disks,
// optical drives and network adapters as `VeDisk`, `VeCdrom` and `VeIface`; and the `VeState`
// of an SDK run state.
//
// A VM's conversion reads its getters in a fixed order; the first failure ends it, except for
// three fields that fall back to a default (`os_distro` and `os_type` to "", `vnc_ws_port` to
// 0). Its device lists are read by position, each device type-tested and converted in turn and
// released right after. Sizes in MiB become bytes; values outside the enum tables give
// UNKNOWN. The one line a VM conversion writes itself is the WARN of a failed device fetch.
#pragma once

#include <cstdint>

#include <korb/expected.hpp>

#include "agent/compute/convert/error.hpp"
#include "agent/compute/convert/to_protocol.hpp"
#include "agent/hvx/enums.hpp"
#include "agent/hvx/sdk/vm_cdrom.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/sdk/vm_hard_disk.hpp"
#include "agent/hvx/sdk/vm_net_adapter.hpp"
#include "common/proto/messages.hpp"

namespace korb_agent::compute {

namespace proto = korb_common::proto;

// The protocol state of an SDK run state: 0x30000001 to 0x30000013 map onto STOPPED to MOUNTED
// in order; every other value, 0x30000000 included, is UNKNOWN.
proto::VeState ve_state_from(hvx::enums::_VIRTUAL_MACHINE_STATE state) noexcept;

// The tables of the VM conversion, from the SDK's codes.
proto::Ve_Kind ve_kind_from(std::uint32_t vm_type) noexcept;
proto::VeAutostart_Kind autostart_from(hvx::enums::_HVX_VM_AUTOSTART_OPTION option) noexcept;
proto::VeCpuLimit_Kind cpu_limit_kind_from(std::uint32_t kind) noexcept;
proto::VeMemGuarantee_Kind mem_guarantee_kind_from(std::uint32_t kind) noexcept;
proto::Bus_Kind bus_from(std::uint32_t interface_type) noexcept;
proto::VeIface_Mode iface_mode_from(hvx::enums::_HVX_NET_ADAPTER_EMULATED_TYPE type) noexcept;

// A size in MiB as bytes, without overflow for any 32-bit value.
constexpr std::uint64_t mib_to_bytes(std::uint32_t mib) noexcept {
    return static_cast<std::uint64_t>(mib) << 20;
}

template <>
struct ToProtocol<hvx::sdk::VmConfig> {
    using Message = proto::Ve;
    static korb::Expected<proto::Ve, Error> to_proto(const hvx::sdk::VmConfig& vm);
};

template <>
struct ToProtocol<hvx::sdk::VmHardDisk> {
    using Message = proto::VeDisk;
    static korb::Expected<proto::VeDisk, Error> to_proto(const hvx::sdk::VmHardDisk& disk);
};

template <>
struct ToProtocol<hvx::sdk::VmCdrom> {
    using Message = proto::VeCdrom;
    static korb::Expected<proto::VeCdrom, Error> to_proto(const hvx::sdk::VmCdrom& cdrom);
};

template <>
struct ToProtocol<hvx::sdk::VmNetAdapter> {
    using Message = proto::VeIface;
    static korb::Expected<proto::VeIface, Error> to_proto(const hvx::sdk::VmNetAdapter& adapter);
};

}  // namespace korb_agent::compute
