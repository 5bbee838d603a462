// The failure reports shared by every SDK accessor. Out of line and cold: the call paths of the
// accessors stay small, and every report reads the same.
#pragma once

#include <string_view>

#include "agent/hvx/error.hpp"

namespace korb_agent::hvx {

// WARN "HVX_SDK: <entry>() failed: <display text of error>".
[[gnu::cold]] void log_call_failed(std::string_view entry, const Error& error);

// The WARN line above, then a fatal error with the same text.
[[noreturn, gnu::cold]] void fatal_call_failed(std::string_view entry, const Error& error);

// The WARN line above, then a fatal error carrying the error's debug form.
[[noreturn, gnu::cold]] void fatal_call_failed_debug(std::string_view entry, const Error& error);

// WARN "HVX_SDK: <method>() failed." for the second call of a string getter.
[[gnu::cold]] void log_fetch_failed(std::string_view method);

}  // namespace korb_agent::hvx
