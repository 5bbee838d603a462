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

// The quoted form of a text, as log lines show text values and error lines show error texts:
// between double quotes, with \" \\ \t \r \n \0 for those characters and \u{hex} for every
// other code point that the escape rule picks; everything else stays as it is. Bytes that are
// not UTF-8 become U+FFFD (written as \u{fffd} only if the rule picks it).
//
// The escape rule: whether a code point without an escape of its own is written as \u{hex}.
using QuoteEscapeRule = bool (*)(char32_t cp);

// The rule of text values in log lines: C0 controls, DEL and U+0080..U+009F.
bool is_control_character(char32_t cp) noexcept;

void append_quoted(std::string& out, std::string_view text,
                   QuoteEscapeRule escape_rule = is_control_character);
std::string quoted(std::string_view text, QuoteEscapeRule escape_rule = is_control_character);

namespace detail {
// The form of messages and display values inside a log line: keeps line feeds and tabs but
// shows BEL, BS, FF, ESC and DEL as \x07, \x08, \x0c, \x1b, \x7f and U+0080..U+009F as
// \u{80}..\u{9f}. Bytes that are not UTF-8 become U+FFFD.
void append_message_text(std::string& out, std::string_view text);
}  // namespace detail

}  // namespace korb_agent::log

template <>
struct fmt::formatter<korb_agent::log::Escaped> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const korb_agent::log::Escaped& value, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(korb_agent::log::escape(value.text), ctx);
    }
};
