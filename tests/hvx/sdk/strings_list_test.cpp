// The SDK's list of texts: building one from the agent's texts and reading one back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/strings_list.hpp"
#include "tests/hvx/sdk/os_fixture.hpp"

namespace {

using namespace hvx_os_test;
using korb_test::LogCapture;
using sdk::StringsList;
using namespace std::string_literals;

// The rules below spell this code as 0x80000100, so the constant and that hex text have to stay
// equal, or the failure cases compare against the wrong error.
constexpr HvxResult kNotLoggedIn = HVX_ERR_NOT_LOGGED_IN;

// Gives only the tail of a log line: callers compare it with ends_with, so whatever the logger
// writes in front doesn't matter. The wording of the code comes from display() and isn't repeated
// here.
std::string list_failure_line(const char* entry, HvxResult code) {
    return std::string("HVX_SDK: ") + entry + "() failed: " + Error::result(code).display();
}

class StringsLists : public SimHost {};

// Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. A failed
// item leaves "<failed>" in its place, so later texts keep their positions in the comparison; a
// failed count skips the loop and gives an empty vector.
std::vector<std::string> read_all(const StringsList& list) {
    std::vector<std::string> out;
    auto count = list.get_count();
    EXPECT_TRUE(count);
    for (std::uint32_t i = 0; count && i < *count; ++i) {
        auto item = list.get_item(i);
        EXPECT_TRUE(item) << item.error().debug();
        out.push_back(item ? *item : "<failed>");
    }
    return out;
}

TEST_F(StringsLists, FromVecAddsEveryTextInOrderOrStopsAtTheFirstFailure) {
    struct Case {
        const char* rule;  // "" for none
        std::vector<std::string> texts;
        std::optional<Error> error;  // none: the list holds `texts`
        // Counts calls, not successes: with "nth 2" the refused second call is included and gives
        // 2, while a NUL in the second text stops before its call and gives 1.
        std::size_t adds;            // HvxStrList_AddItem calls made
        std::string line;            // the one WARN line, or ""
    };
    // The s suffix keeps the bytes after \0. A plain literal would end there, and the fourth case
    // would add a harmless "bad" instead of being refused.
    const std::vector<Case> cases = {
        {"", {"192.0.2.1/24", "2001:db8::1/64", "straße.example"}, std::nullopt, 3, ""},
        {"", {}, std::nullopt, 0, ""},
        {"", {"", "x"}, std::nullopt, 2, ""},
        {"", {"10.0.0.1", "bad\0text"s, "10.0.0.3"}, Error::invalid_parameter(), 1, ""},
        {"", {"\0"s}, Error::invalid_parameter(), 0, ""},
        {"fail HvxStrList_AddItem 0x80000100 nth 2",
         {"a", "b", "c"},
         Error::result(kNotLoggedIn),
         2,
         ""},
        {"fail HvxApi_CreateStringsList 0x80000100",
         {"a"},
         Error::result(kNotLoggedIn),
         0,
         list_failure_line("HvxApi_CreateStringsList", kNotLoggedIn)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Several cases have an empty rule, so the number of texts helps to tell them apart in a
        // failure report.
        SCOPED_TRACE(c.texts.size());
        sim().run("clear");
        sim().run("journal clear");
        if (*c.rule != '\0') {
            sim().run(c.rule);
        }
        LogCapture log("warn");
        {
            // The list lives in this inner block so that it is destroyed before the last handle
            // check, which then covers the successful cases too.
            auto list = StringsList::from_vec(c.texts);
            EXPECT_EQ(sim().journal("HvxStrList_AddItem").size(), c.adds);
            if (c.error) {
                ASSERT_FALSE(list.has_value());
                EXPECT_EQ(list.error(), *c.error);
                // The half-built list is already gone.
                EXPECT_EQ(sim().live_handles(), baseline());
            } else {
                ASSERT_TRUE(list) << list.error().debug();
                sim().run("clear");
                EXPECT_EQ(read_all(*list), c.texts);
            }
        }
        const auto lines = log.matching("HVX_SDK");
        if (c.line.empty()) {
            // gtest evaluates the streamed part only when the check fails, so front() is reached
            // only with at least one line present.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
        }
        EXPECT_EQ(sim().live_handles(), baseline());
    }
}

TEST_F(StringsLists, AddItemRefusesANulByteWithoutCallingTheSdk) {
    auto list = StringsList::from_vec({"one"});
    ASSERT_TRUE(list);
    sim().run("journal clear");
    const auto added = list->add_item("two\0three"s);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), Error::invalid_parameter());
    EXPECT_TRUE(sim().journal("HvxStrList_AddItem").empty());
    // The refusal left the list usable and unchanged: this text lands at index 1, straight after
    // "one".
    ASSERT_TRUE(list->add_item("two"));
    EXPECT_EQ(read_all(*list), (std::vector<std::string>{"one", "two"}));
}

// get_item() calls HvxStrList_GetItem twice, first for the size and then for the text. A failed
// size query is logged under the entry point's name, a failed fetch under the method's own name,
// and text that isn't valid UTF-8 is returned as an error without a log line.
TEST_F(StringsLists, ReadingFailuresAreLoggedByStep) {
    auto list = StringsList::from_vec({"first", "second"});
    ASSERT_TRUE(list);
    struct Case {
        const char* rule;  // "" for none
        std::uint32_t index;
        korb::Expected<std::string, Error> expected;
        std::string line;   // the one WARN line, or ""
        std::size_t calls;  // HvxStrList_GetItem calls made
    };
    // The fourth rule is bound to index 1 while the case reads index 0, so it doesn't fire and
    // "first" comes back after two calls.
    const Case cases[] = {
        {"", 1, "second"s, "", 2},
        // An index that the SDK refuses fails the size query; no buffer is fetched.
        {"", 2, korb::unexpected(Error::result(HVX_ERR_INVALID_ARG)),
         list_failure_line("HvxStrList_GetItem", HVX_ERR_INVALID_ARG), 1},
        {"fail HvxStrList_GetItem 0x80000100 nth 2 index 0", 0,
         korb::unexpected(Error::result(kNotLoggedIn)), "HVX_SDK: get_item() failed.", 2},
        {"fail HvxStrList_GetItem 0x80000100 index 1", 0, "first"s, "", 2},
        {"text HvxStrList_GetItem invalid-utf8", 0, korb::unexpected(Error::invalid_string()), "",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim().run("clear");
        sim().run("journal clear");
        if (*c.rule != '\0') {
            sim().run(c.rule);
        }
        LogCapture log("warn");
        const auto got = list->get_item(c.index);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
        const auto calls = sim().journal("HvxStrList_GetItem");
        ASSERT_EQ(calls.size(), c.calls);
        // The index goes right after the list in both calls.
        for (const auto& call : calls) {
            EXPECT_NE(call.find(", " + std::to_string(c.index) + ", "), std::string::npos) << call;
        }
        const auto lines = log.matching("HVX_SDK");
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
        }
    }
    sim().run("clear");
    sim().run("fail HvxStrList_GetItemsCount 0x80000100 once");
    LogCapture log("warn");
    const auto count = list->get_count();
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), Error::result(kNotLoggedIn));
    const auto lines = log.matching("HVX_SDK");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(list_failure_line("HvxStrList_GetItemsCount", kNotLoggedIn)))
        << lines[0];
}

}  // namespace
