// Units: agent/hvx/sdk/oses_matrix.hpp and the catalogue lookups of sdk/server.hpp.
// The guest OS catalogue of a server object, the names of OS codes and the lookup of a
// distribution's version code, on the host of catalogue.json:
//   Linux (9): ubuntu 2305/0, debian 2306/1, "" 2307/2;  Other (12): none;
//   Windows (8): win-2022 2049/0, debian 2050/7.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/oses_matrix.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "tests/hvx/sdk/os_fixture.hpp"

namespace {

using namespace hvx_os_test;
using korb_test::LogCapture;

// Reads the guest OS catalogue through the server object and checks the pairs returned, the SDK
// calls made, the handles left open and the lines logged. Rules given to sim().run() make chosen
// SDK calls misbehave, and the host's journal is counted afterwards. Catalogue order matters
// throughout: the nth numbers of the rules and the first match of a name both follow from it. The
// last test turns single codes into names through a free function.
constexpr HvxResult kCode = HVX_ERR_INVALID_ARG;

using Catalogue = std::vector<GuestOsSupportInfo>;

// Each entry holds type name, version name, support type and version code. Other has no versions
// and so leaves no entry, yet its name and its empty version list are still read and count in the
// call totals.
const Catalogue kCatalogue = {
    {"Linux", "ubuntu", 0, 2305},     {"Linux", "debian", 1, 2306},   {"Linux", "", 2, 2307},
    {"Windows", "win-2022", 0, 2049}, {"Windows", "debian", 7, 2050},
};

// Gives only the tail of a log line, without the level, so it is compared with ends_with.
std::string failure_line(const char* entry, HvxResult code) {
    return std::string("HVX_SDK: ") + entry + "() failed: " + Error::result(code).display();
}

// Counts from the last clearing of the journal, so a second read in the same test doubles the
// figures: 8 name calls become 16.
std::size_t calls_of(const std::string& entry) {
    return korb_test::SimHostTest::sim().journal(entry).size();
}

class OsCatalogue : public SimHost {};

TEST_F(OsCatalogue, ListsEveryPairInCatalogueOrderWithTheExpectedCalls) {
    LogCapture log("trace");
    auto first = server().get_supported_os_list();
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(*first, kCatalogue);
    EXPECT_TRUE(log.matching("HVX_SDK").empty());

    // 3 calls, 4 per type and 3 per pair; the matrix and the four lists released.
    const std::vector<std::pair<std::string, std::size_t>> expected_calls = {
        {"HvxSrv_GetSupportedOses", 1},
        {"HvxOsesMatrix_GetSupportedOsesTypes", 1},
        {"HvxOsesMatrix_GetSupportedOsesVersions", 3},
        {"HvxOpTypeList_GetItemsCount", 4},
        {"HvxOpTypeList_GetItem", 8},
        {"HvxApi_GuestToString", 8},
        {"HvxOsesMatrix_GetSupportType", 5},
        {"HvxHandle_Free", 5},
    };
    // With three types and five pairs this makes 3 + 4*3 + 3*5 = 30 calls, plus 5 releases.
    // HvxOpTypeList_GetItem, for instance, runs 3 times for types and 5 times for versions.
    for (const auto& [entry, count] : expected_calls) {
        EXPECT_EQ(calls_of(entry), count) << entry;
    }

    // Nothing is cached: the second read asks the SDK again.
    auto second = server().get_supported_os_list();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, kCatalogue);
    EXPECT_EQ(calls_of("HvxSrv_GetSupportedOses"), 2u);
    EXPECT_EQ(calls_of("HvxApi_GuestToString"), 16u);
}

