// Identifiers that the compute service makes or takes from a request: task ids, request ids and
// the stamp of every StateEvent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/net/http_model.hpp"

namespace korb_agent::compute {

// A random version-4 UUID as lower-case hyphenated text (8-4-4-4-12).
std::string new_uuid_v4();

// Whole seconds since the Unix epoch by the system clock; 0 when the clock reads earlier.
std::int64_t unix_seconds_now();

// Whether `text` is a UUID in one of the four accepted forms: 32 hex digits; 8-4-4-4-12; the
// hyphenated form in curly braces; the hyphenated form behind "urn:uuid:". Digits of either case.
bool is_accepted_uuid_text(std::string_view text);

// The value of "x-task-id" exactly as sent when it is an accepted UUID text of visible ASCII
// (DEBUG "Found task ID '{}' in metadata key '{}'"); otherwise a new v4 UUID (DEBUG "Generated
// new task ID: {}").
std::string extract_or_generate_task_id(const net::Headers& metadata);

// The same rule for "x-request-id".
std::string extract_or_generate_request_id(const net::Headers& metadata);

}  // namespace korb_agent::compute
