// `VmConfig`: the SDK's configuration object of one virtual machine (SDK handle type
// 0x10000005), and the packed limit records that travel with it.
//
// The getters read the object as it is at the time of the call; the setters and the
// default-device operations change it, inside an edit that `begin_edit` opens and `commit`
// writes back. Every failing SDK call is logged once at WARN under the entry point's name and
// returned as the `Result` error; nothing here ends a task or the process because the SDK
// refused a call. 32-bit values, the SDK's truth values included, are returned exactly as the
// SDK wrote them (a flag of 2 stays 2). Texts handed to the SDK are NUL-terminated copies; a
// text that holds a NUL byte is refused with `InvalidString` before any SDK call.
//
// Job operations start their SDK job and return its `JobFuture` at once; whatever goes wrong
// with the job shows when the future is awaited.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/enums.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/job/job_operation.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vm_cdrom.hpp"
#include "agent/hvx/sdk/vm_hard_disk.hpp"
#include "agent/hvx/sdk/vm_info.hpp"
#include "agent/hvx/sdk/vm_net_adapter.hpp"
#include "agent/hvx/untyped_handle.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

// The SDK's packed 8-byte records, passed by address: `value`, then `kind`, both unsigned
// 32-bit, with nothing between or after them.
#pragma pack(push, 1)
// CPU limit; kind 2: `value` in MHz, 3: a percentage.
struct CpuLimitRecord {
    std::uint32_t value;
    std::uint32_t kind;
    friend constexpr bool operator==(const CpuLimitRecord&, const CpuLimitRecord&) = default;
};
// Memory guarantee; kind 0: automatic, 1: `value` is a percentage.
struct MemGuaranteeRecord {
    std::uint32_t value;
    std::uint32_t kind;
    friend constexpr bool operator==(const MemGuaranteeRecord&,
                                     const MemGuaranteeRecord&) = default;
};
// Disk I/O limit; the agent writes kind 1 and reads only `value`.
struct IoLimitRecord {
    std::uint32_t value;
    std::uint32_t kind;
    friend constexpr bool operator==(const IoLimitRecord&, const IoLimitRecord&) = default;
};
#pragma pack(pop)

static_assert(sizeof(CpuLimitRecord) == 8 && offsetof(CpuLimitRecord, kind) == 4);
static_assert(sizeof(MemGuaranteeRecord) == 8 && offsetof(MemGuaranteeRecord, kind) == 4);
static_assert(sizeof(IoLimitRecord) == 8 && offsetof(IoLimitRecord, kind) == 4);
static_assert(sizeof(CpuLimitRecord) == sizeof(HvxCpuLimit));
static_assert(sizeof(MemGuaranteeRecord) == sizeof(HvxMemGuarantee));
static_assert(sizeof(IoLimitRecord) == sizeof(HvxIoLimit));
static_assert(std::is_trivially_copyable_v<CpuLimitRecord> &&
              std::is_trivially_copyable_v<MemGuaranteeRecord> &&
              std::is_trivially_copyable_v<IoLimitRecord>);

// A device wrapper that `VmConfig` can count and look up: it names its SDK device type and
// its handle type.
template <class K>
concept VmDeviceKind = TypeCheckedWrapper<K> && requires {
    { K::kDeviceType } -> std::convertible_to<std::uint32_t>;
    { K::try_from(std::declval<UntypedHandle>()) } -> std::same_as<korb::Expected<K, Error>>;
};

struct ServerConfig;

namespace detail {

// Record getter: the SDK's record of the entry point, preset from `preset`, returned as the SDK
// leaves it.
template <class Ep, class Record>
korb::Expected<Record, Error> get_record(const UntypedHandle& subject, const Record& preset) {
    auto raw = std::bit_cast<hvx::detail::OutOf<Ep>>(preset);
    if (const HvxResult rc = hvx::detail::call<Ep>(subject.get(), &raw); rc != 0) [[unlikely]] {
        return hvx::detail::failed<Ep>(rc);
    }
    return std::bit_cast<Record>(raw);
}

// Record setter over one of the agent's records: the SDK reads the same bytes.
template <class Ep, class Record>
korb::Expected<void, Error> put_record(const UntypedHandle& subject, const Record& record) {
    using Raw = std::remove_cv_t<std::remove_pointer_t<hvx::detail::ArgOf<Ep, 1>>>;
    return set_record<Ep>(subject, std::bit_cast<Raw>(record));
}

}  // namespace detail

