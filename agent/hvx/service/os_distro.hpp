// The guest OS version code of a distribution name, for the appliers that write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korb_agent::hvx::sdk {
struct Server;
}

namespace korb_agent::hvx::service {

// The version code of the first entry of `server`'s guest OS catalogue named exactly `name`.
// None when no entry is (WARN "Unknown OS distro '{}', not applied") or when the catalogue
// cannot be read; neither is a failure of the caller.
std::optional<std::uint32_t> find_os_version(const sdk::Server& server, std::string_view name);

}  // namespace korb_agent::hvx::service
