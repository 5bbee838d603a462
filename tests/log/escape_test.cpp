/*
 * Tables of raw bytes and expected output pin down how log text is escaped. The first test covers
 * client text on one line, the second compares the message and quoted forms of the same input, and
 * the third covers the length limit. Plain function and fmt wrapper are checked against the same
 * expected string, so the two cannot drift apart.
 */
#include "agent/log/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace log = korb_agent::log;

TEST(Escape, ClientTextStaysOnOneLine) {
    // The NUL row passes its length, since a plain literal would end at the NUL. The bell literal
    // is split because \x takes in all hex digits that follow, so the "de" of "del" would join the
    // escape.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"vm-1", "vm-1"},
        {"a\nb", "a\\nb"},
        {"a\r\nFAKE  INFO line", "a\\r\\nFAKE  INFO line"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\tbell\x07"
         "del\x7f",
         "tab\\tbell\\x07del\\x7f"},
        {"back\\nslash", "back\\\\nslash"},
        {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::escape(c.in), c.out) << c.in;
        EXPECT_EQ(fmt::format("[{}]", log::escaped(c.in)), "[" + c.out + "]");
        // Independent of the table: a raw line break or ESC fails here even if a row's expected
        // text wrongly contains it.
        EXPECT_EQ(log::escape(c.in).find_first_of("\n\r\x1b"), std::string::npos);
    }
}

TEST(Escape, MessageAndQuotedForms) {
    // The message form keeps line breaks, tabs, CR and NUL raw, while the quoted form escapes
    // them. Both replace the invalid byte FF with U+FFFD.
    const struct {
        std::string in;
        std::string message;
        std::string quoted;
    } cases[] = {
        {"plain", "plain", "\"plain\""},
        {"two\nlines\tand tab", "two\nlines\tand tab", "\"two\\nlines\\tand tab\""},
        {"\x07\x08\x0c\x1b\x7f", "\\x07\\x08\\x0c\\x1b\\x7f",
         "\"\\u{7}\\u{8}\\u{c}\\u{1b}\\u{7f}\""},
        {"q\"b\\", "q\"b\\", "\"q\\\"b\\\\\""},
        {std::string("\0\r", 2), std::string("\0\r", 2), "\"\\0\\r\""},
        {"c1\xC2\x85\xC2\x9B", "c1\\u{85}\\u{9b}", "\"c1\\u{85}\\u{9b}\""},
        {"bad\xFF", "bad\xEF\xBF\xBD", "\"bad\xEF\xBF\xBD\""},
        {"\xC3\xA9", "\xC3\xA9", "\"\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        std::string message, quoted;
        log::detail::append_message_text(message, c.in);
        log::append_quoted(quoted, c.in);
        EXPECT_EQ(message, c.message) << c.in;
        EXPECT_EQ(quoted, c.quoted) << c.in;
    }
}

}  // namespace

// Client text of any length: whole up to 1024 bytes; else cut before the character that the
// 1025th byte belongs to, then escaped, then marked. The cut falls on the raw text, so the
// escape of the last byte kept is whole.
TEST(Escape, LongTextIsCutAtACharacterBeforeEscapingAndMarked) {
    const std::string a1024(1024, 'a');
    const std::string e_acute = "\xC3\xA9";        // 2 bytes
    const std::string euro = "\xE2\x82\xAC";       // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    // U+FFFD, which the quoted form writes for each invalid byte; the escaped form keeps such
    // bytes raw.
    const std::string fffd = "\xEF\xBF\xBD";
    const auto times = [](std::size_t n, const std::string& piece) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    // A 2-byte character after 1022 bytes ends at 1024 and stays; after 1023 it would end at 1025,
    // so the cut falls back to 1023. In the row that is not UTF-8 the cut steps back three
    // continuation bytes, from 1024 to 1021.
    const struct {
        const char* what;
        // The limit counts raw bytes: 1100 line breaks are cut to 1024 and then written as 2048
        // bytes.
        std::string in;
        std::string escaped;  // as log::escape writes it
        std::string quoted;   // as log::quoted writes it, without the quotes
    } cases[] = {
        {"short", "vm-1", "vm-1", "vm-1"},
        {"at the limit", a1024, a1024, a1024},
        {"one byte over", a1024 + "b", a1024 + "...", a1024 + "..."},
        {"far over", std::string(64 * 1024, 'a'), a1024 + "...", a1024 + "..."},
        {"2-byte character ends at the limit", std::string(1022, 'a') + e_acute,
         std::string(1022, 'a') + e_acute, std::string(1022, 'a') + e_acute},
        {"2-byte character across the cut", std::string(1023, 'a') + e_acute,
         std::string(1023, 'a') + "...", std::string(1023, 'a') + "..."},
        {"3-byte character across the cut", std::string(1022, 'a') + euro + "b",
         std::string(1022, 'a') + "...", std::string(1022, 'a') + "..."},
        {"4-byte character across the cut", std::string(1021, 'a') + emoji + "b",
         std::string(1021, 'a') + "...", std::string(1021, 'a') + "..."},
        {"4-byte character ends at the limit", std::string(1020, 'a') + emoji + "b",
         std::string(1020, 'a') + emoji + "...", std::string(1020, 'a') + emoji + "..."},
        {"escapes grow past the limit, whole", std::string(1100, '\n'), times(1024, "\\n") + "...",
         times(1024, "\\n") + "..."},
        {"escape of the last byte kept", std::string(1023, 'a') + "\x1b[31m",
         std::string(1023, 'a') + "\\x1b...", std::string(1023, 'a') + "\\u{1b}..."},
        {"quote and backslash", times(600, "\"\\"), times(512, "\"\\\\") + "...",
         times(512, "\\\"\\\\") + "..."},
        {"not UTF-8", std::string(1100, '\x80'), std::string(1021, '\x80') + "...",
         times(1021, fffd) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(log::escape(c.in), c.escaped);
        EXPECT_EQ(fmt::format("{}", log::escaped(c.in)), c.escaped);
        // The closing quote comes after the marker, so cut text still reads as one quoted string.
        EXPECT_EQ(log::quoted(c.in), "\"" + c.quoted + "\"");
    }
}
