// A simulated host of many VMs, for tests whose answers must be large: the scenario that
// `scripts/sim-host --scenario` reads (AgentOptions::scenario) and the ids of its VMs.
#pragma once

#include <cstdio>
#include <string>

namespace korb_test {

// The uuid of VM `i` of such a host, without braces.
inline std::string many_vms_uuid(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "5e1f0c3a-0000-4000-8000-%012d", i);
    return text;
}

// `count` stopped VMs named `name` and their number ("fleet-vm-0042"), each with a description,
// a disk and an adapter on the network "Bridged": some 330 bytes each in a ListVes answer.
inline std::string many_vms_scenario(int count, const std::string& name) {
    std::string vms;
    for (int i = 0; i < count; ++i) {
        char vm[768];
        std::snprintf(vm, sizeof vm,
                      R"({"uuid": "{%s}", "name": "%s-%04d", "state": "stopped",)"
                      R"( "os_type": 9, "os_version": 2305, "ram_mib": 2048, "cpu_count": 2,)"
                      R"( "description": "one of the many VMs of a host whose answers are large",)"
                      R"( "devices": [{"kind": "hdd", "size_mib": 20480,)"
                      R"( "image_path": "/qz/vmprivate/%s-%04d/harddisk.hdd"},)"
                      R"( {"kind": "net", "mac": "001C42%06X", "vn": "Bridged",)"
                      R"( "addresses": ["192.0.2.%d/24"]}]})",
                      many_vms_uuid(i).c_str(), name.c_str(), i, name.c_str(), i, i, i % 250 + 1);
        vms += (i == 0 ? "" : ",\n") + std::string(vm);
    }
    return "{\"host\": {\"vms\": [\n" + vms + "\n]}}\n";
}

}  // namespace korb_test
