/*
 * Builds the simulated host's data, either from fixed values or from a JSON document laid over
 * them, and looks up VMs, networks and guest names in it. parse_scenario starts from
 * default_scenario, lets parse_host change the local host, and only then builds the remote hosts,
 * because they copy the local result. Fixed and parsed VMs both get their devices through
 * add_device, which gives out indexes and uids. VNC ports come last, from a counter in each host,
 * once the states and VNC modes are known. Bad input leaves as an exception, so a caller gets a
 * whole scenario or none.
 */
#include "sim/model.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace korb_sim {

using nlohmann::json;

// The returned reference points into the devices vector, so the next add_device on the same VM may
// invalidate it. Finish filling in one device before adding another.
VmDevice& Vm::add_device(uint32_t kind) {
    VmDevice d;
    d.kind = kind;
    // The uid comes from a counter that only goes up, so a removed device's uid is not given out
    // again, while its index can be.
    d.uid = next_device_uid++;
    // A new device takes the lowest index that no device of its kind carries.
    uint32_t index = 0;
    // Each hit raises the index and restarts the scan, because a device already passed may carry
    // the new value. With disks at 0 and 2, the first pass hits 0, the second finds 1 free, and
    // the new disk gets 1. Devices of other kinds do not count.
    for (bool taken = true; taken;) {
        taken = false;
        for (const auto& other : devices) {
            if (other.kind == kind && other.index == index) {
                taken = true;
                ++index;
                break;
            }
        }
    }
    d.index = index;
    d.stack_index = index;
    devices.push_back(std::move(d));
    return devices.back();
}

// The uuid must match exactly, braces and letter case included. The result points into the vms
// vector, so it is good only until that list is changed; null means no such VM.
Vm* Host::find_vm(std::string_view uuid) {
    for (auto& vm : vms) {
        if (vm.uuid == uuid) {
            return &vm;
        }
    }
    return nullptr;
}

Vn* Host::find_vn(std::string_view id) {
    for (auto& vn : vns) {
        if (vn.id == id) {
            return &vn;
        }
    }
    return nullptr;
}

// Versions of all types are searched before the types themselves, so a code present in both gives
// the version's name. In the built-in catalogue 0x0901 gives "ubuntu" and 9 gives "Linux"; a code
// found in neither gives nullopt.
std::optional<std::string> Host::guest_name(uint32_t code) const {
    for (const auto& t : oses) {
        for (const auto& v : t.versions) {
            if (v.code == code) {
                return v.name;
            }
        }
    }
    for (const auto& t : oses) {
        if (t.code == code) {
            return t.name;
        }
    }
    return std::nullopt;
}

// Leaves vnc_port at 0 even for a running VM, since the port counter belongs to the host; the
// caller assigns the port afterwards. The uuid must end in two hex digits and a closing brace,
// because the network addresses are cut from there.
Vm make_vm(std::string uuid, std::string name, uint32_t state, uint32_t os_type,
           uint32_t os_version) {
    Vm vm;
    vm.uuid = std::move(uuid);
    vm.name = std::move(name);
    vm.hostname = vm.name + ".local";
    vm.description = "simulated VM " + vm.name;
    vm.state = state;
    vm.os_type = os_type;
    vm.os_version = os_version;
    vm.ram_mib = 2048;
    vm.cpu_count = 2;
    vm.vnc_mode = HVX_VNC_MODE_AUTO;
    // Each device reference is used up before the next add_device call, which may move the
    // vector's elements.
    auto& hdd = vm.add_device(HVX_DEV_TYPE_HARD_DISK);
    hdd.disk_size_mib = 65536;
    hdd.image_path = "/qz/vmprivate/" + vm.name + "/harddisk.hdd";
    hdd.serial = "SIM" + vm.name;
    auto& cd = vm.add_device(HVX_DEV_TYPE_OPTICAL_DISK);
    cd.image_path = "";
    auto& net = vm.add_device(HVX_DEV_TYPE_NET_ADAPTER);
    net.emulated_type = HVX_NET_EMUL_BRIDGED;
    // Derive distinct, stable addresses from the last digits of the uuid.
    const std::string tail = vm.uuid.substr(vm.uuid.size() - 3, 2);
    net.mac = "001C420000" + tail;
    net.vn_id = "Bridged";
    net.addresses = {"10.0.0." + std::to_string(std::stoi(tail, nullptr, 16)) + "/24"};
    return vm;
}

