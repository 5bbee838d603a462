// The log target of the agent's own lines.
#pragma once

namespace korb_agent::app {

inline constexpr const char* kLogTarget = "korb_agent";

}  // namespace korb_agent::app
