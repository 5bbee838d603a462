/*
 * Builds the protocol messages for a virtual machine and its devices from SDK objects. The
 * machine's conversion fills its message getter by getter and passes each device list to
 * `read_devices`, which calls the matching device conversion further down. Numeric SDK codes go
 * through small mapping functions that answer UNKNOWN for a code they do not list, so an
 * unexpected code does not fail a conversion. A failed getter, in contrast, returns from the
 * function at once and the half-filled message is dropped, except for three optional fields at the
 * end of the machine's conversion.
 */
#include "agent/compute/convert/ve_conversion.hpp"

#include <string>
#include <utility>

#include <korb/try.hpp>

#include "agent/compute/convert/conversion_support.hpp"

namespace korb_agent::compute {

namespace sdk = hvx::sdk;

namespace {

constexpr std::uint32_t kAllBits = 0xFFFFFFFFu;

// A limit of all bits set means "none".
constexpr std::uint32_t limit_value(std::uint32_t value) noexcept {
    // 0xFFFFFFFF becomes 0 while 500 stays 500. A limit that the SDK itself reports as 0 gives the
    // same result, so the message cannot tell the two apart.
    return value == kAllBits ? 0 : value;
}

// The devices of kind K, in the SDK's position order, each converted into `out`. A failed count
// or fetch ends the list with that error (a fetch logs its own WARN line), a device of another
// handle type with `InvalidHandle`, a failed device conversion with its own error. Every device
// is released before the next one is fetched.
template <sdk::VmDeviceKind K, class Field>
korb::Expected<void, Error> read_devices(const sdk::VmConfig& vm, Field& out) {
    // The count is read once and bounds the loop: with 3 devices the positions are 0, 1 and 2. A
    // count of 0 leaves `out` empty and succeeds.
    KORB_TRY(count, vm.get_devs_count<K>());
    for (std::uint32_t position = 0; position < *count; ++position) {
        // `device` lives for one pass of the loop, so its handle goes at the end of the pass, and
        // also when a failed conversion returns early.
        KORB_TRY(device, vm.get_dev_at_position<K>(position));
        // The conversion is picked at compile time from K through `ToProtocol`, so a new device
        // kind needs a specialisation before it can be listed here.
        auto message = compute::to_proto(*device);
        if (!message) {
            // An element is added only after its conversion succeeded, so `out` holds no blank
            // entry. Devices converted earlier stay in it; the caller discards them by returning
            // the error.
            return korb::unexpected(std::move(message).error());
        }
        *out.Add() = std::move(*message);
    }
    return {};
}

}  // namespace

// Subtracts the base 0x30000000 and casts the rest, so 0x30000001 gives 1 and 0x30000013 gives 19.
// This relies on `VeState` numbering its values 1 to 19 in the SDK's order; renumbering the enum
// would shift states without a compile error. The range check keeps the cast from producing a
// number outside that span.
proto::VeState ve_state_from(hvx::enums::_VIRTUAL_MACHINE_STATE state) noexcept {
    if (state.value >= 0x30000001u && state.value <= 0x30000013u) {
        return static_cast<proto::VeState>(state.value - 0x30000000u);
    }
    return proto::VeState::UNKNOWN;
}

proto::Ve_Kind ve_kind_from(std::uint32_t vm_type) noexcept {
    switch (vm_type) {
        case 0:
            return proto::Ve_Kind_VM;
        case 1:
            return proto::Ve_Kind_CT;
        default:
            return proto::Ve_Kind_UNKNOWN;
    }
}

// Codes 1, 3 and 4 all collapse into ENABLED, so the SDK's exact option cannot be recovered from
// the message. Only code 2 gives AUTO.
proto::VeAutostart_Kind autostart_from(hvx::enums::_HVX_VM_AUTOSTART_OPTION option) noexcept {
    switch (option.value) {
        case 0:
            return proto::VeAutostart_Kind_DISABLED;
        case 1:
        case 3:
        case 4:
            return proto::VeAutostart_Kind_ENABLED;
        case 2:
            return proto::VeAutostart_Kind_AUTO;
        default:
            return proto::VeAutostart_Kind_UNKNOWN;
    }
}

// Codes 0 and 1 have no entry and give UNKNOWN like any other unlisted code. The caller copies the
// limit's value regardless, so a reader has to look at the kind before using the number.
proto::VeCpuLimit_Kind cpu_limit_kind_from(std::uint32_t kind) noexcept {
    switch (kind) {
        case 2:
            return proto::VeCpuLimit_Kind_MHZ;
        case 3:
            return proto::VeCpuLimit_Kind_PERCENT;
        default:
            return proto::VeCpuLimit_Kind_UNKNOWN;
    }
}

// Here 0 is a real choice, AUTO, and not a missing value; UNKNOWN starts at code 2.
proto::VeMemGuarantee_Kind mem_guarantee_kind_from(std::uint32_t kind) noexcept {
    switch (kind) {
        case 0:
            return proto::VeMemGuarantee_Kind_AUTO;
        case 1:
            return proto::VeMemGuarantee_Kind_PERCENT;
        default:
            return proto::VeMemGuarantee_Kind_UNKNOWN;
    }
}

proto::Bus_Kind bus_from(std::uint32_t interface_type) noexcept {
    switch (interface_type) {
        case 0:
            return proto::Bus_Kind_IDE;
        case 1:
            return proto::Bus_Kind_SCSI;
        case 2:
            return proto::Bus_Kind_SATA;
        case 3:
            return proto::Bus_Kind_VIRTIO;
        case 4:
            return proto::Bus_Kind_USB;
        case 5:
            return proto::Bus_Kind_HOST_BLK;
        default:
            return proto::Bus_Kind_UNKNOWN;
    }
}

// Code 3 has no entry between BRIDGED (2) and DEVICE (4), so it gives UNKNOWN. These codes differ
// from the network types in `vn_kind`, where 0 is BRIDGED, so the two tables cannot be shared.
proto::VeIface_Mode iface_mode_from(hvx::enums::_HVX_NET_ADAPTER_EMULATED_TYPE type) noexcept {
    switch (type.value) {
        case 0:
            return proto::VeIface_Mode_HOST_ONLY;
        case 1:
            return proto::VeIface_Mode_SHARED;
        case 2:
            return proto::VeIface_Mode_BRIDGED;
        case 4:
            return proto::VeIface_Mode_DEVICE;
        case 5:
            return proto::VeIface_Mode_ROUTED;
        case 6:
            return proto::VeIface_Mode_BRIDGE;
        default:
            return proto::VeIface_Mode_UNKNOWN;
    }
}

// The order of the getters decides which error is reported when several would fail, so moving a
// block changes what callers see. Strings are moved out of their results, which are not read again
// afterwards.
korb::Expected<proto::Ve, Error> ToProtocol<sdk::VmConfig>::to_proto(const sdk::VmConfig& vm) {
    proto::Ve ve;
    {
        // The information object goes right after its state was read, also when that failed.
        KORB_TRY(info, vm.get_info());
        KORB_TRY(state, info->get_state());
        ve.set_state(ve_state_from(*state));
    }
    KORB_TRY(io_limit, vm.get_io_limit());
    // Both I/O limits pass through `limit_value`; the first getter returns a structure of which
    // only the value is used, the second a plain number.
    ve.set_io_limit(limit_value(io_limit->value));
    KORB_TRY(iops_limit, vm.get_iops_limit());
    ve.set_iops_limit(limit_value(*iops_limit));
    KORB_TRY(uuid, vm.get_uuid());
    ve.set_uuid(strip_uuid_braces(*uuid));
    KORB_TRY(name, vm.get_name());
    ve.set_name(std::move(*name));
    KORB_TRY(vm_type, vm.get_vm_type());
    ve.set_kind(ve_kind_from(*vm_type));
    KORB_TRY(vcpus, vm.get_cpu_count());
    ve.set_vcpus(*vcpus);
    KORB_TRY(ram, vm.get_ram_size());
    // The SDK gives MiB in 32 bits and the message wants bytes: 4096 becomes 4294967296, which
    // already needs the 64-bit result of `mib_to_bytes`.
    ve.set_memory(mib_to_bytes(*ram));
    // The three device lists fill the message's own repeated fields in place. An error from any of
    // them ends the whole conversion, so a machine is not reported with part of its devices.
    if (auto disks = read_devices<sdk::VmHardDisk>(vm, *ve.mutable_disks()); !disks) {
        return korb::unexpected(std::move(disks).error());
    }
    if (auto cdroms = read_devices<sdk::VmCdrom>(vm, *ve.mutable_cdroms()); !cdroms) {
        return korb::unexpected(std::move(cdroms).error());
    }
    if (auto ifaces = read_devices<sdk::VmNetAdapter>(vm, *ve.mutable_ifaces()); !ifaces) {
        return korb::unexpected(std::move(ifaces).error());
    }
    KORB_TRY(is_template, vm.is_template());
    ve.set_is_template(*is_template != 0);
    KORB_TRY(cpu_limit, vm.get_cpu_limit());
    // Kind and value are set as a pair from one getter result, so they describe the same reading.
    ve.mutable_cpu_limit()->set_kind(cpu_limit_kind_from(cpu_limit->kind));
    ve.mutable_cpu_limit()->set_value(cpu_limit->value);
    KORB_TRY(cpu_hotplug, vm.get_cpu_hotplug());
    ve.set_cpu_hotplug(*cpu_hotplug != 0);
    KORB_TRY(mem_hotplug, vm.get_mem_hotplug());
    ve.set_mem_hotplug(*mem_hotplug != 0);
    KORB_TRY(hostname, vm.get_hostname());
    ve.set_hostname(std::move(*hostname));
    KORB_TRY(autostart, vm.get_auto_start());
    ve.set_autostart(autostart_from(*autostart));
    KORB_TRY(mem_guarantee, vm.get_mem_guarantee());
    ve.mutable_mem_guarantee()->set_kind(mem_guarantee_kind_from(mem_guarantee->kind));
    ve.mutable_mem_guarantee()->set_value(mem_guarantee->value);
    KORB_TRY(description, vm.get_description());
    ve.set_description(std::move(*description));
    KORB_TRY(efi, vm.get_efi_enabled());
    ve.set_efi_boot(*efi != 0);
    // The three fields that a failing getter leaves at their default.
    if (auto distro = vm.get_os_version_name()) {
        ve.set_os_distro(std::move(*distro));
    }
    if (auto os_type = vm.get_os_type_name()) {
        ve.set_os_type(std::move(*os_type));
    }
    // A port read successfully as 0 looks the same in the message as a failed read.
    if (auto port = vm.get_vnc_ws_port()) {
        ve.set_vnc_ws_port(*port);
    }
    return ve;
}

korb::Expected<proto::VeDisk, Error> ToProtocol<sdk::VmHardDisk>::to_proto(
    const sdk::VmHardDisk& disk) {
    proto::VeDisk message;
    KORB_TRY(index, disk.get_index());
    message.set_index(*index);
    KORB_TRY(serial, disk.get_serial());
    message.set_serial(std::move(*serial));
    KORB_TRY(path, disk.get_image_path());
    message.set_path(std::move(*path));
    KORB_TRY(size, disk.get_size());
    message.set_size(mib_to_bytes(*size));
    KORB_TRY(connected, disk.is_connected());
    message.set_connected(*connected != 0);
    KORB_TRY(enabled, disk.is_enabled());
    message.set_enabled(*enabled != 0);
    KORB_TRY(passthrough, disk.is_passthrough());
    message.set_passthrough(*passthrough != 0);
    KORB_TRY(bus, disk.get_interface_type());
    message.set_bus(bus_from(*bus));
    // This is the disk's place on its bus as the SDK reports it, separate from `index` and from
    // the list position that `read_devices` counts.
    KORB_TRY(position, disk.get_stack_index());
    message.set_position(*position);
    return message;
}

korb::Expected<proto::VeCdrom, Error> ToProtocol<sdk::VmCdrom>::to_proto(
    const sdk::VmCdrom& cdrom) {
    proto::VeCdrom message;
    KORB_TRY(index, cdrom.get_index());
    message.set_index(*index);
    KORB_TRY(path, cdrom.get_image_path());
    message.set_path(std::move(*path));
    KORB_TRY(connected, cdrom.is_connected());
    message.set_connected(*connected != 0);
    KORB_TRY(enabled, cdrom.is_enabled());
    message.set_enabled(*enabled != 0);
    KORB_TRY(passthrough, cdrom.is_passthrough());
    message.set_passthrough(*passthrough != 0);
    return message;
}

korb::Expected<proto::VeIface, Error> ToProtocol<sdk::VmNetAdapter>::to_proto(
    const sdk::VmNetAdapter& adapter) {
    proto::VeIface message;
    KORB_TRY(index, adapter.get_index());
    message.set_index(*index);
    KORB_TRY(iface, adapter.get_adapter_name());
    message.set_iface(std::move(*iface));
    KORB_TRY(network, adapter.get_network());
    message.set_network(std::move(*network));
    KORB_TRY(mac, adapter.get_mac());
    message.set_mac(std::move(*mac));
    // The getter's result goes straight into `read_strings_list`, so the single check below covers
    // both a failed getter and a failed read of the list. The name servers and search domains
    // follow the same pattern.
    if (auto ips = read_strings_list(adapter.get_net_addresses(), *message.mutable_ips()); !ips) {
        return korb::unexpected(std::move(ips).error());
    }
    if (auto servers = read_strings_list(adapter.get_nameservers(), *message.mutable_nameservers());
        !servers) {
        return korb::unexpected(std::move(servers).error());
    }
    if (auto domains =
            read_strings_list(adapter.get_searchdomains(), *message.mutable_searchdomains());
        !domains) {
        return korb::unexpected(std::move(domains).error());
    }
    KORB_TRY(gateway, adapter.get_gateway());
    message.set_gateway(std::move(*gateway));
    KORB_TRY(dhcp_v4, adapter.is_dhcp_ipv4_enabled());
    message.set_dhcp_v4(*dhcp_v4 != 0);
    KORB_TRY(dhcp_v6, adapter.is_dhcp_ipv6_enabled());
    message.set_dhcp_v6(*dhcp_v6 != 0);
    KORB_TRY(mac_filter, adapter.is_mac_filter_enabled());
    message.set_mac_filter(*mac_filter != 0);
    KORB_TRY(ip_filter, adapter.is_ip_filter_enabled());
    message.set_ip_filter(*ip_filter != 0);
    // The SDK's flag prevents promiscuous mode; the message says whether it is allowed.
    KORB_TRY(prevent_promiscuous, adapter.is_promiscuous_filter_enabled());
    // The test is the reverse of the neighbouring flags: an SDK value of 0 gives true, 1 gives
    // false.
    message.set_promiscuous(*prevent_promiscuous == 0);
    KORB_TRY(mode, adapter.get_emulation_type());
    message.set_mode(iface_mode_from(*mode));
    KORB_TRY(connected, adapter.is_connected());
    message.set_connected(*connected != 0);
    KORB_TRY(enabled, adapter.is_enabled());
    message.set_enabled(*enabled != 0);
    return message;
}

}  // namespace korb_agent::compute
