// `CtTemplate`: one container template the service offers (SDK handle type 0x10000049), from
// the `Server::get_ct_templates_list` job. Read-only; codes and the truth value come back as
// the SDK writes them. Debug form: "CtTemplate { handle: UntypedHandle { handle: 0x... } }".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct CtTemplate : TypedWrapper<CtTemplate> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "CtTemplate";
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_CT_TEMPLATE;

    korb::Expected<std::string, Error> get_name() const {
        return get_string<ep::HvxCtTemplate_GetName>(handle, "get_name");
    }
    korb::Expected<std::string, Error> get_description() const {
        return get_string<ep::HvxCtTemplate_GetDescription>(handle, "get_description");
    }
    // Only type 0 templates are offered to clients; choosing is the caller's business.
    korb::Expected<std::uint32_t, Error> get_type() const {
        return get_number<ep::HvxCtTemplate_GetType>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_os_type() const {
        return get_number<ep::HvxCtTemplate_GetOsType>(handle);
    }
    korb::Expected<std::uint32_t, Error> get_os_version() const {
        return get_number<ep::HvxCtTemplate_GetOsVersion>(handle);
    }
    korb::Expected<std::string, Error> get_os_template() const {
        return get_string<ep::HvxCtTemplate_GetOsTemplate>(handle, "get_os_template");
    }
    // 0 32-bit, 1 64-bit.
    korb::Expected<std::uint32_t, Error> get_cpu_mode() const {
        return get_number<ep::HvxCtTemplate_GetCpuMode>(handle);
    }
    korb::Expected<std::uint32_t, Error> is_cached() const {
        return get_flag<ep::HvxCtTemplate_IsCached>(handle);
    }
};

}  // namespace korb_agent::hvx::sdk
