// The log target of the service.
#pragma once

namespace korb_agent::hvx::service {

inline constexpr const char* kLogTarget = "korb_agent::hvx::service";

}  // namespace korb_agent::hvx::service
