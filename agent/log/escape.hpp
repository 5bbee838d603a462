// Escaping of text on its way into a log line.
//
// Text that comes from a client (subscriber ids, VE uuids, VM and VN names, host names, path
// segments) may carry line feeds or terminal escape sequences that would forge log lines or
// repaint the operator's terminal. Log it through `escaped()` so that one event is always one
// line; the agent's own message texts are written as they are.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korb_agent::log {

// Formattable wrapper: `KORB_INFO(target, "VE {} not found", log::escaped(uuid))`.
// Line feed, carriage return and tab become \n, \r and \t; every other C0 control character
// and DEL becomes \xHH; a backslash becomes \\ so that escaped and literal text stay apart.
// Everything else, non-ASCII text included, stays as it is.
struct Escaped {
    std::string_view text;
};

inline Escaped escaped(std::string_view text) noexcept {
    return Escaped{text};
}

// Appends `text` to `out` escaped as described for `Escaped`.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

namespace detail {
// The forms of text inside a log line. Messages and display values keep line feeds and tabs
// but show BEL, BS, FF, ESC and DEL as \x07, \x08, \x0c, \x1b, \x7f and U+0080..U+009F as
// \u{80}..\u{9f}. Text values are quoted: \" \\ \t \r \n \0 and \u{..} for any other control
// character. Bytes that are not UTF-8 become U+FFFD in both forms.
void append_message_text(std::string& out, std::string_view text);
void append_quoted(std::string& out, std::string_view text);
}  // namespace detail

}  // namespace korb_agent::log

template <>
struct fmt::formatter<korb_agent::log::Escaped> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const korb_agent::log::Escaped& value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(korb_agent::log::escape(value.text), ctx);
    }
};
