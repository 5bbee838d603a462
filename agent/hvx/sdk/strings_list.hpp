// `StringsList`: the SDK's list of texts, indexed from 0.
//
// The agent builds one from its own texts for a network adapter's addresses, name servers or
// search domains, and reads those that host and VM adapters hand out. Whoever holds the list
// owns its one SDK reference; the list is never copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct StringsList : TypedWrapper<StringsList> {
    using TypedWrapper::TypedWrapper;

    StringsList(StringsList&&) noexcept = default;
    StringsList& operator=(StringsList&&) noexcept = default;
    StringsList(const StringsList&) = delete;
    StringsList& operator=(const StringsList&) = delete;

    // A new list holding `texts` in their order. A failed creation is logged; the first text
    // that cannot be added ends it, unlogged, and the list is released (later texts are not
    // tried).
    static korb::Expected<StringsList, Error> from_vec(const std::vector<std::string>& texts);

    korb::Expected<std::uint32_t, Error> get_count() const {
        return get_number<ep::HvxStrList_GetItemsCount>(handle);
    }

    // The text at `index`; a refused fetch is logged as "HVX_SDK: get_item() failed.".
    korb::Expected<std::string, Error> get_item(std::uint32_t index) const {
        return get_string<ep::HvxStrList_GetItem>(handle, "get_item", index);
    }

    // Appends a copy of `text`. A text holding a NUL byte is `InvalidParameter`, with no SDK
    // call; an SDK refusal is returned without a log line.
    korb::Expected<void, Error> add_item(std::string_view text) const;
};

}  // namespace korb_agent::hvx::sdk
