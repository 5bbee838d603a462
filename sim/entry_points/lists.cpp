// HvxStrList_, HvxOpTypeList_: the list objects.
#include <cstring>

#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

// Serves two kinds of list: string lists, which callers can extend, and lists of numeric codes,
// which these calls only read. String lists lock their mutex around each access because an append
// may run beside a read; the code lists are read without a lock.
HvxResult HvxStrList_GetItemsCount(HvxHandle list, uint32_t* count) {
    return with<StringsListObj>(list, [&](StringsListObj& o) {
        std::lock_guard lock(o.mu);
        return put(count, static_cast<uint32_t>(o.items.size()));
    });
}

HvxResult HvxStrList_AddItem(HvxHandle list, const char* text) {
    if (text == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    return with<StringsListObj>(list, [&](StringsListObj& o) {
        std::lock_guard lock(o.mu);
        o.items.emplace_back(text);
        return HVX_OK;
    });
}

HvxResult HvxStrList_GetItem(HvxHandle list, uint32_t index, char* buf, uint32_t* size) {
    if (auto code = Control::instance().take_fault(Ep::HvxStrList_GetItem, index)) {
        return *code;
    }
    std::string text;
    auto rc = with<StringsListObj>(list, [&](StringsListObj& o) {
        std::lock_guard lock(o.mu);
        if (index >= o.items.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        // Copied under the lock, because an append on another thread could move the stored items
        // while put_text is still reading.
        text = o.items[index];
        return HVX_OK;
    });
    return rc ? rc : put_text(Ep::HvxStrList_GetItem, std::move(text), buf, size);
}

HvxResult HvxOpTypeList_GetItemsCount(HvxHandle list, uint32_t* count) {
    return with<OpTypeListObj>(
        list, [&](OpTypeListObj& o) { return put(count, static_cast<uint32_t>(o.items.size())); });
}

HvxResult HvxOpTypeList_GetItem(HvxHandle list, uint32_t index, void* item) {
    if (auto code = Control::instance().take_fault(Ep::HvxOpTypeList_GetItem, index)) {
        return *code;
    }
    return with<OpTypeListObj>(list, [&](OpTypeListObj& o) {
        if (item == nullptr || index >= o.items.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        // The list's width decides how many bytes go to the untyped item: one for width 1,
        // otherwise two. The caller's buffer must be at least that large. A width of 1 keeps only
        // the low byte, so 0x0102 would arrive as 0x02. With memcpy the buffer needs no particular
        // alignment.
        if (o.width == 1) {
            auto v = static_cast<uint8_t>(o.items[index]);
            std::memcpy(item, &v, 1);
        } else {
            uint16_t v = o.items[index];
            std::memcpy(item, &v, 2);
        }
        return HVX_OK;
    });
}

}  // namespace korb_sim::impl