Scenario default_scenario() {
    Scenario s;
    Host& h = s.local;
    h.config.uuid = "{5b1c6f64-8a43-4c5e-9d1a-000000000001}";
    h.config.hostname = "sim-host.example";
    h.config.cpu_model = "Simulated CPU @ 3.00GHz";
    h.config.cpu_count = 16;
    h.config.cpu_speed_mhz = 3000;
    h.config.ram_mib = 65536;
    h.config.os_text = "Simulated Linux 6.1";
    // Sizes are in bytes. The ull suffix makes the product 64-bit: 512 GiB is 549755813888, far
    // beyond a 32-bit int.
    h.config.hard_disks = {{"sda", "/dev/sda", 512ull * 1024 * 1024 * 1024},
                           {"sdb", "/dev/sdb", 2048ull * 1024 * 1024 * 1024}};
    h.config.optical_disks = {{"sr0", "/dev/sr0"}};
    h.config.net_adapters = {{"eth0", "eth0", "52:54:00:12:34:56", 0, {"192.0.2.10/24"}},
                             {"eth1", "eth1", "52:54:00:12:34:57", 100, {}}};
    h.config.pci_devices = {{"GPU", "0000:01:00.0", 3, 0, 0}};
    // In this table a version code holds its type's code in the high byte: 0x0802 belongs to type
    // 8. The VMs and templates below refer to these codes, so change them together.
    h.oses = {
        {9,
         "Linux",
         {{0x0901, "ubuntu", HVX_OS_SUPPORTED},
          {0x0902, "debian", HVX_OS_SUPPORTED},
          {0x0903, "centos", HVX_OS_EXPERIMENTAL}}},
        {8,
         "Windows",
         {{0x0801, "win-2019", HVX_OS_SUPPORTED}, {0x0802, "win-2022", HVX_OS_SUPPORTED}}},
        {12, "Other", {}},
    };
    h.templates = {
        {"ubuntu-22.04-x86_64", "Ubuntu 22.04 container", "ubuntu-22.04-x86_64", 0, 9, 0x0901,
         HVX_CT_CPU_MODE_64, 1},
        {"debian-12-x86_64", "Debian 12 container", "debian-12-x86_64", 0, 9, 0x0902,
         HVX_CT_CPU_MODE_64, 0},
        {"legacy-appliance", "not an OS template", "", 1, 9, 0x0901, HVX_CT_CPU_MODE_32, 0},
    };
    // The id must stay equal to the vn_id that make_vm writes into its adapters, and the MAC and
    // adapter name repeat those of eth0 in the host configuration above.
    Vn bridged;
    bridged.id = "Bridged";
    bridged.description = "Bridged to eth0";
    bridged.type = HVX_VN_TYPE_BRIDGED;
    bridged.bound_mac = "52:54:00:12:34:56";
    bridged.adapter = "eth0";
    Vn host_only;
    host_only.id = "Host-Only";
    host_only.description = "Host-only network";
    host_only.type = HVX_VN_TYPE_HOST_ONLY;
    host_only.adapter = "vnic1";
    host_only.host_ip = "10.37.130.2";
    host_only.dhcp_ip = "10.37.130.1";
    host_only.netmask = "255.255.255.0";
    host_only.host_ip6 = "fdb2:2c26:f4e4:1::1";
    host_only.dhcp_ip6 = "fdb2:2c26:f4e4:1::2";
    host_only.netmask6 = "ffff:ffff:ffff:ffff::";
    host_only.dhcp = 1;
    host_only.dhcp6 = 1;
    host_only.nat = 1;
    h.vns = {bridged, host_only};
    h.vms.push_back(
        make_vm("{4f1e0d2c-1111-4a5b-8c9d-00000000000a}", "web-01", HVX_VMS_RUNNING, 9, 0x0901));
    h.vms.push_back(
        make_vm("{4f1e0d2c-2222-4a5b-8c9d-00000000000b}", "db-01", HVX_VMS_STOPPED, 9, 0x0902));
    h.vms.push_back(
        make_vm("{4f1e0d2c-3333-4a5b-8c9d-00000000000c}", "win-01", HVX_VMS_SUSPENDED, 8, 0x0802));
    h.vms.push_back(
        make_vm("{4f1e0d2c-4444-4a5b-8c9d-00000000000d}", "paused-01", HVX_VMS_PAUSED, 9, 0x0901));
    Vm tmpl = make_vm("{4f1e0d2c-5555-4a5b-8c9d-00000000000e}", "ubuntu-template", HVX_VMS_STOPPED,
                      9, 0x0901);
    tmpl.is_template = 1;
    h.vms.push_back(tmpl);
    // Only running and paused VMs hold a port. Here web-01 gets 5901 and paused-01 gets 5902, and
    // the counter is left at 5903.
    for (auto& vm : h.vms) {
        if ((vm.state == HVX_VMS_RUNNING || vm.state == HVX_VMS_PAUSED) && vm.wants_vnc_port()) {
            vm.vnc_port = h.next_vnc_port++;
        }
    }

    // The remote shares the local hardware description and OS catalogue but has its own uuid and
    // hostname. Its VM, network and template lists stay empty.
    RemoteHost remote;
    remote.address = "198.51.100.20";
    remote.port = 64000;
    remote.host.config = h.config;
    remote.host.config.uuid = "{5b1c6f64-8a43-4c5e-9d1a-000000000002}";
    remote.host.config.hostname = "sim-remote.example";
    remote.host.oses = h.oses;
    s.remotes.push_back(std::move(remote));
    return s;
}

