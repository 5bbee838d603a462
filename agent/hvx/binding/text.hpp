// Texts crossing the SDK boundary: UTF-8 checks on the way in, NUL-terminated copies on
// the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <korb/utf8.hpp>

namespace korb_agent::hvx::binding {

// Texts read from the SDK are checked with the one strict validator.
using korb::is_valid_utf8;

// A NUL-terminated copy of a text for one SDK call. A text that holds a NUL byte cannot be
// passed without being cut short, so it gives no copy at all (`ok()` is false) and the
// caller refuses the call.
class CText {
  public:
    explicit CText(std::string_view text)
        : text_(text), ok_(text.find('\0') == std::string_view::npos) {}

    bool ok() const noexcept { return ok_; }
    const char* c_str() const noexcept { return text_.c_str(); }

  private:
    std::string text_;
    bool ok_;
};

}  // namespace korb_agent::hvx::binding
