#include "agent/log/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace log = korb_agent::log;

TEST(Escape, ClientTextStaysOnOneLine) {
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
        EXPECT_EQ(log::escape(c.in).find_first_of("\n\r\x1b"), std::string::npos);
    }
}

TEST(Escape, MessageAndQuotedForms) {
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
