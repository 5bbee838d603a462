// Texts crossing the SDK boundary: UTF-8 checks on the way in, NUL-terminated copies on
// the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korb_agent::hvx::sdk {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
constexpr bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) {
                lo = 0xA0;
            } else if (c == 0xED) {
                hi = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) {
                lo = 0x90;
            } else if (c == 0xF4) {
                hi = 0x8F;
            }
        } else {
            return false;
        }
        if (n - i < len) {
            return false;
        }
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            const auto ck = static_cast<unsigned char>(s[i + k]);
            if (ck < 0x80 || ck > 0xBF) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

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

}  // namespace korb_agent::hvx::sdk
