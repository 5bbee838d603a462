// HvxVmCfg_: a VM's configuration copy.
#include <cstring>

#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

namespace {

// Runs f under the lock of the configuration copy. It passes the object as well as the VM, because
// f may need to ask whether the copy is changeable.
template <class F>
HvxResult with_vm(HvxHandle h, F&& f) {
    return with<VmConfigObj>(h, [&](VmConfigObj& o) {
        std::lock_guard lock(o.mu);
        return f(o, o.vm);
    });
}

// A change of the configuration copy: refused for a registered VM outside an edit.
template <class F>
HvxResult change_vm(HvxHandle h, F&& f) {
    // The permission check and the change happen under one lock, so the answer cannot go stale
    // between them. New setters should come through here, not through with_vm.
    return with_vm(h, [&](VmConfigObj& o, Vm& vm) -> HvxResult {
        if (auto rc = o.changeable()) {
            return rc;
        }
        return f(o, vm);
    });
}

// Maps a device type to the handle type of its objects. Zero stands for a type that is not
// supported, and callers must turn it into an error before they create a handle.
uint32_t device_handle_type(uint32_t kind) {
    switch (kind) {
        case HVX_DEV_TYPE_OPTICAL_DISK:
            return HVX_HANDLE_TYPE_VM_CDROM;
        case HVX_DEV_TYPE_HARD_DISK:
            return HVX_HANDLE_TYPE_VM_HARD_DISK;
        case HVX_DEV_TYPE_NET_ADAPTER:
            return HVX_HANDLE_TYPE_VM_NET_ADAPTER;
        case HVX_DEV_TYPE_SOUND:
            return HVX_HANDLE_TYPE_VM_SOUND;
        case HVX_DEV_TYPE_USB:
            return HVX_HANDLE_TYPE_VM_USB;
        default:
            return 0;
    }
}

}  // namespace

// Reading needs no edit, so this uses with_vm. The buffer is filled after the lock is released.
#define KORB_SIM_VM_TEXT(NAME, FIELD)                                    \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with_vm(h, [&](VmConfigObj&, Vm& vm) {                 \
            text = vm.FIELD;                                             \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
// The null check comes first, so a null text gives HVX_ERR_INVALID_ARG even with a bad handle or
// outside an edit.
#define KORB_SIM_VM_SET_TEXT(NAME, FIELD)               \
    HvxResult NAME(HvxHandle h, const char* text) {     \
        if (text == nullptr) {                          \
            return HVX_ERR_INVALID_ARG;                 \
        }                                               \
        return change_vm(h, [&](VmConfigObj&, Vm& vm) { \
            vm.FIELD = text;                            \
            return HVX_OK;                              \
        });                                             \
    }
// put deduces its type from both arguments, so FIELD must be exactly uint32_t; a field of another
// width does not compile here.
#define KORB_SIM_VM_GET(NAME, FIELD)                                                 \
    HvxResult NAME(HvxHandle h, uint32_t* out) {                                     \
        return with_vm(h, [&](VmConfigObj&, Vm& vm) { return put(out, vm.FIELD); }); \
    }
#define KORB_SIM_VM_SET(NAME, FIELD)                    \
    HvxResult NAME(HvxHandle h, uint32_t value) {       \
        return change_vm(h, [&](VmConfigObj&, Vm& vm) { \
            vm.FIELD = value;                           \
            return HVX_OK;                              \
        });                                             \
    }
// Copies sizeof(T) raw bytes, so FIELD must have the same layout as the public record T and be
// trivially copyable. The compiler does not check this.
#define KORB_SIM_VM_GET_RECORD(NAME, T, FIELD)        \
    HvxResult NAME(HvxHandle h, T* rec) {             \
        if (rec == nullptr) {                         \
            return HVX_ERR_INVALID_ARG;               \
        }                                             \
        return with_vm(h, [&](VmConfigObj&, Vm& vm) { \
            std::memcpy(rec, &vm.FIELD, sizeof(T));   \
            return HVX_OK;                            \
        });                                           \
    }
// The whole record is replaced; to change one member, a caller reads the record, edits it and
// writes it back. The layout rule of the getter applies here too.
#define KORB_SIM_VM_SET_RECORD(NAME, T, FIELD)          \
    HvxResult NAME(HvxHandle h, const T* rec) {         \
        if (rec == nullptr) {                           \
            return HVX_ERR_INVALID_ARG;                 \
        }                                               \
        return change_vm(h, [&](VmConfigObj&, Vm& vm) { \
            std::memcpy(&vm.FIELD, rec, sizeof(T));     \
            return HVX_OK;                              \
        });                                             \
    }

