// compute::Error: built from the SDK-layer error's debug form, shown only in its own debug form.

#include "agent/compute/convert/error.hpp"

#include <fmt/format.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/compute/convert/to_protocol.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using korb_agent::compute::Error;
namespace hvx = korb_agent::hvx;

TEST(ComputeError, FromSdkErrorCarriesItsDebugForm) {
    korb_test::load_sim_into_table();  // result codes get their text from the SDK
    struct Case {
        hvx::Error sdk;
        std::string text;
    };
    // Cast to a signed 32-bit value, 0x80000002 is 2147483650 - 4294967296 = -2147483646, and the
    // text shows that decimal form. A code without a name still converts, as Unknown. The four
    // failures that are not results carry no code, so their text is the bare name.
    const Case cases[] = {
        {hvx::Error::result(static_cast<std::int32_t>(0x80000002u)),
         "Result(HvxError: -2147483646(HVX_ERR_INVALID_ARG))"},
        {hvx::Error::result(-2147483054),
         "Result(HvxError: -2147483054(HVX_ERR_ALREADY_CONNECTED))"},
        // A code the SDK has no text for.
        {hvx::Error::result(-7), "Result(HvxError: -7(Unknown))"},
        {hvx::Error::invalid_string(), "InvalidString"},
        {hvx::Error::invalid_handle(), "InvalidHandle"},
        {hvx::Error::invalid_parameter(), "InvalidParameter"},
        {hvx::Error::job_lost(), "JobLost"},
    };
    for (const auto& c : cases) {
        const Error e = Error::from(c.sdk);
        EXPECT_EQ(e.kind(), Error::Kind::ToProtocolError);
        EXPECT_EQ(e.text(), c.text);
        // Plain concatenation is enough here because no text in this table holds a quote, a
        // backslash or a control character. A row that did would need its escaped form spelled
        // out, as in the next test.
        EXPECT_EQ(e.debug(), "ToProtocolError(\"" + c.text + "\")");
        EXPECT_EQ(e, Error::from(c.sdk)) << "the same failure always reads the same";
    }
}

TEST(ComputeError, DebugFormQuotesAndEscapesTheText) {
    struct Case {
        std::string text;
        std::string debug;
    };
    const Case cases[] = {
        {"InvalidHandle", R"(ToProtocolError("InvalidHandle"))"},
        {"", R"(ToProtocolError(""))"},
        {"say \"hi\"", R"(ToProtocolError("say \"hi\""))"},
        {"a\\b", R"(ToProtocolError("a\\b"))"},
        {"l1\nl2\r\t", R"(ToProtocolError("l1\nl2\r\t"))"},
        {std::string("nul\0x", 5), R"(ToProtocolError("nul\0x"))"},
        {"esc\x1b[2J", R"(ToProtocolError("esc\u{1b}[2J"))"},
        {"naïve", R"(ToProtocolError("naïve"))"},
    };
    for (const auto& c : cases) {
        const Error e = Error::to_protocol_error(c.text);
        EXPECT_EQ(e.debug(), c.debug);
        // `{}` and `<<` show the debug form: the error has no other.
        EXPECT_EQ(fmt::format("{}", e), c.debug);
        std::ostringstream os;
        os << e;
        EXPECT_EQ(os.str(), c.debug);
    }
}

TEST(ComputeError, ConversionFailedIsAnUnexpectedOfTheSameError) {
    // The value type plays no part, since only the error side is filled; int just gives the
    // returned failure an Expected to convert into.
    const korb::Expected<int, Error> r =
        korb_agent::compute::conversion_failed(hvx::Error::invalid_handle());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()), R"(ToProtocolError("InvalidHandle"))");
}

}  // namespace
