// Virtual networks in their protocol form, read from the simulated host.

#include "agent/compute/convert/vn_conversion.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_test;
namespace sdk = korb_agent::hvx::sdk;
namespace compute = korb_agent::compute;
namespace proto = korb_common::proto;

// Converts the virtual networks of the simulated host into protocol messages and compares fields,
// call order, errors and log lines. The networks are listed first and then converted one by one,
// so rules, journal and log capture are set up after the listing and concern the conversion alone.
// Unlike the VM conversion, no field has a fallback: the first getter that fails ends the
// conversion with its error, which the last two fixture tests show for chosen calls and then for
// each call in turn.
class VnConversion : public SimHostTest {};

TEST_F(VnConversion, EveryFieldFromItsOwnGetter) {
    auto vns = await_job(server().get_vns_list());
    ASSERT_TRUE(vns) << vns.error().debug();
    ASSERT_EQ(vns->size(), 3u);
    // Started after the listing, so that log lines from the job do not count. The conversions
    // below must not log anything at debug level or above.
    korb_test::LogCapture log("debug");
    std::vector<proto::Vn> out;
    for (const auto& vn : *vns) {
        auto message = compute::to_proto(vn);
        ASSERT_TRUE(message) << message.error();
        out.push_back(std::move(*message));
    }
    EXPECT_EQ(log.take(), std::vector<std::string>{});

    const proto::Vn& bridged = out[0];
    EXPECT_EQ(bridged.name(), "Bridged");
    EXPECT_EQ(bridged.kind(), proto::Vn::BRIDGED);
    EXPECT_EQ(bridged.description(), "bridge to eth0");
    EXPECT_EQ(bridged.bound_mac(), "52:54:00:aa:bb:cc");
    EXPECT_EQ(bridged.iface(), "eth0");
    // The largest 16-bit value is passed on as it is, not turned into 0 or an error.
    EXPECT_EQ(bridged.vlan_tag(), 65535u);
    EXPECT_TRUE(bridged.enabled());
    // The NAT setting is the network's own flag, not the enabled flag.
    EXPECT_FALSE(bridged.nat_enabled());
    EXPECT_FALSE(bridged.ipv4_dhcp_enabled());
    EXPECT_FALSE(bridged.ipv6_dhcp_enabled());
    EXPECT_EQ(bridged.ipv4(), "");

    const proto::Vn& host_only = out[1];
    EXPECT_EQ(host_only.name(), "Host-Only");
    EXPECT_EQ(host_only.kind(), proto::Vn::HOST_ONLY);
    // Host address, DHCP address and mask differ from each other in both IP versions, so a getter
    // wired to the wrong field shows up.
    EXPECT_EQ(host_only.ipv4(), "10.37.130.2");
    EXPECT_EQ(host_only.ipv6(), "fd00::2");
    EXPECT_EQ(host_only.ipv4_dhcp(), "10.37.130.1");
    EXPECT_EQ(host_only.ipv6_dhcp(), "fd00::1");
    EXPECT_EQ(host_only.ipv4_mask(), "255.255.255.0");
    EXPECT_EQ(host_only.ipv6_mask(), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(host_only.vlan_tag(), 0u);
    EXPECT_TRUE(host_only.enabled()) << "truth value 2";
    EXPECT_TRUE(host_only.ipv4_dhcp_enabled());
    EXPECT_TRUE(host_only.ipv6_dhcp_enabled()) << "truth value 3";
    EXPECT_TRUE(host_only.nat_enabled());

    const proto::Vn& odd = out[2];
    // A type code without a protocol counterpart gives UNKNOWN and does not fail the conversion.
    EXPECT_EQ(odd.kind(), proto::Vn::UNKNOWN) << "type 2";
    // Disabled but with NAT on, the opposite of the bridged network. Reading one flag for both
    // fields would fail on either of them.
    EXPECT_FALSE(odd.enabled());
    EXPECT_TRUE(odd.nat_enabled());

    // One read per field, in the fixed order.
    sim("journal clear");
    // Exactly one conversion after the journal was cleared, as the order below describes a single
    // network.
    ASSERT_TRUE(compute::to_proto(vns->front()));
    std::vector<std::string> order;
    for (const auto& line : sim().journal()) {
        const std::string ep = journal_entry_point(line);
        if (order.empty() || order.back() != ep) {  // a text is two calls
            order.push_back(ep);
        }
    }
    const std::vector<std::string> expected = {
        "HvxVirtNet_GetNetworkId",
        "HvxVirtNet_GetNetworkType",
        "HvxVirtNet_GetDescription",
        "HvxVirtNet_GetBoundCardMac",
        "HvxVirtNet_GetAdapterName",
        "HvxVirtNet_GetHostIPAddress",
        "HvxVirtNet_GetHostIP6Address",
        "HvxVirtNet_GetIPNetMask",
        "HvxVirtNet_GetIP6NetMask",
        "HvxVirtNet_GetDhcpIPAddress",
        "HvxVirtNet_GetDhcpIP6Address",
        "HvxVirtNet_GetVlanTag",
        "HvxVirtNet_IsEnabled",
        "HvxVirtNet_IsDHCPServerEnabled",
        "HvxVirtNet_IsDHCP6ServerEnabled",
        "HvxVirtNet_IsNATServerEnabled",
    };
    EXPECT_EQ(order, expected);
}

TEST_F(VnConversion, FirstFailingGetterEndsIt) {
    auto vns = await_job(server().get_vns_list());
    ASSERT_TRUE(vns) << vns.error().debug();
    // 0x80000003 read as a signed 32-bit number is -2147483645, the form in which the error text
    // prints the code.
    const std::string code_text = "HvxError: -2147483645(HVX_ERR_INVALID_HANDLE)";
    const std::string error = "Result(" + code_text + ")";
    // The not_called getter is the one that follows the failing one in the fixed order; an empty
    // text means that none follows.
    struct Case {
        std::string rule, error;
        std::vector<std::string> lines;
        const char* not_called;
    };
    // The log tells which step failed. A failing first call is logged with the entry point and the
    // code, a failing second call of a text only with the wrapper's name, and invalid UTF-8 not at
    // all, as the SDK itself reported success.
    const Case cases[] = {
        {"fail HvxVirtNet_GetNetworkId 0x80000003 once",
         error,
         {"WARN HVX_SDK: HvxVirtNet_GetNetworkId() failed: " + code_text},
         "HvxVirtNet_GetNetworkType"},
        {"fail HvxVirtNet_GetBoundCardMac 0x80000003 nth 2",
         error,
         {"WARN HVX_SDK: get_bound_mac() failed."},
         "HvxVirtNet_GetAdapterName"},
        {"text HvxVirtNet_GetIP6NetMask invalid-utf8",
         "InvalidString",
         {},
         "HvxVirtNet_GetDhcpIPAddress"},
        {"fail HvxVirtNet_GetVlanTag 0x80000003",
         error,
         {"WARN HVX_SDK: HvxVirtNet_GetVlanTag() failed: " + code_text},
         "HvxVirtNet_IsEnabled"},
        {"fail HvxVirtNet_IsNATServerEnabled 0x80000003",
         error,
         {"WARN HVX_SDK: HvxVirtNet_IsNATServerEnabled() failed: " + code_text},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim("clear");
        sim("journal clear");
        sim(c.rule);
        korb_test::LogCapture log("warn");
        auto vn = compute::to_proto(vns->at(1));
        ASSERT_FALSE(vn);
        EXPECT_EQ(vn.error().text(), c.error);
        EXPECT_EQ(log.take(), c.lines);
        if (*c.not_called != '\0') {
            EXPECT_TRUE(sim().journal(c.not_called).empty())
                << c.not_called << " read after the failure";
        }
    }
}

TEST_F(VnConversion, FailingEachSdkCallInTurn) {
    auto vns = await_job(server().get_vns_list());
    ASSERT_TRUE(vns) << vns.error().debug();
    settle(3);
    // Without a failing call the conversion has to succeed; with one it must end in that call's
    // error, whichever of the calls it was.
    const unsigned calls = fail_each_sdk_call(sim(), [&](const SdkCall* failing) {
        auto r = compute::to_proto(vns->at(1));
        if (failing == nullptr) {
            EXPECT_TRUE(r) << r.error();
            return;
        }
        ASSERT_FALSE(r) << "the run succeeded";
        EXPECT_EQ(r.error().text(), "Result(HvxError: -2147483645(HVX_ERR_INVALID_HANDLE))");
    });
    // 10 * 2 + 6 = 26. The count is exact, so a new text field raises it by 2 and a new number or
    // flag by 1.
    EXPECT_EQ(calls, 26u) << "10 texts of two calls each and 6 numbers";
}

// Only 0 and 1 are known. The code 2 is the next one up and 0xffffffff the largest, and both must
// give UNKNOWN.
TEST(VnKind, TypeCodes) {
    EXPECT_EQ(compute::vn_kind(0), proto::Vn::BRIDGED);
    EXPECT_EQ(compute::vn_kind(1), proto::Vn::HOST_ONLY);
    EXPECT_EQ(compute::vn_kind(2), proto::Vn::UNKNOWN);
    EXPECT_EQ(compute::vn_kind(0xffffffffu), proto::Vn::UNKNOWN);
}

}  // namespace
