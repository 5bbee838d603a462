// Finding the network to delete in the host's network list.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace korb_agent::hvx::service {

// The position of the first network, in the order the SDK listed them, whose name equals `name`
// byte for byte. A network whose name cannot be read is passed over and never matches, so a
// read failure can never select a network that was not asked for.
template <class Vn>
std::optional<std::size_t> find_vn_by_name(const std::vector<Vn>& list, std::string_view name) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto read = list[i].get_name();
        if (read && *read == name) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace korb_agent::hvx::service
