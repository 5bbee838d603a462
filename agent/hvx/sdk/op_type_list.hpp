// `OpTypeList`: an SDK list of fixed-width numbers, indexed from 0. The list of OS types holds
// 1-byte codes, the list of one type's versions 2-byte codes; every item is read at exactly
// the list's width. The holder owns the list's one SDK reference; it is never copied.
#pragma once

#include <concepts>
#include <cstdint>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

// The widths that the SDK's number lists hold.
template <class T>
concept OpTypeItem = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t>;

struct OpTypeList : TypedWrapper<OpTypeList> {
    using TypedWrapper::TypedWrapper;

    OpTypeList(OpTypeList&&) noexcept = default;
    OpTypeList& operator=(OpTypeList&&) noexcept = default;
    OpTypeList(const OpTypeList&) = delete;
    OpTypeList& operator=(const OpTypeList&) = delete;

    korb::Expected<std::uint32_t, Error> get_count() const {
        return get_number<ep::HvxOpTypeList_GetItemsCount>(handle);
    }

    // Item `index`, read into a zeroed `T`: std::uint8_t for a list of OS types,
    // std::uint16_t for a list of versions. A refusal is returned without a log line.
    template <OpTypeItem T>
    korb::Expected<T, Error> get_item(std::uint32_t index) const {
        T item = 0;
        if (const HvxResult rc = hvx::detail::call<ep::HvxOpTypeList_GetItem>(raw(), index, &item);
            rc != 0) {
            return korb::unexpected(Error::result(rc));
        }
        return item;
    }
};

}  // namespace korb_agent::hvx::sdk