// Adds a device with default settings and returns a handle to it. All arguments are checked before
// the VM is touched, so a refused call adds nothing.
HvxResult HvxVmCfg_AddDefaultDeviceEx(HvxHandle vm, HvxHandle srv_cfg, uint32_t dev_type,
                                      HvxHandle* dev) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<SrvConfigObj> host_cfg;
    if (auto rc = s->registry.find_as(srv_cfg, host_cfg)) {
        return rc;
    }
    const uint32_t handle_type = device_handle_type(dev_type);
    // dev is tested this early because a device added without a place for its handle would stay in
    // the VM while the call reports an error.
    if (handle_type == 0 || dev == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    std::shared_ptr<VmConfigObj> cfg;
    if (auto rc = s->registry.find_as(vm, cfg)) {
        return rc;
    }
    uint64_t uid;
    {
        std::lock_guard lock(cfg->mu);
        if (auto rc = cfg->changeable()) {
            return rc;
        }
        // The reference is used only under the lock. The uid is copied out, as it still identifies
        // the device once others are added or removed.
        VmDevice& d = cfg->vm.add_device(dev_type);
        uid = d.uid;
        if (dev_type == HVX_DEV_TYPE_HARD_DISK) {
            // 65536 MiB is 64 GiB.
            d.disk_size_mib = 65536;
        } else if (dev_type == HVX_DEV_TYPE_NET_ADAPTER) {
            // new_mac puts a running counter after a fixed prefix: a counter of 255 gives
            // "001C420000FF". Only its low 24 bits are used, so the sequence repeats after
            // 16777216 addresses.
            d.mac = new_mac();
            d.emulated_type = HVX_NET_EMUL_BRIDGED;
            // front() on an empty list is undefined, so on a host without adapters the binding
            // stays as add_device left it. With eth0 and eth1 the device is bound to eth0.
            if (!host_cfg->cfg.net_adapters.empty()) {
                d.bound_adapter = host_cfg->cfg.net_adapters.front().name;
            }
        }
    }
    *dev = s->registry.hand_out(std::make_shared<VmDeviceObj>(handle_type, cfg, uid));
    return HVX_OK;
}

// Does not consult device_handle_type, so an unsupported type gives a count instead of an error,
// zero if no device has that kind.
HvxResult HvxVmCfg_GetDevsCountByType(HvxHandle vm, uint32_t dev_type, uint32_t* count) {
    return with_vm(vm, [&](VmConfigObj&, Vm& v) {
        uint32_t n = 0;
        for (const auto& d : v.devices) {
            n += d.kind == dev_type ? 1 : 0;
        }
        return put(count, n);
    });
}

// position counts only devices of the requested type, from zero, so callers can walk from 0 to one
// below HvxVmCfg_GetDevsCountByType.
HvxResult HvxVmCfg_GetDevByType(HvxHandle vm, uint32_t dev_type, uint32_t position,
                                HvxHandle* dev) {
    // Comes before every other check, and position lets a test fail a single device of the walk.
    if (auto code = Control::instance().take_fault(Ep::HvxVmCfg_GetDevByType, position)) {
        return *code;
    }
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<VmConfigObj> cfg;
    if (auto rc = s->registry.find_as(vm, cfg)) {
        return rc;
    }
    const uint32_t handle_type = device_handle_type(dev_type);
    if (handle_type == 0 || dev == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    std::optional<uint64_t> uid;
    {
        std::lock_guard lock(cfg->mu);
        uint32_t seen = 0;
        for (const auto& d : cfg->vm.devices) {
            // seen advances only when the kind matches, because && skips the right side otherwise.
            // For disk, adapter, disk and position 1: the first disk compares 0 and raises seen to
            // 1, the adapter is skipped, and the second disk compares 1 and is taken.
            if (d.kind == dev_type && seen++ == position) {
                uid = d.uid;
                break;
            }
        }
    }
    // An optional is used so that no uid value has to be reserved for "not found". A position past
    // the last device ends here.
    if (!uid) {
        return HVX_ERR_DEVICE_NOT_FOUND;
    }
    // The device handle keeps the configuration copy alive.
    *dev = s->registry.hand_out(std::make_shared<VmDeviceObj>(handle_type, cfg, *uid));
    return HVX_OK;
}

// In this list and the ones below, getters work at any time while setters are refused when the
// copy may not change. Values are stored as given, without checks against the host or other
// fields.
KORB_SIM_VM_SET(HvxVmCfg_SetAllowSelectBootDevice, allow_boot_select)
KORB_SIM_VM_GET(HvxVmCfg_IsEfiEnabled, efi)
KORB_SIM_VM_SET(HvxVmCfg_SetEfiEnabled, efi)
KORB_SIM_VM_TEXT(HvxVmCfg_GetName, name)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetName, name)
KORB_SIM_VM_TEXT(HvxVmCfg_GetHostname, hostname)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetHostname, hostname)
KORB_SIM_VM_TEXT(HvxVmCfg_GetUuid, uuid)

