// JSON values of the server hardware records, as the server picture endpoint embeds them: every
// member always present, integers exact, members ordered by name (nlohmann::json keeps them so).
#pragma once

#include <nlohmann/json.hpp>

#include "common/proto/messages.hpp"

namespace korb_common::proto {

nlohmann::json to_json(const ServerDisk& disk);
nlohmann::json to_json(const ServerCdrom& cdrom);
nlohmann::json to_json(const ServerIface& iface);
nlohmann::json to_json(const ServerPci& pci);

}  // namespace korb_common::proto
