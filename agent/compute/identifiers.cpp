/*
 * Supplies the ids and timestamps for requests and tasks. An id is taken from the request metadata
 * when its value passes the character check and has one of the accepted UUID spellings; otherwise
 * a fresh random one is used, so callers get an id in either case and no error. Both public
 * extractors share one routine and differ in the metadata key and the log wording.
 */
#include "agent/compute/identifiers.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <optional>

#include "agent/compute/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::compute {

namespace {

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 with hex digits of either case.
bool is_hyphenated(std::string_view t) noexcept {
    if (t.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // At the four dash positions the character must be a dash, elsewhere a hex digit, so a
        // misplaced dash fails in both directions.
        if (dash ? t[i] != '-' : !is_hex(t[i])) {
            return false;
        }
    }
    return true;
}

bool is_simple(std::string_view t) noexcept {
    if (t.size() != 32) {
        return false;
    }
    for (char c : t) {
        if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

// The first value of `key` when it is text of visible ASCII characters only.
std::optional<std::string_view> visible_ascii_value(const net::Headers& metadata,
                                                    std::string_view key) {
    auto value = metadata.get(key);
    if (!value) {
        return std::nullopt;
    }
    for (unsigned char c : *value) {
        // Space and tab pass, other control characters, DEL and bytes from 0x80 up do not. One bad
        // character discards the whole value.
        if ((c < 0x20 && c != '\t') || c >= 0x7f) {
            return std::nullopt;
        }
    }
    return value;
}

struct IdRule {
    std::string_view key;
    std::string_view kind;  // "task" or "request"
};

// An unusable value is treated like a missing one: the caller is not told, and the new id takes
// its place.
std::string extract_or_generate(const net::Headers& metadata, const IdRule& rule) {
    std::string generated = new_uuid_v4();
    if (auto value = visible_ascii_value(metadata, rule.key);
        value && is_accepted_uuid_text(*value)) {
        if (rule.kind == "task") {
            KORB_DEBUG(kLogTarget, "Found task ID '{}' in metadata key '{}'", *value, rule.key);
        } else {
            KORB_DEBUG(kLogTarget, "Found request ID '{}' in metadata key '{}'", *value, rule.key);
        }
        // Returned exactly as received: braces, the URN prefix and upper-case digits are kept, so
        // two spellings of one UUID remain different strings.
        return std::string(*value);
    }
    if (rule.kind == "task") {
        KORB_DEBUG(kLogTarget, "Generated new task ID: {}", generated);
    } else {
        KORB_DEBUG(kLogTarget, "Generated new request ID: {}", generated);
    }
    return generated;
}

}  // namespace

std::string new_uuid_v4() {
    // One generator per thread, so concurrent calls need no lock and the generator is set up only
    // once in each thread.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

std::int64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of a negative number.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

bool is_accepted_uuid_text(std::string_view t) {
    if (is_simple(t) || is_hyphenated(t)) {
        return true;
    }
    // Braces need the hyphenated form inside: 1 + 36 + 1 = 38 characters. 32 plain digits in
    // braces are refused.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
        return is_hyphenated(t.substr(1, 36));
    }
    constexpr std::string_view kUrn = "urn:uuid:";
    // The prefix is matched in lower case only, and the remainder must be the hyphenated form.
    if (t.starts_with(kUrn)) {
        return is_hyphenated(t.substr(kUrn.size()));
    }
    return false;
}

std::string extract_or_generate_task_id(const net::Headers& metadata) {
    return extract_or_generate(metadata, {"x-task-id", "task"});
}

std::string extract_or_generate_request_id(const net::Headers& metadata) {
    return extract_or_generate(metadata, {"x-request-id", "request"});
}

}  // namespace korb_agent::compute