namespace {

// A missing key and an explicit null both give the fallback. A value of an unsuitable type is not
// replaced by it: the JSON library throws, and the whole parse fails.
template <class T>
T get(const json& j, const char* key, T fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return fallback;
    }
    return it->get<T>();
}

std::vector<std::string> get_strings(const json& j, const char* key) {
    return get<std::vector<std::string>>(j, key, {});
}

// A non-negative number is taken as the state code without a check against the names below, which
// lets a scenario use states that have no name here. Anything else must be one of the lower-case
// names, or this throws.
uint32_t parse_state(const json& j) {
    if (j.is_number_unsigned()) {
        return j.get<uint32_t>();
    }
    static const std::pair<const char*, uint32_t> names[] = {
        {"stopped", HVX_VMS_STOPPED},     {"running", HVX_VMS_RUNNING},
        {"paused", HVX_VMS_PAUSED},       {"suspended", HVX_VMS_SUSPENDED},
        {"starting", HVX_VMS_STARTING},   {"stopping", HVX_VMS_STOPPING},
        {"migrating", HVX_VMS_MIGRATING}, {"unknown", HVX_VMS_UNKNOWN},
    };
    auto text = j.get<std::string>();
    for (auto& [name, code] : names) {
        if (text == name) {
            return code;
        }
    }
    throw std::runtime_error("unknown VM state \"" + text + "\"");
}

// Works like parse_state: a non-negative number passes through as the kind, so kinds without a
// short name can still be given.
uint32_t parse_device_kind(const json& j) {
    if (j.is_number_unsigned()) {
        return j.get<uint32_t>();
    }
    auto text = j.get<std::string>();
    if (text == "hdd")
        return HVX_DEV_TYPE_HARD_DISK;
    if (text == "cdrom")
        return HVX_DEV_TYPE_OPTICAL_DISK;
    if (text == "net")
        return HVX_DEV_TYPE_NET_ADAPTER;
    if (text == "sound")
        return HVX_DEV_TYPE_SOUND;
    if (text == "usb")
        return HVX_DEV_TYPE_USB;
    throw std::runtime_error("unknown device kind \"" + text + "\"");
}

