// The simulated host's data: plain values, copied into configuration objects and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/include/hvx_sdk.h"

namespace korb_sim {

struct VmDevice {
    uint32_t kind = 0;  // HVX_DEV_TYPE_*
    uint64_t uid = 0;   // stable identity inside its VM, never shown to the client
    uint32_t index = 0;
    uint32_t emulated_type = 0;
    uint32_t iface_type = 0;
    uint32_t stack_index = 0;
    uint32_t connected = 1;
    uint32_t enabled = 1;
    uint32_t passthrough = 0;
    std::string image_path;
    std::string sys_name;
    std::string friendly_name;
    // hard disk
    uint32_t disk_size_mib = 0;
    std::string serial;
    // network adapter
    std::string bound_adapter;
    std::string mac;
    std::string gateway;
    std::string vn_id;
    std::vector<std::string> addresses;
    std::vector<std::string> dns;
    std::vector<std::string> search_domains;
    uint32_t dhcp = 0;
    uint32_t dhcp6 = 0;
    uint32_t prevent_mac_spoof = 0;
    uint32_t prevent_promisc = 0;
    uint32_t prevent_ip_spoof = 0;
};

struct Vm {
    std::string uuid;  // "{...}"
    std::string name;
    std::string home_path;  // set by a migration that names a path on the target
    std::string description;
    std::string hostname;
    std::string os_template;
    uint32_t vm_type = HVX_VM_TYPE_VM;
    uint32_t os_type = 0;
    uint32_t os_version = 0;
    uint32_t ram_mib = 1024;
    uint32_t video_ram_mib = 32;
    uint32_t cpu_count = 1;
    uint32_t iops_limit = 0;
    uint32_t io_priority = 4;
    uint32_t autostart = HVX_AUTOSTART_OFF;
    uint32_t autostop = HVX_AUTOSTOP_STOP;
    uint32_t vnc_mode = HVX_VNC_MODE_DISABLED;
    uint32_t efi = 0;
    uint32_t is_template = 0;
    uint32_t ram_hotplug = 0;
    uint32_t cpu_hotplug = 0;
    uint32_t nested_virt = 0;
    uint32_t allow_boot_select = 0;
    HvxCpuLimit cpu_limit{0, HVX_CPU_LIMIT_MHZ};
    HvxIoLimit io_limit{0, HVX_IO_LIMIT_BYTES};
    HvxMemGuarantee mem_guarantee{0, HVX_MEM_GUARANTEE_AUTO};
    uint32_t state = HVX_VMS_STOPPED;
    uint32_t vnc_port = 0;  // non-zero while the VM runs, when its VNC mode asks for one
    std::vector<VmDevice> devices;
    uint64_t next_device_uid = 1;

    VmDevice& add_device(uint32_t kind);
    // A running VM has a VNC port only when its VNC mode asks for one.
    bool wants_vnc_port() const { return vnc_mode != HVX_VNC_MODE_DISABLED; }
};

struct Vn {
    std::string id;
    std::string description;
    uint32_t type = HVX_VN_TYPE_HOST_ONLY;
    std::string bound_mac;
    std::string adapter;
    std::string host_ip;
    std::string host_ip6;
    std::string dhcp_ip;
    std::string dhcp_ip6;
    std::string netmask;
    std::string netmask6;
    uint16_t vlan = 0;
    uint32_t enabled = 1;
    uint32_t dhcp = 0;
    uint32_t dhcp6 = 0;
    uint32_t nat = 0;

    friend bool operator==(const Vn&, const Vn&) = default;
};

struct CtTemplate {
    std::string name;
    std::string description;
    std::string os_template;
    uint32_t type = 0;
    uint32_t os_type = 0;
    uint32_t os_version = 0;
    uint32_t cpu_mode = HVX_CT_CPU_MODE_64;
    uint32_t cached = 0;
};

struct HostHardDisk {
    std::string name, id;
    uint64_t size = 0;
};
struct HostOpticalDisk {
    std::string name, id;
};
struct HostNetAdapter {
    std::string name, id, mac;
    uint16_t vlan = 0;
    std::vector<std::string> addresses;
};
struct HostPciDevice {
    std::string name, id;
    uint32_t type = 0, state = 0, connected = 0;
};

struct OsVersion {
    uint16_t code = 0;
    std::string name;
    uint32_t support = HVX_OS_SUPPORTED;
};
struct OsType {
    uint8_t code = 0;
    std::string name;
    std::vector<OsVersion> versions;
};

// What a server-configuration object and a server-information object show.
struct HostConfig {
    std::string uuid;  // "{...}"
    std::string hostname;
    std::string cpu_model;
    uint32_t cpu_count = 0;
    uint32_t cpu_speed_mhz = 0;
    uint32_t ram_mib = 0;
    std::string os_text;
    std::vector<HostHardDisk> hard_disks;
    std::vector<HostOpticalDisk> optical_disks;
    std::vector<HostNetAdapter> net_adapters;
    std::vector<HostPciDevice> pci_devices;
};

struct Host {
    HostConfig config;
    std::vector<OsType> oses;
    std::vector<CtTemplate> templates;
    std::vector<Vn> vns;
    std::vector<Vm> vms;  // list order is the order the VM list job reports
    uint32_t next_vnc_port = 5901;

    Vm* find_vm(std::string_view uuid);
    Vn* find_vn(std::string_view id);
    // Name of an OS type or version code, as the guest-to-string call gives it.
    std::optional<std::string> guest_name(uint32_t code) const;
};

// A second host that a VM can be migrated to, reached by a remote log-in.
struct RemoteHost {
    std::string address;
    uint32_t port = 0;
    bool require_key = true;
    Host host;
};

struct Scenario {
    Host local;
    std::vector<RemoteHost> remotes;
    uint32_t job_delay_ms = 0;  // default delay of every job
    // Threads on which jobs complete and callbacks run (HVX_SIM_CALLBACK_THREADS overrides).
    uint32_t callback_threads = 1;
};

// A VM in `state` as the built-in host has them: 2 GiB, two CPUs, one hard disk, one optical
// drive and one bridged network adapter whose addresses derive from the uuid's last digits.
Vm make_vm(std::string uuid, std::string name, uint32_t state, uint32_t os_type,
           uint32_t os_version);

// The built-in host: a few VMs in different states, two VNs, templates, an OS catalogue.
Scenario default_scenario();
// Parses a scenario document (JSON); throws std::exception with a message on bad input.
Scenario parse_scenario(std::string_view json_text);

}  // namespace korb_sim
