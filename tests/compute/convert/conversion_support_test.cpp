// Helpers shared by the conversions.

#include "agent/compute/convert/conversion_support.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using korb_agent::compute::strip_uuid_braces;

TEST(StripUuidBraces, RemovesEveryLeadingAndTrailingBraceOnly) {
    struct Case {
        std::string in, out;
    };
    // Both brace characters go from either end in any mix, so "}{}1b2c{{}" gives "1b2c". Stripping
    // stops at the first other character: inner braces stay, and an outer space shields the brace
    // behind it. Braces alone leave an empty string.
    const Case cases[] = {
        {"{1b2c}", "1b2c"},
        {"{{1b2c}}", "1b2c"},
        {"}1b2c{", "1b2c"},
        {"}{}1b2c{{}", "1b2c"},
        {"1b2c", "1b2c"},
        {"{1b{2}c}", "1b{2}c"},
        {"{6f1c-aa}", "6f1c-aa"},
        {"{}", ""},
        {"}}{{", ""},
        {"", ""},
        {" {1b2c} ", " {1b2c} "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_uuid_braces(c.in), c.out) << "input: " << c.in;
    }
}

}  // namespace
