/*
 * Fills the configuration of a VM being created and then adds its devices. The identifier, name
 * and type are set first, the members present in the request follow, and VNC mode and the devices
 * close the run. A failing setter, disk or network adapter ends it with that error, while a
 * CD-ROM, sound or USB device that cannot be added is only logged. Nothing is rolled back here, so
 * after an error the configuration may be partly filled.
 */
#include "agent/hvx/service/create_vm_applier.hpp"

#include <korb/try.hpp>

#include "agent/hvx/enums.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/service/device_appliers.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/os_distro.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::service {

namespace {

constexpr std::uint32_t kVmTypeVm = 0;
constexpr std::uint32_t kVmTypeContainer = 1;
constexpr std::uint32_t kVncModeAuto = 1;

// The match is exact and case-sensitive: "CT" gives 1, "VM" gives 0, and "ct" gives 0 with a
// warning. An unknown kind therefore does not fail the creation.
std::uint32_t vm_type_of(std::string_view kind) {
    if (kind == "CT") {
        return kVmTypeContainer;
    }
    if (kind != "VM") {
        KORB_WARN(kLogTarget, "Unknown VM kind '{}', defaulting to VM", log::escaped(kind));
    }
    return kVmTypeVm;
}

}  // namespace

korb::Expected<void, Error> apply_vm_configuration(const sdk::VmConfig& config,
                                                   const sdk::Server& server, std::string_view name,
                                                   std::string_view kind, std::string_view sdk_id,
                                                   const CreateVmRequest& request,
                                                   const sdk::ServerConfig& server_config) {
    const CreateVmRequest& r = request;
    KORB_TRY(config.set_uuid(sdk_id));
    KORB_TRY(config.set_name(name));
    KORB_TRY(config.set_vm_type(vm_type_of(kind)));
    // From here on, a member absent from the request makes no call, which leaves the new
    // configuration's own value in place.
    if (r.cpu_count) {
        KORB_TRY(config.set_cpu_count(*r.cpu_count));
    }
    if (r.memory_mb) {
        KORB_TRY(config.set_ram_size(*r.memory_mb));
    }
    if (r.cpu_limit) {
        // Kind 0 is passed as 2 and kind 1 as 3; `apply_property_changes` uses the same offset.
        KORB_TRY(config.set_cpu_limit(
            sdk::CpuLimitRecord{r.cpu_limit->value, std::uint32_t{r.cpu_limit->kind} + 2u}));
    }
    if (r.cpu_hotplug) {
        KORB_TRY(config.set_cpu_hotplug(*r.cpu_hotplug));
    }
    if (r.mem_hotplug) {
        KORB_TRY(config.set_mem_hotplug(*r.mem_hotplug));
    }
    if (r.io_priority) {
        KORB_TRY(config.set_io_priority(*r.io_priority));
    }
    if (r.io_limit) {
        KORB_TRY(config.set_io_limit(sdk::IoLimitRecord{*r.io_limit, kIoLimitType}));
    }
    if (r.hostname) {
        KORB_TRY(config.set_hostname(*r.hostname));
    }
    if (r.efi_boot) {
        KORB_TRY(config.set_efi_enabled(*r.efi_boot));
    }
    if (r.mem_guarantee) {
        // The guarantee's kind is passed without the offset that the CPU limit's kind gets.
        KORB_TRY(config.set_mem_guarantee(
            sdk::MemGuaranteeRecord{r.mem_guarantee->value, std::uint32_t{r.mem_guarantee->kind}}));
    }
    if (r.iops_limit) {
        KORB_TRY(config.set_iops_limit(*r.iops_limit));
    }
    if (r.video_ram_size) {
        KORB_TRY(config.set_video_ram_size(*r.video_ram_size));
    }
    if (r.description) {
        KORB_TRY(config.set_description(*r.description));
    }
    if (r.autostart) {
        KORB_TRY(config.set_auto_start(enums::_HVX_VM_AUTOSTART_OPTION{*r.autostart}));
    }
    if (r.autostop) {
        KORB_TRY(config.set_auto_stop(enums::_HVX_VM_AUTOSTOP_OPTION{*r.autostop}));
    }
    if (r.nested_virt) {
        KORB_TRY(config.set_nested_virt(*r.nested_virt));
    }
    if (r.boot_device_menu) {
        KORB_TRY(config.set_boot_device_selection(*r.boot_device_menu));
    }
    if (r.template_sign) {
        KORB_TRY(config.set_template_sign(*r.template_sign));
    }
    // The template is used for containers only; with other kinds it is skipped without a log line.
    // The test reads the `kind` text itself and agrees with `vm_type_of`, which gives the
    // container type for exactly "CT".
    if (r.os_template && kind == "CT") {
        KORB_TRY(config.set_os_template(*r.os_template));
    }
    if (r.os_distro) {
        // No version found means no setter call, and the creation goes on without an OS version
        // set here.
        if (const auto version = find_os_version(server, *r.os_distro)) {
            KORB_TRY(config.set_os_version(*version));
        }
    }
    // Set on each run that gets this far, whatever the request holds.
    KORB_TRY(config.set_vnc_mode(kVncModeAuto));
    KORB_DEBUG(kLogTarget, "VNC mode set to auto for VM");
    return configure_devices(config, server_config, request);
}

// Disks go first, then network adapters, CD-ROMs, sound and USB, so an error in the first two
// groups means the later devices are not tried. Devices already added are not removed here.
korb::Expected<void, Error> configure_devices(const sdk::VmConfig& config,
                                              const sdk::ServerConfig& server_config,
                                              const CreateVmRequest& request) {
    if (request.disks) {
        for (const VeDiskConfig& entry : *request.disks) {
            auto disk = config.add_disk_device(server_config);
            if (!disk) {
                KORB_WARN(kLogTarget, "Failed to create disk device: {}", disk.error().debug());
                return korb::unexpected(disk.error());
            }
            // The handle goes when `disk` does, right after its settings, on failure too.
            KORB_TRY(apply_disk_config(entry, *disk));
        }
    }
    if (request.ifaces) {
        for (const VeIfaceConfig& entry : *request.ifaces) {
            auto adapter = config.add_network_device(server_config);
            if (!adapter) {
                KORB_WARN(kLogTarget, "Failed to create network interface: {}",
                          adapter.error().debug());
                return korb::unexpected(adapter.error());
            }
            KORB_TRY(apply_new_vm_iface_config(entry, *adapter));
        }
    }
    if (request.cdroms) {
        // Only the number of entries matters: two entries make two add calls, and a failed one
        // does not stop the next.
        for (std::size_t i = 0; i < request.cdroms->size(); ++i) {
            if (auto cdrom = config.add_cdrom_device(server_config)) {
                KORB_INFO(kLogTarget, "✓ Created CD-ROM device");
            } else {
                KORB_WARN(kLogTarget, "Failed to create CD-ROM device: {}", cdrom.error().debug());
            }
        }
    }
    // An absent member counts as false, so the device is added only on an explicit true.
    if (request.sound.value_or(false)) {
        if (auto sound = config.add_sound_device(server_config)) {
            KORB_INFO(kLogTarget, "✓ Created sound device");
        } else {
            KORB_WARN(kLogTarget, "Failed to create sound device: {}", sound.error().debug());
        }
    }
    if (request.usb.value_or(false)) {
        if (auto usb = config.add_usb_device(server_config)) {
            KORB_INFO(kLogTarget, "✓ Created USB device");
        } else {
            KORB_WARN(kLogTarget, "Failed to create USB device: {}", usb.error().debug());
        }
    }
    return {};
}

}  // namespace korb_agent::hvx::service
