/*
 * Turns text into forms fit for a log line, appending to the caller's string. The escaped and
 * quoted forms first cut the text through korb::echoed_part and then escape what is kept; the
 * message form cuts nothing. The escaped form works byte by byte, while the other two decode UTF-8
 * and put U+FFFD in place of a byte that does not decode.
 */
#include "agent/log/escape.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <korb/echoed_text.hpp>
#include <korb/utf8.hpp>

namespace korb_agent::log {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_unicode_escape(std::string& out, char32_t cp) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    const std::string_view kept = korb::echoed_part(text);
    for (const char c : kept) {
        // The range test needs the unsigned value: where char is signed, a byte such as 0xC3 is
        // negative and would count as below 0x20, breaking up non-ASCII text.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (u < 0x20 || u == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
                else
                    out += c;
        }
    }
    if (kept.size() < text.size())
        out += korb::kEchoedTextCutMarker;
}

std::string escape(std::string_view text) {
    std::string out;
    // Enough when nothing needs escaping; escapes can make the string grow beyond it.
    out.reserve(std::min(text.size(), korb::kEchoedTextLimit + korb::kEchoedTextCutMarker.size()));
    append_escaped(out, text);
    return out;
}

// U+0085 is picked, U+00A0 is not.
bool is_control_character(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

void append_quoted(std::string& out, std::string_view text, QuoteEscapeRule escape_rule) {
    const std::string_view whole = text;
    text = korb::echoed_part(whole);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t len = korb::utf8_sequence(text, i, cp);
        std::string_view written = text.substr(i, len);
        if (len == 0) {
            // A byte that does not start a UTF-8 sequence stands for U+FFFD.
            cp = 0xFFFD;
            // One byte is consumed, since a step of 0 would never end the loop.
            len = 1;
            written = kReplacement;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                // The rule is asked only here, so it cannot switch off the escapes above.
                if (escape_rule(cp))
                    append_unicode_escape(out, cp);
                else
                    out.append(written);
        }
        i += len;
    }
    if (text.size() < whole.size())
        out += korb::kEchoedTextCutMarker;
    out += '"';
}

std::string quoted(std::string_view text, QuoteEscapeRule escape_rule) {
    std::string out;
    append_quoted(out, text, escape_rule);
    return out;
}

namespace detail {

void append_message_text(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const auto len = korb::utf8_sequence(text, i, cp);
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (cp == 0x07 || cp == 0x08 || cp == 0x0c || cp == 0x1b || cp == 0x7f)
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<std::uint32_t>(cp));
        else if (cp >= 0x80 && cp <= 0x9f)
            append_unicode_escape(out, cp);
        else
            out.append(text.substr(i, len));
        i += len;
    }
}

}  // namespace detail

}  // namespace korb_agent::log
