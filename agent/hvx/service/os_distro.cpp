#include "agent/hvx/service/os_distro.hpp"

#include "agent/hvx/sdk/server.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::service {

std::optional<std::uint32_t> find_os_version(const sdk::Server& server, std::string_view name) {
    auto version = server.get_os_distro_id(name);
    if (version) {
        return *version;
    }
    // `InvalidParameter` is the catalogue's "no such name"; any other error is a failed read.
    if (version.error().kind() == Error::Kind::InvalidParameter) {
        KORB_WARN("korb_agent::hvx::service", "Unknown OS distro '{}', not applied",
                  log::escaped(name));
    }
    return std::nullopt;
}

}  // namespace korb_agent::hvx::service
