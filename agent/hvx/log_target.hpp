// The log targets of the SDK binding.
#pragma once

namespace korb_agent::hvx {

// Calls into the SDK and what they return.
inline constexpr const char* kSdkLogTarget = "korb_agent::hvx::sdk";
// The SDK's events as they arrive.
inline constexpr const char* kEventLogTarget = "korb_agent::hvx::event";
// Handles released and their failures.
inline constexpr const char* kHandleLogTarget = "korb_agent::hvx::untyped_handle";

}  // namespace korb_agent::hvx
