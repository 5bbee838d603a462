/*
 * Builds the debug text of a StateUpdate. The public debug visits the variant with Debug, which
 * has an overload for each alternative, so an alternative added without one does not compile. SDK
 * objects are rendered by hvx::debug, and vectors of them go through list.
 */
#include "agent/hvx/notifications/state_update.hpp"

#include <fmt/format.h>

#include "agent/hvx/wrapper.hpp"
#include "agent/log/escape.hpp"

namespace korb_agent::hvx::notifications {

namespace {

// The separator goes in front of each item but the first, so an empty vector gives "[]" and items
// a, b and c give "[a, b, c]".
template <class W>
std::string list(const std::vector<W>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += hvx::debug(items[i]);
    }
    out += "]";
    return out;
}

struct Debug {
    std::string operator()(const VmConfigUpdate& u) const {
        return "VmConfigUpdate(" + hvx::debug(u.config) + ")";
    }
    std::string operator()(const VmConfigListUpdate& u) const {
        return "VmConfigListUpdate(" + list(u.configs) + ")";
    }
    std::string operator()(const VmStateUpdate& u) const {
        // Unqualified debug is found through the state's own namespace; this namespace's debug
        // hides hvx::debug, hence the qualifier elsewhere.
        return fmt::format("VmStateUpdate({}, {})", log::quoted(u.vm_uuid), debug(u.state));
    }
    std::string operator()(const VmDeleted& u) const {
        return "VmDeleted(" + log::quoted(u.vm_uuid) + ")";
    }
    std::string operator()(const ServerConfigUpdate& u) const {
        return "ServerConfigUpdate(" + hvx::debug(u.config) + ", " + hvx::debug(u.server) + ")";
    }
    std::string operator()(const ServerInfoUpdate& u) const {
        return "ServerInfoUpdate(" + hvx::debug(u.info) + ")";
    }
    std::string operator()(const VnListUpdate& u) const {
        return "VnListUpdate(" + list(u.vns) + ")";
    }
    std::string operator()(const CtTemplateListUpdate& u) const {
        return "CtTemplateListUpdate(" + list(u.templates) + ")";
    }
    std::string operator()(const ServerDisconnected&) const { return "ServerDisconnected"; }
    std::string operator()(const TaskStateUpdate& u) const {
        // Doubled braces print as single ones.
        return fmt::format("TaskStateUpdate {{ task_id: {}, state: {}, message: {} }}",
                           log::quoted(u.task_id), debug(u.state), log::quoted(u.message));
    }
};

}  // namespace

std::string debug(const StateUpdate& update) {
    return std::visit(Debug{}, update);
}

}  // namespace korb_agent::hvx::notifications
