/*
 * Turns hardware records into JSON objects with a fixed set of keys, one overload per record type;
 * a field never set shows its protobuf default instead of dropping out.
 */
#include "common/proto/hardware_json.hpp"

#include <cstdint>

namespace korb_common::proto {

using nlohmann::json;

// Numbers go in with their unsigned types so that nlohmann keeps them exact (number_unsigned).
json to_json(const ServerDisk& disk) {
    return json::object({
        {"id", disk.id()},
        {"name", disk.name()},
        {"size", static_cast<std::uint64_t>(disk.size())},
    });
}

json to_json(const ServerCdrom& cdrom) {
    return json::object({
        {"id", cdrom.id()},
        {"name", cdrom.name()},
    });
}

json to_json(const ServerIface& iface) {
    // Starts as an explicit array because a default json value is null: an interface without
    // addresses must give [].
    json ips = json::array();
    for (const auto& ip : iface.ips())
        ips.push_back(ip);
    return json::object({
        {"id", iface.id()},
        {"name", iface.name()},
        {"mac", iface.mac()},
        {"ips", std::move(ips)},
        {"vlan_tag", static_cast<std::uint32_t>(iface.vlan_tag())},
    });
}

json to_json(const ServerPci& pci) {
    return json::object({
        {"id", pci.id()},
        {"name", pci.name()},
        {"state", pci.state()},
        {"kind", pci.kind()},
        {"connected", pci.connected()},
    });
}

}  // namespace korb_common::proto
