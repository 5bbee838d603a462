/*
 * Copies the members present in a change request onto a VM configuration, one setter after
 * another. An absent member makes no call, so the configuration keeps what it had. The first
 * setter that fails ends the run at once, and nothing here undoes the ones that ran before it. The
 * guest OS comes last and is the one member that needs the server, to turn a name into a version.
 * Committing is left to the caller.
 */
#include "agent/hvx/service/change_vm_applier.hpp"

#include <korb/try.hpp>

#include "agent/hvx/enums.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/os_distro.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::service {

korb::Expected<void, Error> apply_property_changes(std::string_view vm_id,
                                                   const ChangeVmRequest& request,
                                                   const sdk::VmConfig& config,
                                                   const sdk::Server& server) {
    const ChangeVmRequest& r = request;
    KORB_INFO(kLogTarget, "Applying property changes to VM {}", log::escaped(vm_id));
    // The test asks whether the member was sent, not what it holds: an empty text, a 0 or a false
    // is still passed on.
    if (r.name) {
        KORB_DEBUG(kLogTarget, "Setting VM name to: {}", log::escaped(*r.name));
        KORB_TRY(config.set_name(*r.name));
    }
    if (r.description) {
        KORB_DEBUG(kLogTarget, "Setting description to: {}", log::escaped(*r.description));
        KORB_TRY(config.set_description(*r.description));
    }
    if (r.cpu_count) {
        KORB_DEBUG(kLogTarget, "Setting VM vCPUs to: {}", *r.cpu_count);
        KORB_TRY(config.set_cpu_count(*r.cpu_count));
    }
    if (r.memory_mb) {
        KORB_DEBUG(kLogTarget, "Setting VM memory to: {} MB", *r.memory_mb);
        KORB_TRY(config.set_ram_size(*r.memory_mb));
    }
    if (r.cpu_limit) {
        // The SDK record's kind is the request's kind plus 2, so kind 0 goes out as 2 and kind 1
        // as 3. `apply_vm_configuration` does the same sum, so both must change together.
        KORB_TRY(config.set_cpu_limit(
            sdk::CpuLimitRecord{r.cpu_limit->value, std::uint32_t{r.cpu_limit->kind} + 2u}));
    }
    if (r.cpu_hotplug) {
        KORB_DEBUG(kLogTarget, "Setting CPU hotplug to: {}", *r.cpu_hotplug);
        KORB_TRY(config.set_cpu_hotplug(*r.cpu_hotplug));
    }
    if (r.mem_hotplug) {
        KORB_DEBUG(kLogTarget, "Setting memory hotplug to: {}", *r.mem_hotplug);
        KORB_TRY(config.set_mem_hotplug(*r.mem_hotplug));
    }
    if (r.io_limit) {
        KORB_DEBUG(kLogTarget, "Setting IO limit to: {}", *r.io_limit);
        KORB_TRY(config.set_io_limit(sdk::IoLimitRecord{*r.io_limit, kIoLimitType}));
    }
    if (r.iops_limit) {
        KORB_DEBUG(kLogTarget, "Setting IOPS limit to: {}", *r.iops_limit);
        KORB_TRY(config.set_iops_limit(*r.iops_limit));
    }
    if (r.hostname) {
        KORB_DEBUG(kLogTarget, "Setting hostname to: {}", log::escaped(*r.hostname));
        KORB_TRY(config.set_hostname(*r.hostname));
    }
    if (r.efi_boot) {
        KORB_DEBUG(kLogTarget, "Setting EFI boot to: {}", *r.efi_boot);
        KORB_TRY(config.set_efi_enabled(*r.efi_boot));
    }
    if (r.autostart) {
        // The request's number goes into the enum wrapper as it is; the wrapper gives the log line
        // its debug form and the setter its argument type.
        const enums::_HVX_VM_AUTOSTART_OPTION option{*r.autostart};
        KORB_DEBUG(kLogTarget, "Setting autostart to: {}", debug(option));
        KORB_TRY(config.set_auto_start(option));
    }
    if (r.io_priority) {
        KORB_DEBUG(kLogTarget, "Setting IO priority to: {}", *r.io_priority);
        KORB_TRY(config.set_io_priority(*r.io_priority));
    }
    if (r.template_sign) {
        KORB_DEBUG(kLogTarget, "Setting template to: {}", *r.template_sign);
        KORB_TRY(config.set_template_sign(*r.template_sign));
    }
    if (r.autostop) {
        const enums::_HVX_VM_AUTOSTOP_OPTION option{*r.autostop};
        KORB_DEBUG(kLogTarget, "Setting autostop to: {}", debug(option));
        KORB_TRY(config.set_auto_stop(option));
    }
    if (r.nested_virt) {
        KORB_DEBUG(kLogTarget, "Setting nested virtualization to: {}", *r.nested_virt);
        KORB_TRY(config.set_nested_virt(*r.nested_virt));
    }
    if (r.boot_device_menu) {
        KORB_DEBUG(kLogTarget, "Setting boot device menu to: {}", *r.boot_device_menu);
        KORB_TRY(config.set_boot_device_selection(*r.boot_device_menu));
    }
    if (r.mem_guarantee) {
        // Unlike the CPU limit's kind, this one is only widened to 32 bits: kind 1 stays 1.
        KORB_TRY(config.set_mem_guarantee(
            sdk::MemGuaranteeRecord{r.mem_guarantee->value, std::uint32_t{r.mem_guarantee->kind}}));
    }
    if (r.os_distro) {
        // A name the catalogue does not know gives no version; the OS is then left as it was and
        // the run still ends in success.
        if (const auto version = find_os_version(server, *r.os_distro)) {
            KORB_DEBUG(kLogTarget, "Setting OS distro to: {}", *version);
            KORB_TRY(config.set_os_version(*version));
        }
    }
    KORB_INFO(kLogTarget, "✓ All property updates applied successfully");
    return {};
}

}  // namespace korb_agent::hvx::service
