// The service-side records of one VM device to add: a hard disk (`VeDiskConfig`), a network
// adapter (`VeIfaceConfig`) and a CD-ROM drive (`VeCdromConfig`).
//
// The request handlers fill them from the protocol messages; the appliers copy them onto a
// device that an open configuration edit has just added. Every optional member is written only
// when present; an absent list and a present empty list are different values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korb_agent::hvx::service {

// The bus of a requested disk. The numbers are this layer's own: neither the protocol's bus
// numbers nor the SDK's interface-type codes (see `sdk_interface_type`).
enum class DiskBus : std::uint8_t {
    IDE = 0,
    SATA = 1,
    SCSI = 2,
    VIRTIO = 3,
    HOST_BLK = 4,
    USB = 5,
};

// The SDK's interface-type code of a bus: IDE 0, SATA 2, SCSI 1, VIRTIO 3, HOST_BLK 5, USB 4.
constexpr std::uint32_t sdk_interface_type(DiskBus bus) noexcept {
    switch (bus) {
        case DiskBus::IDE:
            return 0;
        case DiskBus::SATA:
            return 2;
        case DiskBus::SCSI:
            return 1;
        case DiskBus::VIRTIO:
            return 3;
        case DiskBus::HOST_BLK:
            return 5;
        case DiskBus::USB:
            return 4;
    }
    return 3;
}

// One hard disk. A device-backed disk has `path` and no `size_mb`; an image-backed disk has
// `size_mb` and no `path`.
struct VeDiskConfig {
    std::optional<std::string> path;     // host block device: image path, system and friendly name
    std::optional<std::uint32_t> index;  // the device's index inside the VM
    std::optional<std::uint32_t> size_mb;  // image size in MiB; absent: emulated type 0 instead
    std::optional<DiskBus> bus;            // absent: the SDK's default interface type stays

    friend bool operator==(const VeDiskConfig&, const VeDiskConfig&) = default;
};

// One network adapter. `emulated_type` is the mode text ("ROUTED", "BRIDGED") that the SDK's
// emulation code is made of.
struct VeIfaceConfig {
    std::string emulated_type;
    std::optional<std::string> network;  // the virtual network joined (BRIDGED)
    std::optional<std::string> mac;
    std::optional<std::vector<std::string>> ips;
    std::optional<std::string> gateway;
    std::optional<std::vector<std::string>> nameservers;
    std::optional<std::vector<std::string>> searchdomains;
    std::optional<std::uint32_t> index;
    std::optional<bool> dhcp_v4;
    std::optional<bool> dhcp_v6;
    std::optional<bool> mac_filter;
    std::optional<bool> ip_filter;
    std::optional<bool> promiscuous;  // true: promiscuous mode allowed (the SDK flag prevents it)

    friend bool operator==(const VeIfaceConfig&, const VeIfaceConfig&) = default;
};

// One CD-ROM drive. Only the number of entries is used: each gives a default drive, and the
// path is carried without being written.
struct VeCdromConfig {
    std::optional<std::string> path;

    friend bool operator==(const VeCdromConfig&, const VeCdromConfig&) = default;
};

}  // namespace korb_agent::hvx::service
