// The service-side records of a VM to create (`CreateVmRequest`) and of the changes to an
// existing VM (`ChangeVmRequest`).
//
// Every member is optional: an absent member is not requested and the property keeps the value
// the SDK gave it. The request handlers build the records; the appliers write them onto a VM
// configuration that the calling flow has created or opened for editing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/hvx/service/device_config.hpp"

namespace korb_agent::hvx::service {

// The SDK's I/O limit type that the agent writes an `io_limit` as.
inline constexpr std::uint32_t kIoLimitType = 1;

// A CPU limit; `kind` 0: `value` in MHz, 1: a percentage. The SDK's limit type is `kind` + 2.
struct CpuLimit {
    std::uint32_t value = 0;
    std::uint8_t kind = 0;

    static constexpr std::uint8_t kMhz = 0;
    static constexpr std::uint8_t kPercent = 1;

    friend bool operator==(const CpuLimit&, const CpuLimit&) = default;
};

// A memory guarantee; `kind` 0: automatic, 1: `value` is a percentage (the SDK's type as is).
struct MemGuarantee {
    std::uint32_t value = 0;
    std::uint8_t kind = 0;

    static constexpr std::uint8_t kAuto = 0;
    static constexpr std::uint8_t kPercent = 1;

    friend bool operator==(const MemGuarantee&, const MemGuarantee&) = default;
};

// Autostart codes: 0 off, 1 on, 2 auto. Autostop codes: 0 stop, 1 suspend. Both are written to
// the SDK with the same number.
inline constexpr std::uint8_t kAutostartOff = 0;
inline constexpr std::uint8_t kAutostartOn = 1;
inline constexpr std::uint8_t kAutostartAuto = 2;
inline constexpr std::uint8_t kAutostopStop = 0;
inline constexpr std::uint8_t kAutostopSuspend = 1;

// One VM to create. Its name, kind text and SDK identifier travel beside it.
struct CreateVmRequest {
    std::optional<std::string> template_;    // "{" template uuid "}": clone instead of create
    std::optional<std::string> os_template;  // written for containers ("CT") only
    std::optional<std::vector<VeDiskConfig>> disks;
    std::optional<std::vector<VeCdromConfig>> cdroms;
    std::optional<std::vector<VeIfaceConfig>> ifaces;
    std::optional<std::string> description;
    std::optional<std::string> hostname;
    std::optional<std::string> os_distro;  // a name of the server's guest OS catalogue
    std::optional<std::uint32_t> cpu_count;
    std::optional<std::uint32_t> memory_mb;
    std::optional<CpuLimit> cpu_limit;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_priority;
    std::optional<std::uint32_t> io_limit;
    std::optional<bool> efi_boot;
    std::optional<MemGuarantee> mem_guarantee;
    std::optional<std::uint32_t> iops_limit;
    std::optional<std::uint32_t> video_ram_size;
    std::optional<std::uint8_t> autostart;
    std::optional<std::uint8_t> autostop;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
    std::optional<bool> template_sign;
    std::optional<bool> sound;  // add a sound device when true
    std::optional<bool> usb;    // add a USB controller when true

    friend bool operator==(const CreateVmRequest&, const CreateVmRequest&) = default;
};

// The requested changes of one VM, in the order in which the applier writes them (the texts
// first).
struct ChangeVmRequest {
    std::optional<std::string> name;
    std::optional<std::string> hostname;
    std::optional<std::string> description;
    std::optional<std::string> os_distro;  // a name of the server's guest OS catalogue
    std::optional<std::uint32_t> cpu_count;
    std::optional<std::uint32_t> memory_mb;
    std::optional<CpuLimit> cpu_limit;
    std::optional<bool> cpu_hotplug;
    std::optional<bool> mem_hotplug;
    std::optional<std::uint32_t> io_limit;
    std::optional<bool> efi_boot;
    std::optional<std::uint8_t> autostart;
    std::optional<std::uint32_t> io_priority;
    std::optional<bool> template_sign;
    std::optional<std::uint8_t> autostop;
    std::optional<bool> nested_virt;
    std::optional<bool> boot_device_menu;
    std::optional<MemGuarantee> mem_guarantee;
    std::optional<std::uint32_t> iops_limit;

    friend bool operator==(const ChangeVmRequest&, const ChangeVmRequest&) = default;
};

}  // namespace korb_agent::hvx::service
