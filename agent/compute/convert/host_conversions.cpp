/*
 * Turns SDK objects that describe the host, its devices and its container templates into protocol
 * messages. Each conversion reads its getters first and stops at the first failure, which becomes
 * the conversion error, so a caller gets a whole message or none. The server conversion also walks
 * four device lists through one helper, which calls the conversion for each device's type. Numeric
 * states, kinds and modes become texts or enum values through lookups that give an unknown value
 * for numbers they don't cover.
 */
#include "agent/compute/convert/host_conversions.hpp"

#include <array>
#include <utility>

#include <korb/try.hpp>

#include "agent/compute/convert/conversion_support.hpp"
#include "agent/hvx/sdk/oses_matrix.hpp"

namespace korb_agent::compute {

namespace sdk = hvx::sdk;

namespace {

// Indexed directly by the SDK's state number, so the order is the mapping: 0 gives
// CONNECTED_TO_HOST and 3 gives CONNECTING_TO_VM.
constexpr std::array<std::string_view, 4> kPciStates = {"CONNECTED_TO_HOST", "CONNECTED_TO_VM",
                                                        "RESERVED", "CONNECTING_TO_VM"};

// Indexed directly by the SDK's type number. The UNKNOWN entries at 7 and 14 hold their places:
// without the one at 14, type 15 would read PRINTER instead of USB_DEVICE.
constexpr std::array<std::string_view, 24> kPciKinds = {
    "GENERIC_DEVICE",
    "CLUSTERED_DEVICE",
    "STORAGE_DEVICE",
    "FLOPPY_DISK",
    "MASSSTORAGE_DEVICE",
    "OPTICAL_DISK",
    "HARD_DISK",
    "UNKNOWN",
    "GENERIC_NETWORK_ADAPTER",
    "GENERIC_PORT",
    "SERIAL_PORT",
    "PARALLEL_PORT",
    "SOUND_DEVICE",
    "MIXER_DEVICE",
    "UNKNOWN",
    "USB_DEVICE",
    "PRINTER",
    "GENERIC_PCI_DEVICE",
    "GENERIC_SCSI_DEVICE",
    "VIRTUAL_SNAPSHOT_DEVICE",
    "PCI_VIDEO_ADAPTER",
    "VIRTUAL_SHARED_FOLDERS_DEVICE",
    "ATTACHED_BACKUP_DISK",
    "USB_HARD_DISK",
};

// One host device list: the count, then each device fetched by index, converted and released
// before the next is fetched. The first failing count, fetch or conversion ends the list.
template <class Count, class Fetch, class Msg>
korb::Expected<void, Error> read_host_devices(Count count_of, Fetch fetch,
                                              google::protobuf::RepeatedPtrField<Msg>& out) {
    // KORB_TRY returns from this function on failure, turning the SDK error into an `Error`. A
    // count of 0 leaves `out` empty and succeeds.
    KORB_TRY(count, count_of());
    for (std::uint32_t i = 0; i < *count; ++i) {
        KORB_TRY(device, fetch(i));
        // The device's type picks the conversion. The message is added to `out` only once it has
        // succeeded, so a failing device leaves no half-filled entry behind.
        auto message = to_proto(*device);
        if (!message) {
            return korb::unexpected(std::move(message).error());
        }
        *out.Add() = std::move(*message);
    }
    return {};
}

}  // namespace

// The bounds check keeps a state number that the table lacks from reading past its end: 4 and
// above give UNKNOWN.
std::string_view pci_state_text(std::uint32_t state) {
    return state < kPciStates.size() ? kPciStates[state] : std::string_view("UNKNOWN");
}

// Types 24 and above give UNKNOWN, the same text as 7 and 14, so the number can't be told from the
// text.
std::string_view pci_kind_text(std::uint32_t type) {
    return type < kPciKinds.size() ? kPciKinds[type] : std::string_view("UNKNOWN");
}

// A mode other than 0 or 1 isn't an error: the template is still converted, with its architecture
// as UNKNOWN.
proto::CtTemplate::Arch ct_template_arch(std::uint32_t cpu_mode) {
    switch (cpu_mode) {
        case 0:
            return proto::CtTemplate::ARCH_32;
        case 1:
            return proto::CtTemplate::ARCH_64;
        default:
            return proto::CtTemplate::UNKNOWN;
    }
}

korb::Expected<proto::Server, Error> ToProtocol<sdk::ServerConfig>::to_proto(
    const sdk::ServerConfig& config) {
    // The plain values are read before any device list, so a failure here ends the conversion
    // before a device is fetched. When several getters would fail, the order of these lines
    // decides which error is reported.
    KORB_TRY(os_name, config.get_os_name());
    KORB_TRY(hostname, config.get_hostname());
    KORB_TRY(cpu_model, config.get_cpu_model());
    KORB_TRY(cpu_count, config.get_cpu_count());
    KORB_TRY(cpu_speed, config.get_cpu_speed());
    KORB_TRY(ram_mb, config.get_ram_size());

    proto::Server server;
    // The helper appends straight into the message's own field. If it fails partway, the devices
    // added so far go with `server`, which is dropped on return.
    if (auto r = read_host_devices([&] { return config.get_hard_disks_count(); },
                                   [&](std::uint32_t i) { return config.get_hard_disk(i); },
                                   *server.mutable_disks());
        !r) {
        return korb::unexpected(std::move(r).error());
    }
    if (auto r = read_host_devices([&] { return config.get_optical_disks_count(); },
                                   [&](std::uint32_t i) { return config.get_optical_disk(i); },
                                   *server.mutable_cdroms());
        !r) {
        return korb::unexpected(std::move(r).error());
    }
    if (auto r = read_host_devices([&] { return config.get_net_adapters_count(); },
                                   [&](std::uint32_t i) { return config.get_net_adapter(i); },
                                   *server.mutable_ifaces());
        !r) {
        return korb::unexpected(std::move(r).error());
    }
    if (auto r = read_host_devices([&] { return config.get_pci_devices_count(); },
                                   [&](std::uint32_t i) { return config.get_pci_device(i); },
                                   *server.mutable_pcis());
        !r) {
        return korb::unexpected(std::move(r).error());
    }

    // Moving the texts out is fine here because nothing below can fail or reads them again.
    server.set_os_name(std::move(*os_name));
    server.set_hostname(std::move(*hostname));
    server.set_cpu_model(std::move(*cpu_model));
    server.set_cpu_count(*cpu_count);
    server.set_cpu_speed(*cpu_speed);
    server.set_ram_mb(*ram_mb);
    return server;
}

korb::Expected<proto::Host, Error> ToProtocol<sdk::ServerInfo>::to_proto(
    const sdk::ServerInfo& info) {
    KORB_TRY(uuid, info.get_uuid());
    KORB_TRY(hostname, info.get_hostname());
    proto::Host host;
    // The SDK's uuid may come wrapped in braces; the message carries it bare, so "{1b2c}" becomes
    // "1b2c".
    host.set_uuid(strip_uuid_braces(*uuid));
    host.set_hostname(std::move(*hostname));
    return host;
}

korb::Expected<proto::ServerDisk, Error> ToProtocol<sdk::ServerHardDisk>::to_proto(
    const sdk::ServerHardDisk& disk) {
    KORB_TRY(id, disk.get_dev_id());
    KORB_TRY(name, disk.get_dev_name());
    KORB_TRY(size, disk.get_dev_size());
    proto::ServerDisk message;
    message.set_id(std::move(*id));
    message.set_name(std::move(*name));
    message.set_size(*size);
    return message;
}

korb::Expected<proto::ServerCdrom, Error> ToProtocol<sdk::ServerOpticalDisk>::to_proto(
    const sdk::ServerOpticalDisk& disk) {
    KORB_TRY(id, disk.get_dev_id());
    KORB_TRY(name, disk.get_dev_name());
    proto::ServerCdrom message;
    message.set_id(std::move(*id));
    message.set_name(std::move(*name));
    return message;
}

korb::Expected<proto::ServerIface, Error> ToProtocol<sdk::ServerNetAdapter>::to_proto(
    const sdk::ServerNetAdapter& adapter) {
    KORB_TRY(id, adapter.get_dev_id());
    KORB_TRY(name, adapter.get_dev_name());
    KORB_TRY(vlan_tag, adapter.get_vlan_tag());
    KORB_TRY(mac, adapter.get_mac());
    proto::ServerIface message;
    // The getter's result is passed on unchecked, since `read_strings_list` handles a failed list
    // itself. Addresses read before a failure are dropped with `message`.
    if (auto r = read_strings_list(adapter.get_net_addresses(), *message.mutable_ips()); !r) {
        return korb::unexpected(std::move(r).error());
    }
    message.set_id(std::move(*id));
    message.set_name(std::move(*name));
    // Brace initialisation accepts only a conversion that can't narrow, so a wider or signed tag
    // type would fail to compile rather than lose bits.
    message.set_vlan_tag(std::uint32_t{*vlan_tag});
    message.set_mac(std::move(*mac));
    return message;
}

korb::Expected<proto::ServerPci, Error> ToProtocol<sdk::ServerPciDevice>::to_proto(
    const sdk::ServerPciDevice& device) {
    KORB_TRY(id, device.get_dev_id());
    KORB_TRY(name, device.get_dev_name());
    KORB_TRY(state, device.get_dev_state());
    KORB_TRY(type, device.get_dev_type());
    KORB_TRY(connected, device.get_dev_connected());
    proto::ServerPci message;
    message.set_id(std::move(*id));
    message.set_name(std::move(*name));
    message.set_state(std::string(pci_state_text(*state)));
    message.set_kind(std::string(pci_kind_text(*type)));
    // The SDK reports a number here; any non-zero value counts as connected.
    message.set_connected(*connected != 0);
    return message;
}

korb::Expected<proto::CtTemplate, Error> ToProtocol<sdk::CtTemplate>::to_proto(
    const sdk::CtTemplate& ct) {
    KORB_TRY(name, ct.get_name());
    KORB_TRY(os_type, ct.get_os_type());
    // The type and version numbers go through the same name lookup: the first result fills
    // `os_type`, the second `os_distro`. A failed lookup ends the conversion just as a failed
    // getter does.
    KORB_TRY(os_type_name, sdk::get_os_distro_name(*os_type));
    KORB_TRY(os_version, ct.get_os_version());
    KORB_TRY(os_distro_name, sdk::get_os_distro_name(*os_version));
    KORB_TRY(cpu_mode, ct.get_cpu_mode());
    KORB_TRY(description, ct.get_description());
    KORB_TRY(cached, ct.is_cached());
    proto::CtTemplate message;
    message.set_name(std::move(*name));
    message.set_os_type(std::move(*os_type_name));
    message.set_os_distro(std::move(*os_distro_name));
    message.set_arch(ct_template_arch(*cpu_mode));
    message.set_description(std::move(*description));
    message.set_is_cached(*cached != 0);
    return message;
}

}  // namespace korb_agent::compute
