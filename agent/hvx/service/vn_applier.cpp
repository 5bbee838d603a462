/*
 * Copies a create request onto a network object one setter at a time. The kind text is first
 * mapped to the SDK's number, and a description, MAC or tag that holds its "not given" value is
 * skipped. A failing setter stops the rest, so the object keeps the values written before it.
 */
#include "agent/hvx/service/vn_applier.hpp"

#include <korb/try.hpp>

#include "agent/hvx/sdk/vn_config.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::service {

namespace {

constexpr std::uint32_t kVnTypeBridged = 0;
constexpr std::uint32_t kVnTypeHostOnly = 1;

// The match is exact and case-sensitive: "bridged" or an empty kind takes the warning path and
// gives 1.
std::uint32_t vn_type_of(std::string_view kind) {
    if (kind == "BRIDGED") {
        return kVnTypeBridged;
    }
    if (kind != "HOST_ONLY") {
        KORB_WARN(kLogTarget, "Unknown VN kind '{}', defaulting to HOST_ONLY", log::escaped(kind));
    }
    return kVnTypeHostOnly;
}

}  // namespace

korb::Expected<void, Error> apply_vn_configuration(const CreateVnRequest& request,
                                                   const sdk::VnConfig& vn) {
    const std::uint32_t type = vn_type_of(request.kind);
    KORB_INFO(kLogTarget, "Setting VN type to {}", type);
    KORB_TRY(vn.set_type(type));
    KORB_INFO(kLogTarget, "Setting VN name to {}", log::escaped(request.name));
    KORB_TRY(vn.set_name(request.name));
    if (!request.description.empty()) {
        KORB_INFO(kLogTarget, "Setting VN description to {}", log::escaped(request.description));
        KORB_TRY(vn.set_description(request.description));
    }
    if (!request.bound_mac.empty()) {
        KORB_INFO(kLogTarget, "Setting VN bound mac to {}", log::escaped(request.bound_mac));
        KORB_TRY(vn.set_bound_mac(request.bound_mac));
    }
    // Any other tag goes to the setter as given; its range is not tested here.
    if (request.vlan_tag != 0) {
        KORB_INFO(kLogTarget, "Setting VN vlan tag to {}", request.vlan_tag);
        KORB_TRY(vn.set_vlan_tag(request.vlan_tag));
    }
    return {};
}

}  // namespace korb_agent::hvx::service
