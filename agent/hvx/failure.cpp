/*
 * Formats failed SDK calls into WARN lines under one log target; the fatal variants log first,
 * because `runtime::fatal` does not return.
 */
#include "agent/hvx/failure.hpp"

#include <fmt/format.h>

#include "agent/hvx/log_target.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx {

void log_call_failed(std::string_view entry, const Error& error) {
    KORB_WARN(kSdkLogTarget, "HVX_SDK: {}() failed: {}", entry, error);
}

void fatal_call_failed(std::string_view entry, const Error& error) {
    std::string message = fmt::format("HVX_SDK: {}() failed: {}", entry, error);
    // Passed as an argument, not as the format string, so braces in the error text are not parsed;
    // logged before the move below empties it.
    KORB_WARN(kSdkLogTarget, "{}", message);
    runtime::fatal(std::move(message));
}

void fatal_call_failed_debug(std::string_view entry, const Error& error) {
    log_call_failed(entry, error);
    runtime::fatal(fmt::format("HVX_SDK: {}() failed: {}", entry, error.debug()));
}

void log_fetch_failed(std::string_view method) {
    KORB_WARN(kSdkLogTarget, "HVX_SDK: {}() failed.", method);
}

}  // namespace korb_agent::hvx
