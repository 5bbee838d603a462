/*
 * Copies a requested disk or network adapter onto an SDK device, one setter at a time, stopping at
 * the first error. An absent optional member leaves the device's own value alone, apart from a
 * missing disk size, which selects an emulated type instead. Both adapter entry points share one
 * routine and differ only in whether the index is written. Values whose coding differs from the
 * SDK's, such as flags, the bus and the emulated type, are converted just before their setter.
 */
#include "agent/hvx/service/device_appliers.hpp"

#include <korb/try.hpp>

#include "agent/hvx/enums.hpp"
#include "agent/hvx/sdk/vm_hard_disk.hpp"
#include "agent/hvx/sdk/vm_net_adapter.hpp"
#include "agent/hvx/service/debug_form.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::service {

namespace {

// The emulation code every device-backed disk gets.
constexpr std::uint32_t kDeviceDiskEmulation = 0;

std::uint32_t sdk_flag(bool on) {
    return on ? 1u : 0u;
}

// The shared body of the two public adapter appliers. `with_index` false ignores an index even
// when the request has one.
korb::Expected<void, Error> apply_adapter(const VeIfaceConfig& config,
                                          const sdk::VmNetAdapter& adapter, bool with_index) {
    if (with_index && config.index) {
        KORB_TRY(adapter.set_index(*config.index));
    }
    if (config.mac) {
        KORB_TRY(adapter.set_mac_address(*config.mac));
    }
    if (config.network) {
        KORB_TRACE(kLogTarget, "Setting network: {}", DebugText{*config.network});
        KORB_TRY(adapter.set_virtual_network_id(*config.network));
    }
    // Tests presence, not content: a present but empty list still reaches the setter, while an
    // absent one leaves the device's addresses untouched. The other lists below work the same way.
    if (config.ips) {
        KORB_TRACE(kLogTarget, "Setting ips: {}", DebugList{*config.ips});
        KORB_TRY(adapter.set_ip_addresses(*config.ips));
    }
    if (config.gateway) {
        KORB_TRACE(kLogTarget, "Setting gateway: {}", DebugText{*config.gateway});
        KORB_TRY(adapter.set_gateway(*config.gateway));
    }
    if (config.nameservers) {
        KORB_TRACE(kLogTarget, "Setting nameservers: {}", DebugList{*config.nameservers});
        KORB_TRY(adapter.set_nameservers(*config.nameservers));
    }
    if (config.searchdomains) {
        KORB_TRACE(kLogTarget, "Setting searchdomains: {}", DebugList{*config.searchdomains});
        KORB_TRY(adapter.set_searchdomains(*config.searchdomains));
    }
    // The condition asks whether the flag was given, not whether it is true. A given false is
    // written as 0, and an absent flag writes nothing. The same holds for the flags below.
    if (config.dhcp_v4) {
        KORB_TRACE(kLogTarget, "Setting dhcp_v4: {}", *config.dhcp_v4);
        KORB_TRY(adapter.set_dhcp_ipv4(sdk_flag(*config.dhcp_v4)));
    }
    if (config.dhcp_v6) {
        KORB_TRACE(kLogTarget, "Setting dhcp_v6: {}", *config.dhcp_v6);
        KORB_TRY(adapter.set_dhcp_ipv6(sdk_flag(*config.dhcp_v6)));
    }
    if (config.mac_filter) {
        KORB_TRACE(kLogTarget, "Setting mac_filter: {}", *config.mac_filter);
        KORB_TRY(adapter.set_mac_filter(sdk_flag(*config.mac_filter)));
    }
    if (config.ip_filter) {
        KORB_TRACE(kLogTarget, "Setting ip_filter: {}", *config.ip_filter);
        KORB_TRY(adapter.set_ip_filter(sdk_flag(*config.ip_filter)));
    }
    // The value is inverted on the way: true (allowed) writes 0 and false writes 1.
    if (config.promiscuous) {
        KORB_TRACE(kLogTarget, "Setting promiscuous: {}", *config.promiscuous);
        // The SDK's flag prevents promiscuous mode: allowing it clears the flag.
        KORB_TRY(adapter.set_promiscuous_filter(sdk_flag(!*config.promiscuous)));
    }
    // `emulated_type` is a plain text and not an optional, so this step has no condition and runs
    // for every adapter.
    KORB_TRACE(kLogTarget, "Setting emulated type: {}", DebugText{config.emulated_type});
    KORB_TRY(adapter.set_emulated_type(enums::emulated_type_from_text(config.emulated_type)));
    KORB_INFO(kLogTarget, "✓ Created network interface");
    return {};
}

}  // namespace

// Size and path are tested separately, so a disk with both gets its size and its path but no
// emulated type.
korb::Expected<void, Error> apply_disk_config(const VeDiskConfig& config,
                                              const sdk::VmHardDisk& disk) {
    if (config.index) {
        KORB_TRY(disk.set_index(*config.index));
    }
    if (config.size_mb) {
        KORB_TRY(disk.set_size(*config.size_mb));
    } else {
        KORB_TRY(disk.set_emulated_type(kDeviceDiskEmulation));
    }
    if (config.path) {
        KORB_TRY(disk.set_image_path(*config.path));
        KORB_TRY(disk.set_sys_name(*config.path));
        KORB_TRY(disk.set_friendly_name(*config.path));
    }
    // The bus must go through `sdk_interface_type`, as the two numberings differ: SATA is 1 in
    // `DiskBus` but 2 for the SDK, and SCSI is 2 but 1. A plain cast would swap them.
    if (config.bus) {
        KORB_TRY(disk.set_interface_type(sdk_interface_type(*config.bus)));
    }
    return {};
}

korb::Expected<void, Error> apply_iface_config(const VeIfaceConfig& config,
                                               const sdk::VmNetAdapter& adapter) {
    return apply_adapter(config, adapter, true);
}

korb::Expected<void, Error> apply_new_vm_iface_config(const VeIfaceConfig& config,
                                                      const sdk::VmNetAdapter& adapter) {
    return apply_adapter(config, adapter, false);
}

}  // namespace korb_agent::hvx::service