TEST_F(OsCatalogue, FirstFailureEndsTheReadReleasesEverythingAndLogsOnlyTheGetters) {
    struct Case {
        const char* rule;
        Error error;
        std::string line;  // the one WARN line, or ""
    };
    // The nth numbers depend on the reading order and must be worked out again if it changes.
    // HvxApi_GuestToString names Linux and its three versions first, so call 5 names Other.
    // HvxOpTypeList_GetItemsCount counts the types, then Linux's versions, so call 3 counts
    // Other's.
    const Case cases[] = {
        {"fail HvxSrv_GetSupportedOses 0x80000002", Error::result(kCode), ""},
        {"fail HvxOsesMatrix_GetSupportedOsesTypes 0x80000002", Error::result(kCode),
         failure_line("HvxOsesMatrix_GetSupportedOsesTypes", kCode)},
        {"fail HvxOpTypeList_GetItemsCount 0x80000002 once", Error::result(kCode),
         failure_line("HvxOpTypeList_GetItemsCount", kCode)},
        // The version count of the type without versions.
        {"fail HvxOpTypeList_GetItemsCount 0x80000002 nth 3", Error::result(kCode),
         failure_line("HvxOpTypeList_GetItemsCount", kCode)},
        {"fail HvxOsesMatrix_GetSupportedOsesVersions 0x80000002 nth 2", Error::result(kCode),
         failure_line("HvxOsesMatrix_GetSupportedOsesVersions", kCode)},
        {"fail HvxOpTypeList_GetItem 0x80000002 once", Error::result(kCode), ""},
        {"fail HvxOpTypeList_GetItem 0x80000002 nth 8", Error::result(kCode), ""},
        // Naming the type without versions.
        {"fail HvxApi_GuestToString 0x80000002 nth 5", Error::result(kCode), ""},
        // The last pair of the last type.
        {"fail HvxOsesMatrix_GetSupportType 0x80000002 nth 5", Error::result(kCode), ""},
        {"text HvxApi_GuestToString invalid-utf8 nth 2", Error::invalid_string(), ""},
        {"text HvxApi_GuestToString long256 once", Error::result(HVX_ERR_BUFFER_TOO_SMALL), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // The first row's rule has no "once" or "nth" and would otherwise stay in force and fail
        // the next row at the wrong call.
        sim().run("clear");
        sim().run(c.rule);
        LogCapture log("warn");
        auto got = server().get_supported_os_list();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
        const auto lines = log.matching("HVX_SDK");
        if (c.line.empty()) {
            // GoogleTest builds the message only when the expectation fails, so front() is not
            // reached on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
        }
        // Depending on the row, the read stops with the matrix, the type list and a version list
        // open; each early exit has to give back what it holds.
        EXPECT_EQ(sim().live_handles(), baseline());
    }
    // A name too long for the buffer is not asked for again with more room.
    sim().run("clear");
    sim().run("journal clear");
    sim().run("text HvxApi_GuestToString long256");
    EXPECT_FALSE(server().get_supported_os_list());
    EXPECT_EQ(calls_of("HvxApi_GuestToString"), 1u);
}

TEST_F(OsCatalogue, DistroIdIsTheFirstExactMatch) {
    struct Case {
        const char* name;
        korb::Expected<std::uint32_t, Error> expected;
    };
    // Only version names are compared, in full: different case, an added space or a missing letter
    // each miss. "debian" stands for 2306 under Linux and 2050 under Windows, and the caller gets
    // 2306 with no sign of the other.
    const Case cases[] = {
        {"ubuntu", 2305u},
        {"win-2022", 2049u},
        {"debian", 2306u},  // listed twice: the Linux one comes first
        {"", 2307u},
        {"Debian", korb::unexpected(Error::invalid_parameter())},
        {"debian ", korb::unexpected(Error::invalid_parameter())},
        {" ubuntu", korb::unexpected(Error::invalid_parameter())},
        {"Linux", korb::unexpected(Error::invalid_parameter())},  // a type, not a distribution
        {"ubunt", korb::unexpected(Error::invalid_parameter())},
    };
    LogCapture log("trace");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = server().get_os_distro_id(c.name);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
    EXPECT_TRUE(log.matching("HVX_SDK").empty());
}

TEST_F(OsCatalogue, DistroIdPassesACatalogueFailureOn) {
    // The support type is no part of the answer, yet failing to read it fails the lookup. The
    // SDK's code is passed on, so a caller can tell a failed read from an unknown name.
    sim().run("fail HvxOsesMatrix_GetSupportType 0x80000002 once");
    const auto got = server().get_os_distro_id("ubuntu");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::result(kCode));
}

TEST_F(OsCatalogue, NamesOfCodes) {
    struct Case {
        const char* rule;  // "" for none
        std::uint32_t code;
        korb::Expected<std::string, Error> expected;
    };
    const Case cases[] = {
        {"", 9, std::string("Linux")},
        {"", 2306, std::string("debian")},
        {"", 2307, std::string("")},
        {"", 77, korb::unexpected(Error::result(HVX_ERR_INVALID_ARG))},
        {"fail HvxApi_GuestToString 0x80000100", 9,
         korb::unexpected(Error::result(HVX_ERR_NOT_LOGGED_IN))},
        {"text HvxApi_GuestToString invalid-utf8", 9, korb::unexpected(Error::invalid_string())},
        {"text HvxApi_GuestToString long256", 9,
         korb::unexpected(Error::result(HVX_ERR_BUFFER_TOO_SMALL))},
        // All 256 bytes written and no terminator: the whole buffer, and not a byte more.
        {"text HvxApi_GuestToString fill", 9, std::string(256, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        SCOPED_TRACE(c.code);
        sim().run("clear");
        if (*c.rule != '\0') {
            sim().run(c.rule);
        }
        LogCapture log("trace");
        // Type codes and version codes share this lookup: 9 gives "Linux" and 2306 gives "debian".
        // No server object is needed.
        const auto got = sdk::get_os_distro_name(c.code);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
        EXPECT_TRUE(log.matching("HVX_SDK").empty());
    }
}

}  // namespace
