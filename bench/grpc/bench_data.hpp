// The data the servers of the comparison answer from.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/proto/messages.hpp"

namespace korb_bench {

namespace pb = korb_common::proto;

// What each VE of the served host holds.
//   Full: a running VM with 2 disks and 2 interfaces, as a real host reports one (a list of 100
//         answers about 46.7 KB, one VE about 470 B);
//   Lean: a running VM with 1 disk, no interface, no hostname or description (about 18.8 KB
//         and 190 B).
enum class VeShape { Full, Lean };

// The shape named by the environment variable VE_SHAPE ("full" or "lean"; default lean).
inline VeShape ve_shape_from_env() {
    const char* name = std::getenv("VE_SHAPE");
    const std::string shape = name != nullptr && *name != '\0' ? name : "lean";
    if (shape == "full") {
        return VeShape::Full;
    }
    if (shape == "lean") {
        return VeShape::Lean;
    }
    throw std::invalid_argument("VE_SHAPE must be full or lean, not " + shape);
}

inline pb::Ve make_ve(int i, VeShape shape = VeShape::Full) {
    const bool full = shape == VeShape::Full;
    pb::Ve ve;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "6b1a3d0e-4c2f-4d8e-9a51-%012d", i);
    ve.set_uuid(uuid);
    ve.set_name("web-frontend-" + std::to_string(i));
    ve.set_kind(pb::Ve::VM);
    ve.set_state(pb::VeState(4));
    ve.set_vcpus(4);
    ve.set_memory(std::uint64_t{8192} << 20);
    if (full) {
        ve.set_hostname("web-" + std::to_string(i) + ".example.internal");
        ve.set_description("front-end node");
    }
    ve.set_os_distro("debian12");
    ve.set_os_type("linux");
    ve.set_vnc_ws_port(5700 + static_cast<unsigned>(i));
    ve.mutable_cpu_limit()->set_kind(pb::VeCpuLimit::MHZ);
    ve.mutable_cpu_limit()->set_value(2000);
    for (unsigned d = 0; d < (full ? 2U : 1U); ++d) {
        auto* disk = ve.add_disks();
        disk->set_index(d);
        disk->set_serial("SN0000" + std::to_string(d));
        disk->set_path("/qz/vmprivate/" + std::string(uuid) + "/harddisk" + std::to_string(d) +
                       ".hdd");
        disk->set_size(std::uint64_t{65536} << 20);
        disk->set_connected(true);
        disk->set_enabled(true);
    }
    for (unsigned n = 0; n < (full ? 2U : 0U); ++n) {
        auto* iface = ve.add_ifaces();
        iface->set_index(n);
        iface->set_mode(pb::VeIface::BRIDGED);
        iface->set_iface("net" + std::to_string(n));
        iface->set_network("Bridged");
        iface->set_mac("001C42A0B1C" + std::to_string(n));
        iface->add_ips("10.0." + std::to_string(n) + "." + std::to_string(i % 250 + 2) + "/24");
        iface->add_nameservers("10.0.0.1");
        iface->set_gateway("10.0." + std::to_string(n) + ".1");
        iface->set_connected(true);
        iface->set_enabled(true);
    }
    return ve;
}

inline constexpr int kListSize = 100;

}  // namespace korb_bench