HvxResult HvxVmCfg_SetUuid(HvxHandle h, const char* text) {
    if (text == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    // Uses with_vm because change_vm would refuse even an unchanged identity. The comparison is by
    // exact text, so the same UUID in another letter case counts as a new one.
    return with_vm(h, [&](VmConfigObj& o, Vm& vm) {
        // Setting the identity a VM already has is accepted everywhere; a new one only where
        // the copy may change (inside an edit, or before registration).
        if (vm.uuid == text) {
            return HVX_OK;
        }
        if (auto rc = o.changeable()) {
            return rc;
        }
        vm.uuid = text;
        return HVX_OK;
    });
}

KORB_SIM_VM_GET(HvxVmCfg_GetOsType, os_type)
KORB_SIM_VM_GET(HvxVmCfg_GetOsVersion, os_version)

HvxResult HvxVmCfg_SetOsVersion(HvxHandle h, uint32_t value) {
    // The library object is needed for its table of systems, so it is fetched here before
    // change_vm resolves the handle.
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    // The version decides the type: find the type that lists it.
    std::optional<uint32_t> type;
    {
        std::lock_guard lock(s->host_mu);
        // Index -1 is the local host; its table is used whichever server the VM configuration
        // belongs to. The loop does not stop at a match, so a version listed under two types takes
        // the last one.
        for (const auto& t : s->host(-1).oses) {
            for (const auto& v : t.versions) {
                if (v.code == value) {
                    type = t.code;
                }
            }
        }
    }
    // host_mu is already released, so it is not held together with the configuration's lock.
    return change_vm(h, [&](VmConfigObj&, Vm& vm) {
        vm.os_version = value;
        // A version that no type lists is still stored and the previous type stays. If type 8
        // lists version 2049, setting 2049 also sets the type to 8.
        if (type) {
            vm.os_type = *type;
        }
        return HVX_OK;
    });
}

// Not every field has both a getter and a setter: video RAM can only be set here, and the VNC port
// only read. The record entries copy whole structures.
KORB_SIM_VM_GET(HvxVmCfg_GetRamSize, ram_mib)
KORB_SIM_VM_SET(HvxVmCfg_SetRamSize, ram_mib)
KORB_SIM_VM_GET(HvxVmCfg_IsRamHotplugEnabled, ram_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetRamHotplugEnabled, ram_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetVideoRamSize, video_ram_mib)
KORB_SIM_VM_GET_RECORD(HvxVmCfg_GetMemGuaranteeSize, HvxMemGuarantee, mem_guarantee)
KORB_SIM_VM_SET_RECORD(HvxVmCfg_SetMemGuaranteeSize, HvxMemGuarantee, mem_guarantee)
KORB_SIM_VM_GET(HvxVmCfg_GetCpuCount, cpu_count)
KORB_SIM_VM_SET(HvxVmCfg_SetCpuCount, cpu_count)
KORB_SIM_VM_GET(HvxVmCfg_IsCpuHotplugEnabled, cpu_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetCpuHotplugEnabled, cpu_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetNestedVirtualizationEnabled, nested_virt)
KORB_SIM_VM_SET_RECORD(HvxVmCfg_SetCpuLimitEx, HvxCpuLimit, cpu_limit)
KORB_SIM_VM_GET_RECORD(HvxVmCfg_GetCpuLimitEx, HvxCpuLimit, cpu_limit)
KORB_SIM_VM_SET(HvxVmCfg_SetIoPriority, io_priority)
KORB_SIM_VM_SET_RECORD(HvxVmCfg_SetIoLimit, HvxIoLimit, io_limit)
KORB_SIM_VM_GET_RECORD(HvxVmCfg_GetIoLimit, HvxIoLimit, io_limit)
KORB_SIM_VM_SET(HvxVmCfg_SetIopsLimit, iops_limit)
KORB_SIM_VM_GET(HvxVmCfg_GetIopsLimit, iops_limit)
KORB_SIM_VM_TEXT(HvxVmCfg_GetDescription, description)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetDescription, description)
KORB_SIM_VM_GET(HvxVmCfg_IsTemplate, is_template)
KORB_SIM_VM_SET(HvxVmCfg_SetTemplateSign, is_template)
KORB_SIM_VM_GET(HvxVmCfg_GetAutoStart, autostart)
KORB_SIM_VM_SET(HvxVmCfg_SetAutoStart, autostart)
KORB_SIM_VM_SET(HvxVmCfg_SetAutoStop, autostop)
KORB_SIM_VM_SET(HvxVmCfg_SetVNCMode, vnc_mode)
KORB_SIM_VM_GET(HvxVmCfg_GetVNCWebSocketPort, vnc_port)

HvxResult HvxVmCfg_GetVmInfo(HvxHandle vm, HvxHandle* info) {
    // The state is copied under the lock and the info object is made from that copy, so it is a
    // snapshot: a later change of state needs a new call to be seen.
    uint32_t state = 0;
    auto rc = with_vm(vm, [&](VmConfigObj&, Vm& v) {
        state = v.state;
        return HVX_OK;
    });
    return rc ? rc : hand_out(std::make_shared<VmInfoObj>(state), info);
}

KORB_SIM_VM_SET(HvxVmCfg_SetVmType, vm_type)
KORB_SIM_VM_GET(HvxVmCfg_GetVmType, vm_type)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetOsTemplate, os_template)

KORB_SIM_VALUE(HvxVmInfo_GetState, VmInfoObj, uint32_t, o.state)

}  // namespace korb_sim::impl