// Only the uuid is required. The fallbacks are not those of make_vm: a VM described by just a uuid
// is stopped, with 1024 MiB, one CPU, no devices and VNC disabled.
Vm parse_vm(const json& j) {
    Vm vm;
    vm.uuid = j.at("uuid").get<std::string>();
    vm.name = get<std::string>(j, "name", "");
    vm.description = get<std::string>(j, "description", "");
    vm.hostname = get<std::string>(j, "hostname", "");
    vm.os_template = get<std::string>(j, "os_template", "");
    vm.vm_type = get<uint32_t>(j, "vm_type", HVX_VM_TYPE_VM);
    vm.os_type = get<uint32_t>(j, "os_type", 0);
    vm.os_version = get<uint32_t>(j, "os_version", 0);
    vm.ram_mib = get<uint32_t>(j, "ram_mib", 1024);
    vm.cpu_count = get<uint32_t>(j, "cpu_count", 1);
    vm.iops_limit = get<uint32_t>(j, "iops_limit", 0);
    vm.autostart = get<uint32_t>(j, "autostart", 0);
    vm.efi = get<uint32_t>(j, "efi", 0);
    vm.vnc_mode = get<uint32_t>(j, "vnc_mode", HVX_VNC_MODE_DISABLED);
    vm.is_template = get<uint32_t>(j, "is_template", 0);
    vm.ram_hotplug = get<uint32_t>(j, "ram_hotplug", 0);
    vm.cpu_hotplug = get<uint32_t>(j, "cpu_hotplug", 0);
    vm.cpu_limit = {get<uint32_t>(j, "cpu_limit", 0),
                    get<uint32_t>(j, "cpu_limit_type", HVX_CPU_LIMIT_MHZ)};
    // Only the amount can be set; the unit is always bytes, unlike the CPU limit, whose type is
    // read too.
    vm.io_limit = {get<uint32_t>(j, "io_limit", 0), HVX_IO_LIMIT_BYTES};
    vm.mem_guarantee = {get<uint32_t>(j, "mem_guarantee", 0),
                        get<uint32_t>(j, "mem_guarantee_kind", HVX_MEM_GUARANTEE_AUTO)};
    // Without this key the VM keeps the stopped state that a new Vm starts with.
    if (j.contains("state")) {
        vm.state = parse_state(j.at("state"));
    }
    for (const auto& dj : get<json>(j, "devices", json::array())) {
        // A device without a kind throws. The reference stays good for the whole loop body, as the
        // next device is added only in the next round.
        auto& d = vm.add_device(parse_device_kind(dj.at("kind")));
        // The automatic index is just the fallback. A given index counts for later devices: a
        // first disk with index 1 leaves 0 for the second and 2 for the third, if those name none.
        d.index = get<uint32_t>(dj, "index", d.index);
        d.emulated_type = get<uint32_t>(dj, "emulated_type", 0);
        d.iface_type = get<uint32_t>(dj, "iface_type", 0);
        // Must follow the line that reads the index, since it falls back to the final value: index
        // 3 with no stack_index gives 3 for both.
        d.stack_index = get<uint32_t>(dj, "stack_index", d.index);
        d.connected = get<uint32_t>(dj, "connected", 1);
        d.enabled = get<uint32_t>(dj, "enabled", 1);
        d.image_path = get<std::string>(dj, "image_path", "");
        d.disk_size_mib = get<uint32_t>(dj, "size_mib", 0);
        d.serial = get<std::string>(dj, "serial", "");
        d.mac = get<std::string>(dj, "mac", "");
        d.vn_id = get<std::string>(dj, "vn", "");
        d.gateway = get<std::string>(dj, "gateway", "");
        d.bound_adapter = get<std::string>(dj, "adapter", "");
        d.addresses = get_strings(dj, "addresses");
        d.dns = get_strings(dj, "dns");
        d.search_domains = get_strings(dj, "search_domains");
        d.dhcp = get<uint32_t>(dj, "dhcp", 0);
        d.dhcp6 = get<uint32_t>(dj, "dhcp6", 0);
        d.passthrough = get<uint32_t>(dj, "passthrough", 0);
        d.prevent_mac_spoof = get<uint32_t>(dj, "prevent_mac_spoof", 0);
        d.prevent_ip_spoof = get<uint32_t>(dj, "prevent_ip_spoof", 0);
        d.prevent_promisc = get<uint32_t>(dj, "prevent_promisc", 0);
    }
    return vm;
}

