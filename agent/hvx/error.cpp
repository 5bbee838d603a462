/*
 * Turns error values into text on demand. Only the Result kind asks the SDK for its text, which
 * loads the library if nothing has used it yet; the other kinds have fixed texts.
 */
#include "agent/hvx/error.hpp"

#include <cstring>

#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/binding/text.hpp"

namespace korb_agent::hvx::error {

std::string_view result_code_text(std::int32_t code) {
    const char* text = nullptr;
    // Called directly on the table: the accessors log a failure with the error's display text,
    // which would lead back into this function.
    if (binding::HVX_SDK->HvxDbg_HvxResultToString(code, &text) != 0) {
        return "Unknown";
    }
    if (text == nullptr) {
        // Success without a text: nothing to read, so nothing known.
        return "Unknown";
    }
    const std::string_view view(text, std::strlen(text));
    if (!binding::is_valid_utf8(view)) {
        return "Non utf-8";
    }
    return view;
}

std::string HvxError::display() const {
    // Formatting copies the SDK's text into the returned string. If the SDK refuses code -5, the
    // result is "HvxError: -5(Unknown)".
    return fmt::format("HvxError: {}({})", code, result_code_text(code));
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::Result:
            return HvxError{code_}.display();
        case Kind::InvalidString:
            return "Invalid string";
        case Kind::InvalidHandle:
            return "Invalid handle";
        case Kind::InvalidParameter:
            return "Invalid parameter";
        case Kind::JobLost:
            return "Job lost";
    }
    // A Kind added without a case above would end up here.
    return "Unknown error";
}

std::string Error::debug() const {
    switch (kind_) {
        case Kind::Result:
            return "Result(" + HvxError{code_}.display() + ")";
        case Kind::InvalidString:
            return "InvalidString";
        case Kind::InvalidHandle:
            return "InvalidHandle";
        case Kind::InvalidParameter:
            return "InvalidParameter";
        case Kind::JobLost:
            return "JobLost";
    }
    return "Unknown";
}

}  // namespace korb_agent::hvx::error
