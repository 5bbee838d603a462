// The log target of the compute area.
#pragma once

namespace korb_agent::compute {

inline constexpr const char* kLogTarget = "korb_agent::compute";

}  // namespace korb_agent::compute