struct VmConfig : TypedWrapper<VmConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "VmConfig";
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_CONFIG;

    // ---- 32-bit getters ----

    korb::Expected<std::uint32_t, Error> get_efi_enabled() const {
        return get_flag<ep::HvxVmCfg_IsEfiEnabled>(handle);
    }
    // 0 virtual machine, 1 container.
    korb::Expected<std::uint32_t, Error> get_vm_type() const {
        return get_number<ep::HvxVmCfg_GetVmType>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_template() const {
        return get_flag<ep::HvxVmCfg_IsTemplate>(handle);
    }
    // Memory size in MiB.
    korb::Expected<std::uint32_t, Error> get_ram_size() const {
        return get_number<ep::HvxVmCfg_GetRamSize>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_cpu_count() const {
        return get_number<ep::HvxVmCfg_GetCpuCount>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_mem_hotplug() const {
        return get_flag<ep::HvxVmCfg_IsRamHotplugEnabled>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_cpu_hotplug() const {
        return get_flag<ep::HvxVmCfg_IsCpuHotplugEnabled>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_iops_limit() const {
        return get_number<ep::HvxVmCfg_GetIopsLimit>(handle);
    }
    korb::Expected<enums::_HVX_VM_AUTOSTART_OPTION, Error> get_auto_start() const {
        return get_number_as<ep::HvxVmCfg_GetAutoStart, enums::_HVX_VM_AUTOSTART_OPTION>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_os_type() const {
        return get_number<ep::HvxVmCfg_GetOsType>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_os_version() const {
        return get_number<ep::HvxVmCfg_GetOsVersion>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_vnc_ws_port() const {
        return get_number<ep::HvxVmCfg_GetVNCWebSocketPort>(handle);
    }

    // ---- texts ----

    // The SDK's identifier, braces included, exactly as the SDK writes it.
    korb::Expected<std::string, Error> get_uuid() const {
        return get_string<ep::HvxVmCfg_GetUuid>(handle, "get_uuid");
    }
    korb::Expected<std::string, Error> get_name() const {
        return get_string<ep::HvxVmCfg_GetName>(handle, "get_name");
    }
    korb::Expected<std::string, Error> get_description() const {
        return get_string<ep::HvxVmCfg_GetDescription>(handle, "get_description");
    }
    korb::Expected<std::string, Error> get_hostname() const {
        return get_string<ep::HvxVmCfg_GetHostname>(handle, "get_hostname");
    }

    // The SDK's names of the guest OS type and version codes: the code's getter, then the name
    // lookup (which logs nothing); the first error.
    korb::Expected<std::string, Error> get_os_type_name() const;
    korb::Expected<std::string, Error> get_os_version_name() const;

    // ---- objects and records ----

    // The run-time information object, wrapped without a type test.
    korb::Expected<VmInfo, Error> get_info() const {
        return get_object<ep::HvxVmCfg_GetVmInfo, VmInfo>(handle);
    }
    // Zero-filled before the call; returned as the SDK filled it.
    korb::Expected<MemGuaranteeRecord, Error> get_mem_guarantee() const {
        return detail::get_record<ep::HvxVmCfg_GetMemGuaranteeSize>(handle,
                                                                    MemGuaranteeRecord{0, 0});
    }
    // Preset to {0, 2}: a call that succeeds without writing gives that.
    korb::Expected<CpuLimitRecord, Error> get_cpu_limit() const {
        return detail::get_record<ep::HvxVmCfg_GetCpuLimitEx>(handle,
                                                              CpuLimitRecord{0, HVX_CPU_LIMIT_MHZ});
    }
    // Preset to {0, 1}.
    korb::Expected<IoLimitRecord, Error> get_io_limit() const {
        return detail::get_record<ep::HvxVmCfg_GetIoLimit>(handle,
                                                           IoLimitRecord{0, HVX_IO_LIMIT_BYTES});
    }

    // ---- text setters ----

    korb::Expected<void, Error> set_name(std::string_view name) const {
        return set_string<ep::HvxVmCfg_SetName>(handle, name);
    }
    // The identifier in the SDK's form (with braces).
    korb::Expected<void, Error> set_uuid(std::string_view uuid) const {
        return set_string<ep::HvxVmCfg_SetUuid>(handle, uuid);
    }
    korb::Expected<void, Error> set_hostname(std::string_view hostname) const {
        return set_string<ep::HvxVmCfg_SetHostname>(handle, hostname);
    }
    korb::Expected<void, Error> set_description(std::string_view description) const {
        return set_string<ep::HvxVmCfg_SetDescription>(handle, description);
    }
    korb::Expected<void, Error> set_os_template(std::string_view name) const {
        return set_string<ep::HvxVmCfg_SetOsTemplate>(handle, name);
    }

    // ---- 32-bit setters; a boolean reaches the SDK as 1 or 0 ----

    korb::Expected<void, Error> set_vm_type(std::uint32_t type) const {
        return set_number<ep::HvxVmCfg_SetVmType>(handle, type);
    }
    korb::Expected<void, Error> set_ram_size(std::uint32_t mib) const {
        return set_number<ep::HvxVmCfg_SetRamSize>(handle, mib);
    }
    korb::Expected<void, Error> set_cpu_count(std::uint32_t count) const {
        return set_number<ep::HvxVmCfg_SetCpuCount>(handle, count);
    }
    korb::Expected<void, Error> set_video_ram_size(std::uint32_t size) const {
        return set_number<ep::HvxVmCfg_SetVideoRamSize>(handle, size);
    }
    korb::Expected<void, Error> set_efi_enabled(bool on) const {
        return set_number<ep::HvxVmCfg_SetEfiEnabled>(handle, on ? 1u : 0u);
    }
    korb::Expected<void, Error> set_auto_start(enums::_HVX_VM_AUTOSTART_OPTION option) const {
        return set_number<ep::HvxVmCfg_SetAutoStart>(handle, option.value);
    }
    korb::Expected<void, Error> set_auto_stop(enums::_HVX_VM_AUTOSTOP_OPTION option) const {
        return set_number<ep::HvxVmCfg_SetAutoStop>(handle, option.value);
    }
    korb::Expected<void, Error> set_nested_virt(bool on) const {
        return set_number<ep::HvxVmCfg_SetNestedVirtualizationEnabled>(handle, on ? 1u : 0u);
    }
    korb::Expected<void, Error> set_boot_device_selection(bool on) const {
        return set_number<ep::HvxVmCfg_SetAllowSelectBootDevice>(handle, on ? 1u : 0u);
    }
    korb::Expected<void, Error> set_template_sign(bool on) const {
        return set_number<ep::HvxVmCfg_SetTemplateSign>(handle, on ? 1u : 0u);
    }
    korb::Expected<void, Error> set_os_version(std::uint32_t version) const {
        return set_number<ep::HvxVmCfg_SetOsVersion>(handle, version);
    }
    // 1 is the automatic mode.
    korb::Expected<void, Error> set_vnc_mode(std::uint32_t mode) const {
        return set_number<ep::HvxVmCfg_SetVNCMode>(handle, mode);
    }
    korb::Expected<void, Error> set_cpu_hotplug(bool on) const {
        return set_number<ep::HvxVmCfg_SetCpuHotplugEnabled>(handle, on ? 1u : 0u);
    }
    korb::Expected<void, Error> set_mem_hotplug(bool on) const {
        return set_number<ep::HvxVmCfg_SetRamHotplugEnabled>(handle, on ? 1u : 0u);
    }
    korb::Expected<void, Error> set_iops_limit(std::uint32_t limit) const {
        return set_number<ep::HvxVmCfg_SetIopsLimit>(handle, limit);
    }
    korb::Expected<void, Error> set_io_priority(std::uint32_t priority) const {
        return set_number<ep::HvxVmCfg_SetIoPriority>(handle, priority);
    }

    // ---- record setters: the SDK reads the caller's record, which stays unchanged ----

    korb::Expected<void, Error> set_cpu_limit(const CpuLimitRecord& record) const {
        return detail::put_record<ep::HvxVmCfg_SetCpuLimitEx>(handle, record);
    }
    korb::Expected<void, Error> set_mem_guarantee(const MemGuaranteeRecord& record) const {
        return detail::put_record<ep::HvxVmCfg_SetMemGuaranteeSize>(handle, record);
    }
    korb::Expected<void, Error> set_io_limit(const IoLimitRecord& record) const {
        return detail::put_record<ep::HvxVmCfg_SetIoLimit>(handle, record);
    }

    // ---- default devices, made with the host's configuration ----
    // The new device's handle is wrapped unchanged, without a type test.

    template <class C = ServerConfig>
    korb::Expected<VmHardDisk, Error> add_disk_device(const C& server_config) const {
        return add_device<VmHardDisk>(server_config.raw(), HVX_DEV_TYPE_HARD_DISK);
    }
    template <class C = ServerConfig>
    korb::Expected<VmNetAdapter, Error> add_network_device(const C& server_config) const {
        return add_device<VmNetAdapter>(server_config.raw(), HVX_DEV_TYPE_NET_ADAPTER);
    }
    template <class C = ServerConfig>
    korb::Expected<VmCdrom, Error> add_cdrom_device(const C& server_config) const {
        return add_device<VmCdrom>(server_config.raw(), HVX_DEV_TYPE_OPTICAL_DISK);
    }
    // Sound and USB devices have no wrapper of their own.
    template <class C = ServerConfig>
    korb::Expected<UntypedHandle, Error> add_sound_device(const C& server_config) const {
        return add_device<UntypedHandle>(server_config.raw(), HVX_DEV_TYPE_SOUND);
    }
    template <class C = ServerConfig>
    korb::Expected<UntypedHandle, Error> add_usb_device(const C& server_config) const {
        return add_device<UntypedHandle>(server_config.raw(), HVX_DEV_TYPE_USB);
    }

    // ---- devices ----

    // The number of the VM's devices of kind K.
    template <VmDeviceKind K>
    korb::Expected<std::uint32_t, Error> get_devs_count() const {
        return get_number<ep::HvxVmCfg_GetDevsCountByType>(handle, std::uint32_t{K::kDeviceType});
    }

    // The first device of kind K, in position order, whose own index is `index`; none when no
    // device carries it. Every device read and not returned is released before the next one
    // is read. Only a failed count is logged (by `get_devs_count`); a failed read of a device
    // or of its index is returned unlogged, and a matching device of another handle type is
    // released and gives `InvalidHandle`.
    template <VmDeviceKind K>
    korb::Expected<std::optional<K>, Error> get_dev_by_index(std::uint32_t index) const;

    // The device of kind K at `position` (0 to count - 1) among the VM's devices of that kind,
    // type-tested. A refused fetch is logged; a handle of another type is released and gives
    // `InvalidHandle`, unlogged.
    template <VmDeviceKind K>
    korb::Expected<K, Error> get_dev_at_position(std::uint32_t position) const {
        auto device = get_object<ep::HvxVmCfg_GetDevByType, UntypedHandle>(
            handle, std::uint32_t{K::kDeviceType}, position);
        if (!device) {
            return korb::unexpected(device.error());
        }
        return K::try_from(std::move(*device));
    }

    // ---- jobs ----

    // Starts the VM; yields nothing.
    job::JobFuture<void> start() const;
    // Opens an edit of the configuration; yields the configuration to edit.
    job::JobFuture<VmConfig> begin_edit() const;
    // Writes the open edit back (flags 0); yields the committed configuration.
    job::JobFuture<VmConfig> commit() const;
    // Registers a new VM under the storage root `path` (none: a null path); yields nothing. A
    // path holding a NUL byte gives `InvalidString` without an SDK call.
    job::JobFuture<void> register_vm(std::optional<std::string_view> path,
                                     std::uint32_t flags) const;
    // Clones this configuration (a template) as a new VM; yields the clone's configuration. A
    // text holding a NUL byte gives `InvalidString` without an SDK call.
    job::JobFuture<VmConfig> clone_with_uuid(std::string_view name, std::string_view uuid,
                                             std::string_view path, std::uint32_t flags) const;
    // Moves the VM to the host of `target` (logged in beforehand), renamed and moved as given
    // (empty texts: unchanged); the SDK's reserved 0 and force 1 follow the flags. Yields
    // nothing. A text holding a NUL byte gives `InvalidString` without an SDK call.
    job::JobFuture<void> migrate_with_rename(const Server& target, std::string_view name,
                                             std::string_view path, std::uint32_t flags) const;

  private:
    template <class W>
    korb::Expected<W, Error> add_device(HvxHandle server_config, std::uint32_t type) const {
        return get_object<ep::HvxVmCfg_AddDefaultDeviceEx, W>(handle, server_config, type);
    }
};

template <VmDeviceKind K>
korb::Expected<std::optional<K>, Error> VmConfig::get_dev_by_index(std::uint32_t index) const {
    auto count = get_devs_count<K>();
    if (!count) {
        return korb::unexpected(count.error());
    }
    for (std::uint32_t position = 0; position < *count; ++position) {
        HvxHandle raw = nullptr;
        if (const HvxResult rc = hvx::detail::call<ep::HvxVmCfg_GetDevByType>(
                handle.get(), std::uint32_t{K::kDeviceType}, position, &raw);
            rc != 0) {
            return korb::unexpected(Error::result(rc));
        }
        UntypedHandle device(raw);
        std::uint32_t own_index = 0;
        if (const HvxResult rc = hvx::detail::call<ep::HvxVmDev_GetIndex>(raw, &own_index);
            rc != 0) {
            return korb::unexpected(Error::result(rc));
        }
        if (own_index == index) {
            auto typed = K::try_from(std::move(device));
            if (!typed) {
                return korb::unexpected(typed.error());
            }
            return std::optional<K>(std::move(*typed));
        }
    }
    return std::optional<K>();
}

}  // namespace korb_agent::hvx::sdk
