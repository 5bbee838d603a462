/*
 * Builds SDK string lists from the agent's texts: from_vec creates an empty list, then passes each
 * text through add_item, stopping at the first error.
 */
#include "agent/hvx/sdk/strings_list.hpp"

#include "agent/hvx/binding/text.hpp"

namespace korb_agent::hvx::sdk {

korb::Expected<void, Error> StringsList::add_item(std::string_view text) const {
    // Kept as a named local so the pointer given to the SDK stays valid until the call returns.
    const binding::CText copy(text);
    if (!copy.ok()) {
        return korb::unexpected(Error::invalid_parameter());
    }
    if (const HvxResult rc = hvx::detail::call<ep::HvxStrList_AddItem>(raw(), copy.c_str());
        rc != 0) {
        return korb::unexpected(Error::result(rc));
    }
    return {};
}

korb::Expected<StringsList, Error> StringsList::from_vec(const std::vector<std::string>& texts) {
    // Creation has no parent object, so kNoSubject stands where other getters pass a handle.
    auto list = get_object<ep::HvxApi_CreateStringsList, StringsList>(kNoSubject);
    if (!list) {
        return korb::unexpected(list.error());
    }
    for (const std::string& text : texts) {
        if (auto added = list->add_item(text); !added) {
            return korb::unexpected(added.error());
        }
    }
    return list;
}

}  // namespace korb_agent::hvx::sdk