// The id is required, as find_vn looks networks up by it; a network is enabled unless the document
// says otherwise.
Vn parse_vn(const json& j) {
    Vn vn;
    vn.id = j.at("id").get<std::string>();
    vn.description = get<std::string>(j, "description", "");
    vn.type = get<uint32_t>(j, "type", HVX_VN_TYPE_HOST_ONLY);
    vn.bound_mac = get<std::string>(j, "bound_mac", "");
    vn.adapter = get<std::string>(j, "adapter", "");
    vn.host_ip = get<std::string>(j, "host_ip", "");
    vn.host_ip6 = get<std::string>(j, "host_ip6", "");
    vn.dhcp_ip = get<std::string>(j, "dhcp_ip", "");
    vn.dhcp_ip6 = get<std::string>(j, "dhcp_ip6", "");
    vn.netmask = get<std::string>(j, "netmask", "");
    vn.netmask6 = get<std::string>(j, "netmask6", "");
    vn.vlan = get<uint16_t>(j, "vlan", 0);
    vn.enabled = get<uint32_t>(j, "enabled", 1);
    vn.dhcp = get<uint32_t>(j, "dhcp", 0);
    vn.dhcp6 = get<uint32_t>(j, "dhcp6", 0);
    vn.nat = get<uint32_t>(j, "nat", 0);
    return vn;
}

// Lays a JSON object over a host that already holds values. Single values are replaced one by one,
// but a list that is present replaces the old list as a whole, so an empty array clears it.
void parse_host(const json& j, Host& h) {
    if (auto it = j.find("config"); it != j.end()) {
        const json& c = *it;
        HostConfig& hc = h.config;
        hc.uuid = get<std::string>(c, "uuid", hc.uuid);
        hc.hostname = get<std::string>(c, "hostname", hc.hostname);
        hc.cpu_model = get<std::string>(c, "cpu_model", hc.cpu_model);
        hc.cpu_count = get<uint32_t>(c, "cpu_count", hc.cpu_count);
        hc.cpu_speed_mhz = get<uint32_t>(c, "cpu_speed_mhz", hc.cpu_speed_mhz);
        hc.ram_mib = get<uint32_t>(c, "ram_mib", hc.ram_mib);
        hc.os_text = get<std::string>(c, "os_text", hc.os_text);
        // The contains check is needed before the subscript, because indexing a const json object
        // with a missing key is undefined behaviour. The other lists here follow the same pattern.
        if (c.contains("hard_disks")) {
            hc.hard_disks.clear();
            for (const auto& d : c["hard_disks"]) {
                hc.hard_disks.push_back({get<std::string>(d, "name", ""),
                                         get<std::string>(d, "id", ""),
                                         get<uint64_t>(d, "size", 0)});
            }
        }
        if (c.contains("optical_disks")) {
            hc.optical_disks.clear();
            for (const auto& d : c["optical_disks"]) {
                hc.optical_disks.push_back(
                    {get<std::string>(d, "name", ""), get<std::string>(d, "id", "")});
            }
        }
        if (c.contains("net_adapters")) {
            hc.net_adapters.clear();
            for (const auto& d : c["net_adapters"]) {
                hc.net_adapters.push_back(
                    {get<std::string>(d, "name", ""), get<std::string>(d, "id", ""),
                     get<std::string>(d, "mac", ""), get<uint16_t>(d, "vlan", 0),
                     get_strings(d, "addresses")});
            }
        }
        if (c.contains("pci_devices")) {
            hc.pci_devices.clear();
            for (const auto& d : c["pci_devices"]) {
                hc.pci_devices.push_back({get<std::string>(d, "name", ""),
                                          get<std::string>(d, "id", ""),
                                          get<uint32_t>(d, "type", 0), get<uint32_t>(d, "state", 0),
                                          get<uint32_t>(d, "connected", 0)});
            }
        }
    }
    if (j.contains("oses")) {
        h.oses.clear();
        for (const auto& t : j["oses"]) {
            // Type and version codes are required, since guest_name finds entries by code; names
            // may be left out.
            OsType type{t.at("code").get<uint8_t>(), get<std::string>(t, "name", ""), {}};
            for (const auto& v : get<json>(t, "versions", json::array())) {
                type.versions.push_back({v.at("code").get<uint16_t>(),
                                         get<std::string>(v, "name", ""),
                                         get<uint32_t>(v, "support", HVX_OS_SUPPORTED)});
            }
            h.oses.push_back(std::move(type));
        }
    }
    if (j.contains("templates")) {
        h.templates.clear();
        for (const auto& t : j["templates"]) {
            h.templates.push_back(
                {get<std::string>(t, "name", ""), get<std::string>(t, "description", ""),
                 get<std::string>(t, "os_template", ""), get<uint32_t>(t, "type", 0),
                 get<uint32_t>(t, "os_type", 0), get<uint32_t>(t, "os_version", 0),
                 get<uint32_t>(t, "cpu_mode", HVX_CT_CPU_MODE_64), get<uint32_t>(t, "cached", 0)});
        }
    }
    if (j.contains("vns")) {
        h.vns.clear();
        for (const auto& v : j["vns"]) {
            h.vns.push_back(parse_vn(v));
        }
    }
    if (j.contains("vms")) {
        h.vms.clear();
        for (const auto& v : j["vms"]) {
            h.vms.push_back(parse_vm(v));
        }
    }
    // Runs even when the document gives no VMs, so kept VMs are numbered afresh from the counter's
    // present value. For the local host that is 5903, as default_scenario has used two ports; a
    // remote built by parse_scenario starts at 5901.
    for (auto& vm : h.vms) {
        vm.vnc_port = 0;
        if ((vm.state == HVX_VMS_RUNNING || vm.state == HVX_VMS_PAUSED) && vm.wants_vnc_port()) {
            vm.vnc_port = h.next_vnc_port++;
        }
    }
}

}  // namespace

