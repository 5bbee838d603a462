// HvxSrvCfg_, HvxSrvInfo_: the host's configuration, identity and devices.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

// These getters resolve the handle first, so a bad handle is reported before a null output
// pointer. Text getters are normally called twice: with a null buffer, the name "node1" reports a
// size of 6, terminator included; the second call copies it. A buffer that is too small gets the
// needed size and an error.
KORB_SIM_VALUE(HvxSrvCfg_GetHostRamSize, SrvConfigObj, uint32_t, o.cfg.ram_mib)
KORB_SIM_TEXT(HvxSrvCfg_GetCpuModel, SrvConfigObj, o.cfg.cpu_model)
KORB_SIM_VALUE(HvxSrvCfg_GetCpuCount, SrvConfigObj, uint32_t, o.cfg.cpu_count)
KORB_SIM_VALUE(HvxSrvCfg_GetCpuSpeed, SrvConfigObj, uint32_t, o.cfg.cpu_speed_mhz)
KORB_SIM_TEXT(HvxSrvCfg_GetHostOsStrPresentation, SrvConfigObj, o.cfg.os_text)
KORB_SIM_TEXT(HvxSrvCfg_GetHostname, SrvConfigObj, o.cfg.hostname)
KORB_SIM_VALUE(HvxSrvCfg_GetOpticalDisksCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.optical_disks.size()))
KORB_SIM_VALUE(HvxSrvCfg_GetHardDisksCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.hard_disks.size()))
KORB_SIM_VALUE(HvxSrvCfg_GetNetAdaptersCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.net_adapters.size()))
KORB_SIM_VALUE(HvxSrvCfg_GetGenericPciDevicesCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.pci_devices.size()))

namespace {
// Common path of the indexed device getters. make builds the device object for an index, or
// returns null when the index is past the end, which becomes HVX_ERR_INVALID_ARG.
template <class Make>
HvxResult host_device(Ep ep, HvxHandle cfg, uint32_t index, HvxHandle* out, Make&& make) {
    // Asked before the handle is looked up, so an injected code wins over every other error. The
    // index is part of the question, so a test can fail one device of a list and leave the others
    // readable.
    if (auto code = Control::instance().take_fault(ep, index)) {
        return *code;
    }
    std::shared_ptr<SrvDeviceObj> dev;
    auto rc = with<SrvConfigObj>(cfg, [&](SrvConfigObj& o) {
        dev = make(o.cfg, index);
        return dev ? HVX_OK : HVX_ERR_INVALID_ARG;
    });
    // The handle is created only after make has succeeded, so on a failure the caller's output
    // stays untouched. A null out is caught in hand_out.
    return rc ? rc : hand_out(dev, out);
}
}  // namespace

// Indexes start at zero and run to one below the matching count getter: with two optical disks, 0
// and 1 work and 2 is refused.
HvxResult HvxSrvCfg_GetOpticalDisk(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetOpticalDisk, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           // The bounds test belongs in each callback because only the callback
                           // knows which list the index refers to.
                           if (i < c.optical_disks.size()) {
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_OPTICAL_DISK);
                               d->name = c.optical_disks[i].name;
                               d->dev_id = c.optical_disks[i].id;
                           }
                           return d;
                       });
}

// Fills in size besides name and identifier. The HvxSrvCfgHdd_ getters read the same name and
// dev_id fields as the general HvxSrvCfgDev_ ones.
HvxResult HvxSrvCfg_GetHardDisk(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetHardDisk, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           if (i < c.hard_disks.size()) {
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_HARD_DISK);
                               d->name = c.hard_disks[i].name;
                               d->dev_id = c.hard_disks[i].id;
                               d->size = c.hard_disks[i].size;
                           }
                           return d;
                       });
}

// The MAC address, VLAN tag and address list are set for this kind of device only; the
// HvxSrvCfgNet_ getters read them.
HvxResult HvxSrvCfg_GetNetAdapter(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetNetAdapter, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           if (i < c.net_adapters.size()) {
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_NET_ADAPTER);
                               d->name = c.net_adapters[i].name;
                               d->dev_id = c.net_adapters[i].id;
                               d->mac = c.net_adapters[i].mac;
                               d->vlan = c.net_adapters[i].vlan;
                               d->addresses = c.net_adapters[i].addresses;
                           }
                           return d;
                       });
}

// Type, state and connected are set for PCI devices only. On a device of another kind their
// getters return whatever a new SrvDeviceObj starts with.
HvxResult HvxSrvCfg_GetGenericPciDevice(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetGenericPciDevice, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           if (i < c.pci_devices.size()) {
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_PCI_DEVICE);
                               d->name = c.pci_devices[i].name;
                               d->dev_id = c.pci_devices[i].id;
                               d->pci_type = c.pci_devices[i].type;
                               d->state = c.pci_devices[i].state;
                               d->connected = c.pci_devices[i].connected;
                           }
                           return d;
                       });
}

// The device getters below all resolve the handle to the one class SrvDeviceObj and do not look at
// the kind of device. When adding a field, fill it in the matching callback above, or its getter
// will report the default.
KORB_SIM_TEXT(HvxSrvInfo_GetHostName, SrvInfoObj, o.hostname)
KORB_SIM_TEXT(HvxSrvInfo_GetServerUuid, SrvInfoObj, o.uuid)
KORB_SIM_TEXT(HvxSrvCfgDev_GetName, SrvDeviceObj, o.name)
KORB_SIM_TEXT(HvxSrvCfgDev_GetId, SrvDeviceObj, o.dev_id)
KORB_SIM_VALUE(HvxSrvCfgDev_GetType, SrvDeviceObj, uint32_t, o.pci_type)
KORB_SIM_VALUE(HvxSrvCfgDev_IsConnectedToVm, SrvDeviceObj, uint32_t, o.connected)
KORB_SIM_VALUE(HvxSrvCfgDev_GetDeviceState, SrvDeviceObj, uint32_t, o.state)
KORB_SIM_TEXT(HvxSrvCfgHdd_GetDevName, SrvDeviceObj, o.name)
KORB_SIM_TEXT(HvxSrvCfgHdd_GetDevId, SrvDeviceObj, o.dev_id)
KORB_SIM_VALUE(HvxSrvCfgHdd_GetDevSize, SrvDeviceObj, uint64_t, o.size)
KORB_SIM_TEXT(HvxSrvCfgNet_GetMacAddress, SrvDeviceObj, o.mac)
KORB_SIM_VALUE(HvxSrvCfgNet_GetVlanTag, SrvDeviceObj, uint16_t, o.vlan)

HvxResult HvxSrvCfgNet_GetNetAddresses(HvxHandle dev, HvxHandle* list) {
    // The addresses are copied out within the callback, and the list handle is made afterwards
    // from that copy, so the list does not depend on the device handle.
    std::vector<std::string> items;
    auto rc = with<SrvDeviceObj>(dev, [&](SrvDeviceObj& o) {
        items = o.addresses;
        return HVX_OK;
    });
    // An adapter without addresses gives an empty list and success; a bad device handle returns
    // its code and leaves list alone.
    return rc ? rc : hand_out(std::make_shared<StringsListObj>(std::move(items)), list);
}

}  // namespace korb_sim::impl
