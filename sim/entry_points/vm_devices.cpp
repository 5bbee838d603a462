// HvxVmDev_, HvxVmDevHd_, HvxVmDevNet_: a VM's devices.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

namespace {

// Gives callers getters and setters for the devices held in a VM configuration copy, plus removal
// of a device. A device handle carries a uid and its configuration object, and each call looks the
// uid up again under the configuration's lock. Macros generate the exported functions, and
// with_dev does the shared work: lock, find, check the kind, check that the copy may be changed,
// then run a small lambda. Setters touch the copy alone; the host sees the new values once the
// copy is registered or committed.
VmDevice* find_device(Vm& vm, uint64_t uid) {
    for (auto& d : vm.devices) {
        if (d.uid == uid) {
            return &d;
        }
    }
    return nullptr;
}

// kind 0: any device kind. `change`: the call changes the device, which its configuration
// copy must allow.
template <class F>
HvxResult with_dev(HvxHandle h, uint32_t kind, F&& f, bool change = false) {
    // The callback gets a reference into vm.devices that is good only while cfg->mu is held, so f
    // must copy out what it needs and must not keep the reference.
    return with<VmDeviceObj>(h, [&](VmDeviceObj& o) -> HvxResult {
        std::lock_guard lock(o.cfg->mu);
        VmDevice* d = find_device(o.cfg->vm, o.uid);
        // The checks run from the most basic to the most specific: a missing device is reported
        // first, then a wrong kind, and only then a copy that may not be changed.
        if (d == nullptr) {
            return HVX_ERR_DEVICE_NOT_FOUND;
        }
        if (kind != 0 && d->kind != kind) {
            return HVX_ERR_WRONG_TYPE;
        }
        if (change) {
            // changeable() is called with cfg->mu already held, so the answer still holds when f
            // writes the field.
            if (auto rc = o.cfg->changeable()) {
                return rc;
            }
        }
        return f(*d);
    });
}

}  // namespace

// Reads skip the changeable() check, so they also work on a copy that is not open for edits. The
// value is written to out while the lock is held.
#define KORB_SIM_DEV_GET(NAME, KIND, FIELD)                                       \
    HvxResult NAME(HvxHandle h, uint32_t* out) {                                  \
        return with_dev(h, KIND, [&](VmDevice& d) { return put(out, d.FIELD); }); \
    }
// The trailing true is what makes with_dev ask changeable() first; a setter without it would write
// to a copy that is closed for edits.
#define KORB_SIM_DEV_SET(NAME, KIND, FIELD)       \
    HvxResult NAME(HvxHandle h, uint32_t value) { \
        return with_dev(                          \
            h, KIND,                              \
            [&](VmDevice& d) {                    \
                d.FIELD = value;                  \
                return HVX_OK;                    \
            },                                    \
            true);                                \
    }
// The text is copied under the lock and handed to put_text after the lock is released, so the
// caller's buffer is filled without blocking other users of the configuration. A non-zero rc means
// the lookup failed, and then buf and size are left alone.
#define KORB_SIM_DEV_TEXT(NAME, KIND, FIELD)                             \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with_dev(h, KIND, [&](VmDevice& d) {                   \
            text = d.FIELD;                                              \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
// Null is refused before the handle is looked up, because assigning a null pointer to a
// std::string is undefined. An empty string is accepted and clears the field.
#define KORB_SIM_DEV_SET_TEXT(NAME, KIND, FIELD)    \
    HvxResult NAME(HvxHandle h, const char* text) { \
        if (text == nullptr) {                      \
            return HVX_ERR_INVALID_ARG;             \
        }                                           \
        return with_dev(                            \
            h, KIND,                                \
            [&](VmDevice& d) {                      \
                d.FIELD = text;                     \
                return HVX_OK;                      \
            },                                      \
            true);                                  \
    }
// The caller gets a new list object built from a copy, so editing that list does not change the
// device until it is passed to the matching setter.
#define KORB_SIM_DEV_GET_LIST(NAME, FIELD)                                                   \
    HvxResult NAME(HvxHandle h, HvxHandle* list) {                                           \
        std::vector<std::string> items;                                                      \
        auto rc = with_dev(h, HVX_DEV_TYPE_NET_ADAPTER, [&](VmDevice& d) {                   \
            items = d.FIELD;                                                                 \
            return HVX_OK;                                                                   \
        });                                                                                  \
        return rc ? rc : hand_out(std::make_shared<StringsListObj>(std::move(items)), list); \
    }
// The list is copied first and the device is locked afterwards, so the two objects are never in
// use at once. A bad list handle is therefore reported before a bad device handle. The new items
// replace the old ones as a whole, and an empty list clears the field.
#define KORB_SIM_DEV_SET_LIST(NAME, FIELD)                                \
    HvxResult NAME(HvxHandle h, HvxHandle list) {                         \
        std::vector<std::string> items;                                   \
        if (auto rc = with<StringsListObj>(list, [&](StringsListObj& l) { \
                items = l.snapshot();                                     \
                return HVX_OK;                                            \
            })) {                                                         \
            return rc;                                                    \
        }                                                                 \
        return with_dev(                                                  \
            h, HVX_DEV_TYPE_NET_ADAPTER,                                  \
            [&](VmDevice& d) {                                            \
                d.FIELD = std::move(items);                               \
                return HVX_OK;                                            \
            },                                                            \
            true);                                                        \
    }

// Zero turns off the kind check in with_dev, so functions using it accept disks and network
// adapters alike.
constexpr uint32_t kAnyKind = 0;
constexpr uint32_t kHdd = HVX_DEV_TYPE_HARD_DISK;
constexpr uint32_t kNet = HVX_DEV_TYPE_NET_ADAPTER;

