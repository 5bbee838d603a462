/*
 * Shared helpers for the conversions: one trims the braces around SDK uuids, the other copies an
 * SDK text list into a protocol field and turns an SDK failure into the conversion error.
 */
#include "agent/compute/convert/conversion_support.hpp"

#include <utility>

namespace korb_agent::compute {

std::string strip_uuid_braces(std::string_view text) {
    const auto is_brace = [](char c) { return c == '{' || c == '}'; };
    // Testing for empty first keeps front() off an empty view; a text of braces alone, such as
    // "{}", comes out empty.
    while (!text.empty() && is_brace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_brace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

korb::Expected<void, Error> read_strings_list(
    korb::Expected<hvx::sdk::StringsList, hvx::Error> list,
    google::protobuf::RepeatedPtrField<std::string>& out) {
    if (!list) {
        return conversion_failed(list.error());
    }
    // Owned here, so the handle goes when this returns, whatever the outcome.
    const hvx::sdk::StringsList texts = std::move(*list);
    const auto count = texts.get_count();
    if (!count) {
        return conversion_failed(count.error());
    }
    // A count of 0 succeeds and leaves `out` untouched.
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto item = texts.get_item(i);
        if (!item) {
            return conversion_failed(item.error());
        }
        out.Add(std::move(*item));
    }
    return {};
}

}  // namespace korb_agent::compute
