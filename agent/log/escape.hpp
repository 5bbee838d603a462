// Escaping of text on its way into a log line.
//
// Text that comes from a client (subscriber ids, VE uuids, VM and VN names, host names, path
// segments) may carry line feeds or terminal escape sequences that would forge log lines or
// repaint the operator's terminal, and may be megabytes long. Log it through `escaped()` in a
// message, or as a text field (`log::text`, `log::debug`: written through `append_quoted`), so
// that one event is always one line and no line grows with what a client sent; the agent's own
// message texts are written as they are.
//
// Both forms cut the text before escaping it, by the rule of status messages
// (base/include/korb/echoed_text.hpp): text up to 1024 bytes is kept whole; longer text keeps
// its first 1024 bytes less the start of a UTF-8 character that the cut would split, escaped
// as usual, and "..." follows (inside the quotes of the quoted form). Since the cut falls on
// the raw text, it never splits an escape sequence; the escaped part is at most a few KiB
// (\xHH for a byte, \u{fffd} for a byte that is not UTF-8).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korb_agent::log {

// Formattable wrapper: `KORB_INFO(target, "VE {} not found", log::escaped(uuid))`.
// The text is cut as described above. Line feed, carriage return and tab become \n, \r and \t;
// every other C0 control character and DEL becomes \xHH; a backslash becomes \\ so that
// escaped and literal text stay apart. Everything else, non-ASCII text included, stays as it is.
struct Escaped {
    std::string_view text;
};

inline Escaped escaped(std::string_view text) noexcept {
    return Escaped{text};
}

// Appends `text` to `out` cut and escaped as described for `Escaped`.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);

// The quoted form of a text, as log lines show text values and error lines show error texts:
// cut as described above, then between double quotes, with \" \\ \t \r \n \0 for those
// characters and \u{hex} for every other code point that the escape rule picks; everything else
// stays as it is. Bytes that are not UTF-8 become U+FFFD (written as \u{fffd} only if the rule
// picks it).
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