// The second argument decides which devices a function accepts: a kHdd function called on a
// network adapter returns HVX_ERR_WRONG_TYPE.
KORB_SIM_DEV_GET(HvxVmDev_GetIndex, kAnyKind, index)
KORB_SIM_DEV_SET(HvxVmDev_SetIndex, kAnyKind, index)

HvxResult HvxVmDev_Remove(HvxHandle dev) {
    // This does not go through with_dev because it needs the device container itself, not a
    // reference to one element.
    return with<VmDeviceObj>(dev, [&](VmDeviceObj& o) -> HvxResult {
        std::lock_guard lock(o.cfg->mu);
        // The change check is made only when the device exists, so removing the same device twice
        // gives HVX_ERR_DEVICE_NOT_FOUND the second time, even if the copy has since been closed
        // for edits.
        if (find_device(o.cfg->vm, o.uid) != nullptr) {
            if (auto rc = o.cfg->changeable()) {
                return rc;
            }
        }
        // Erasing may shift the other devices, but their handles stay usable because they are
        // resolved by uid and not by position. The count is zero when nothing matched.
        auto removed =
            std::erase_if(o.cfg->vm.devices, [&](const VmDevice& d) { return d.uid == o.uid; });
        return removed != 0 ? HVX_OK : HVX_ERR_DEVICE_NOT_FOUND;
    });
}

KORB_SIM_DEV_GET(HvxVmDev_IsConnected, kAnyKind, connected)
KORB_SIM_DEV_GET(HvxVmDev_IsEnabled, kAnyKind, enabled)
KORB_SIM_DEV_GET(HvxVmDev_GetEmulatedType, kAnyKind, emulated_type)
KORB_SIM_DEV_SET(HvxVmDev_SetEmulatedType, kAnyKind, emulated_type)
KORB_SIM_DEV_TEXT(HvxVmDev_GetImagePath, kAnyKind, image_path)
KORB_SIM_DEV_SET_TEXT(HvxVmDev_SetImagePath, kAnyKind, image_path)
KORB_SIM_DEV_SET_TEXT(HvxVmDev_SetSysName, kAnyKind, sys_name)
KORB_SIM_DEV_SET_TEXT(HvxVmDev_SetFriendlyName, kAnyKind, friendly_name)
KORB_SIM_DEV_GET(HvxVmDev_GetIfaceType, kAnyKind, iface_type)
KORB_SIM_DEV_SET(HvxVmDev_SetIfaceType, kAnyKind, iface_type)
KORB_SIM_DEV_GET(HvxVmDev_GetStackIndex, kAnyKind, stack_index)
KORB_SIM_DEV_GET(HvxVmDev_IsPassthrough, kAnyKind, passthrough)
KORB_SIM_DEV_GET(HvxVmDevHd_GetDiskSize, kHdd, disk_size_mib)
KORB_SIM_DEV_SET(HvxVmDevHd_SetDiskSize, kHdd, disk_size_mib)
KORB_SIM_DEV_TEXT(HvxVmDevHd_GetSerialNumber, kHdd, serial)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetBoundAdapterName, kNet, bound_adapter)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetMacAddress, kNet, mac)
KORB_SIM_DEV_SET_TEXT(HvxVmDevNet_SetMacAddress, kNet, mac)
KORB_SIM_DEV_GET_LIST(HvxVmDevNet_GetNetAddresses, addresses)
KORB_SIM_DEV_SET_LIST(HvxVmDevNet_SetNetAddresses, addresses)
KORB_SIM_DEV_GET_LIST(HvxVmDevNet_GetDnsServers, dns)
KORB_SIM_DEV_SET_LIST(HvxVmDevNet_SetDnsServers, dns)
KORB_SIM_DEV_GET_LIST(HvxVmDevNet_GetSearchDomains, search_domains)
KORB_SIM_DEV_SET_LIST(HvxVmDevNet_SetSearchDomains, search_domains)
KORB_SIM_DEV_GET(HvxVmDevNet_IsConfigureWithDhcp, kNet, dhcp)
KORB_SIM_DEV_SET(HvxVmDevNet_SetConfigureWithDhcp, kNet, dhcp)
KORB_SIM_DEV_GET(HvxVmDevNet_IsConfigureWithDhcpIPv6, kNet, dhcp6)
KORB_SIM_DEV_SET(HvxVmDevNet_SetConfigureWithDhcpIPv6, kNet, dhcp6)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetDefaultGateway, kNet, gateway)
KORB_SIM_DEV_SET_TEXT(HvxVmDevNet_SetDefaultGateway, kNet, gateway)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetVirtualNetworkId, kNet, vn_id)
KORB_SIM_DEV_SET_TEXT(HvxVmDevNet_SetVirtualNetworkId, kNet, vn_id)
KORB_SIM_DEV_GET(HvxVmDevNet_IsPktFilterPreventMacSpoof, kNet, prevent_mac_spoof)
KORB_SIM_DEV_SET(HvxVmDevNet_SetPktFilterPreventMacSpoof, kNet, prevent_mac_spoof)
KORB_SIM_DEV_GET(HvxVmDevNet_IsPktFilterPreventPromisc, kNet, prevent_promisc)
KORB_SIM_DEV_SET(HvxVmDevNet_SetPktFilterPreventPromisc, kNet, prevent_promisc)
KORB_SIM_DEV_GET(HvxVmDevNet_IsPktFilterPreventIpSpoof, kNet, prevent_ip_spoof)
KORB_SIM_DEV_SET(HvxVmDevNet_SetPktFilterPreventIpSpoof, kNet, prevent_ip_spoof)

}  // namespace korb_sim::impl