// Malformed JSON throws at the parse, before anything is built.
Scenario parse_scenario(std::string_view json_text) {
    json j = json::parse(json_text);
    // Anything the document leaves out keeps the built-in host's value.
    Scenario s = default_scenario();
    s.job_delay_ms = get<uint32_t>(j, "job_delay_ms", 0);
    s.callback_threads = get<uint32_t>(j, "callback_threads", 1);
    // The local host must be finished before the remotes, which copy its configuration and OS
    // catalogue.
    if (j.contains("host")) {
        parse_host(j["host"], s.local);
    }
    // Without this key the built-in remote stays, with the configuration it copied from the
    // built-in host; changes made under "host" do not reach it. An empty array leaves no remotes.
    if (j.contains("remote_hosts")) {
        s.remotes.clear();
        for (const auto& r : j["remote_hosts"]) {
            RemoteHost remote;
            remote.address = r.at("address").get<std::string>();
            remote.port = r.at("port").get<uint32_t>();
            remote.require_key = get<bool>(r, "require_key", true);
            remote.host.config = s.local.config;
            // Numbers the remotes from 2, since the built-in local host ends in 1, and pads with
            // zeros to 12 digits. The first remote gets eleven zeros and "2", the tenth gets ten
            // zeros and "11". The size is read before this remote is added to the list.
            remote.host.config.uuid =
                "{5b1c6f64-8a43-4c5e-9d1a-" +
                std::string(12 - std::to_string(s.remotes.size() + 2).size(), '0') +
                std::to_string(s.remotes.size() + 2) + "}";
            remote.host.config.hostname = remote.address;
            remote.host.oses = s.local.oses;
            remote.host.vms.clear();
            // Applied after the copied values, so the document's own uuid, hostname or OS list for
            // this remote wins over them. Its VMs, networks and templates come from here alone.
            if (r.contains("host")) {
                parse_host(r["host"], remote.host);
            }
            s.remotes.push_back(std::move(remote));
        }
    }
    return s;
}

}  // namespace korb_sim
