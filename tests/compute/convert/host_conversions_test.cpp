// The host's objects in their protocol form, read from the simulated host: field values and
// tables, the order of the getters, the first failure ending a conversion with its own text,
// and every handle released.

#include "agent/compute/convert/host_conversions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/ct_template.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/server_info.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_test;
namespace sdk = korb_agent::hvx::sdk;
namespace compute = korb_agent::compute;
namespace proto = korb_common::proto;

// The simulator rules take the code in hex, while logs and error texts print it as a signed 32-bit
// decimal: 2147483651 - 4294967296 = -2147483645. This constant and kCodeText must therefore
// change together.
constexpr const char* kCode = "0x80000003";
constexpr const char* kCodeText = "HvxError: -2147483645(HVX_ERR_INVALID_HANDLE)";
// The same text appears bare in the getters' log lines and wrapped in Result(...) inside the
// conversion's error, so the failure tables below build both expectations from kCodeText.
const std::string kCodeError = std::string("Result(") + kCodeText + ")";

class HostConversions : public SimHostTest {};

// Whether any journal line since the last clear names `entry`.
bool called(const std::vector<std::string>& journal, const std::string& entry) {
    // The whole entry point name must match, not a prefix. That keeps HvxSrvCfg_GetHardDisk apart
    // from HvxSrvCfg_GetHardDisksCount, which the tests on empty lists and early failures depend
    // on.
    return std::any_of(journal.begin(), journal.end(),
                       [&](const std::string& l) { return journal_entry_point(l) == entry; });
}

TEST_F(HostConversions, ServerConfigConvertsEveryFieldAndDeviceInIndexOrder) {
    const sdk::ServerConfig cfg = server_config();
    // Capture starts after the configuration has been fetched, so only lines logged by the
    // conversion itself can land in it.
    korb_test::LogCapture log("debug");  // handles trace their own release
    auto server = compute::to_proto(cfg);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(log.take(), std::vector<std::string>{}) << "a conversion logs nothing of its own";

    EXPECT_EQ(server->os_name(), "Example OS 12");
    EXPECT_EQ(server->hostname(), "lab-host.example");
    EXPECT_EQ(server->cpu_model(), "Example CPU @ 2.40GHz");
    EXPECT_EQ(server->cpu_count(), 16u);
    EXPECT_EQ(server->cpu_speed(), 2400u);
    // 4294967295 is the largest unsigned 32-bit value, so any scaling to bytes or KiB in 32 bits
    // would wrap and show up here.
    EXPECT_EQ(server->ram_mb(), 4294967295u) << "MiB, unscaled";
    EXPECT_EQ(server->guest_oses_size(), 0) << "filled by the store, not here";

    ASSERT_EQ(server->disks_size(), 3);
    EXPECT_EQ(server->disks(0).id(), "/dev/nvme0n1");
    EXPECT_EQ(server->disks(0).name(), "nvme0n1");
    EXPECT_EQ(server->disks(0).size(), 1024209543168u);
    EXPECT_EQ(server->disks(1).name(), "sda");
    // 4294967296 is 2^32, one more than 32 bits can hold: a size cut to 32 bits anywhere on the
    // way would read 0. The third disk's real 0 checks that an empty size is passed on rather than
    // refused.
    EXPECT_EQ(server->disks(1).size(), 4294967296u);
    EXPECT_EQ(server->disks(2).size(), 0u);

    ASSERT_EQ(server->cdroms_size(), 1);
    EXPECT_EQ(server->cdroms(0).id(), "/dev/sr0");
    EXPECT_EQ(server->cdroms(0).name(), "sr0");

    ASSERT_EQ(server->ifaces_size(), 2);
    const auto& eth0 = server->ifaces(0);
    EXPECT_EQ(eth0.id(), "eth0");
    EXPECT_EQ(eth0.name(), "eth0");
    EXPECT_EQ(eth0.mac(), "52:54:00:aa:bb:cc");
    // 4095 fills all 12 bits of a VLAN tag, and the second adapter covers the other end with 0 and
    // no addresses.
    EXPECT_EQ(eth0.vlan_tag(), 4095u);
    ASSERT_EQ(eth0.ips_size(), 2);
    EXPECT_EQ(eth0.ips(0), "192.0.2.5/24");
    EXPECT_EQ(eth0.ips(1), "2001:db8::5/64");
    EXPECT_EQ(server->ifaces(1).ips_size(), 0);
    EXPECT_EQ(server->ifaces(1).vlan_tag(), 0u);

    struct Pci {
        const char *id, *state, *kind;
        bool connected;
    };
    // The flag comes from its own getter and is not derived from the state: the third device is
    // still CONNECTING_TO_VM yet counts as connected. Any nonzero truth value means true, as the 2
    // in the second row shows. Devices with a state or kind outside the tables stay in the list as
    // UNKNOWN.
    const Pci pcis[] = {
        {"0000:01:00.0", "CONNECTED_TO_HOST", "PCI_VIDEO_ADAPTER", false},
        {"0000:02:00.0", "CONNECTED_TO_VM", "GENERIC_NETWORK_ADAPTER", true},  // truth value 2
        {"0000:03:00.0", "CONNECTING_TO_VM", "UNKNOWN", true},
        {"0000:04:00.0", "UNKNOWN", "UNKNOWN", false},
        {"0000:05:00.0", "RESERVED", "USB_HARD_DISK", false},
        {"0000:06:00.0", "UNKNOWN", "UNKNOWN", false},
    };
    // This must be an ASSERT: the loop below indexes the expected table by the converted list's
    // size, so a longer list would read past its end.
    ASSERT_EQ(server->pcis_size(), static_cast<int>(std::size(pcis)));
    for (int i = 0; i < server->pcis_size(); ++i) {
        SCOPED_TRACE(i);
        const auto& p = server->pcis(i);
        EXPECT_EQ(p.id(), pcis[i].id);
        EXPECT_EQ(p.state(), pcis[i].state);
        EXPECT_EQ(p.kind(), pcis[i].kind);
        EXPECT_EQ(p.connected(), pcis[i].connected);
    }

    // Getters in their fixed order: the six host values, then each list's count right before
    // its devices.
    std::vector<std::string> order;
    // Repeats in a row are folded into one entry, so the two calls that read a text, or the three
    // fetches of the hard disks, count once. The underscore in the prefix matters too: it leaves
    // out the devices' own getters, such as HvxSrvCfgHdd_GetDevName, which would otherwise sit
    // between two fetches and stop them from folding.
    for (const auto& line : sim().journal()) {
        const std::string ep = journal_entry_point(line);
        if (ep.rfind("HvxSrvCfg_", 0) == 0 && (order.empty() || order.back() != ep)) {
            order.push_back(ep);
        }
    }
    const std::vector<std::string> expected = {
        "HvxSrvCfg_GetHostOsStrPresentation",
        "HvxSrvCfg_GetHostname",
        "HvxSrvCfg_GetCpuModel",
        "HvxSrvCfg_GetCpuCount",
        "HvxSrvCfg_GetCpuSpeed",
        "HvxSrvCfg_GetHostRamSize",
        "HvxSrvCfg_GetHardDisksCount",
        "HvxSrvCfg_GetHardDisk",
        "HvxSrvCfg_GetOpticalDisksCount",
        "HvxSrvCfg_GetOpticalDisk",
        "HvxSrvCfg_GetNetAdaptersCount",
        "HvxSrvCfg_GetNetAdapter",
        "HvxSrvCfg_GetGenericPciDevicesCount",
        "HvxSrvCfg_GetGenericPciDevice",
    };
    EXPECT_EQ(order, expected);
}

TEST_F(HostConversions, HostWithoutDevicesHasFourEmptyLists) {
    const sdk::ServerConfig cfg = server_config();
    // Counts that the SDK reports as 0 (the getter succeeds and writes nothing).
    for (const char* count :
         {"HvxSrvCfg_GetHardDisksCount", "HvxSrvCfg_GetOpticalDisksCount",
          "HvxSrvCfg_GetNetAdaptersCount", "HvxSrvCfg_GetGenericPciDevicesCount"}) {
        // The rules are added one after another without a clear, so all four stay in force for the
        // single conversion below.
        sim(std::string("silent ") + count);
    }
    auto server = compute::to_proto(cfg);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->disks_size(), 0);
    EXPECT_EQ(server->cdroms_size(), 0);
    EXPECT_EQ(server->ifaces_size(), 0);
    EXPECT_EQ(server->pcis_size(), 0);
    EXPECT_EQ(server->guest_oses_size(), 0);
    // An ordinary host value is still filled in, so the empty lists come from the zero counts and
    // not from a conversion that gave up early.
    EXPECT_EQ(server->hostname(), "lab-host.example");
    const auto journal = sim().journal();
    for (const char* fetch : {"HvxSrvCfg_GetHardDisk", "HvxSrvCfg_GetOpticalDisk",
                              "HvxSrvCfg_GetNetAdapter", "HvxSrvCfg_GetGenericPciDevice"}) {
        EXPECT_FALSE(called(journal, fetch)) << fetch << " asked with a count of 0";
    }
}

TEST_F(HostConversions, ServerConfigFailureEndsTheConversionWithItsOwnErrorAndLine) {
    struct Case {
        const char* name;
        std::string rule;
        std::string error;               // the text inside ToProtocolError
        std::vector<std::string> lines;  // what the getters logged
        std::vector<std::string> not_called;
    };
    const std::string warn = std::string("WARN HVX_SDK: ");
    // The nth numbers follow from how many calls each value takes. A text takes two, a size query
    // and then the fetch, so the first disk's name uses calls 1 and 2 and nth 3 is the second
    // disk's size query. The two steps also log differently: a failed size query names the SDK
    // entry point and the code, a failed fetch only the wrapper's method. Text that is not UTF-8
    // logs nothing. HvxStrList_GetItem goes by index from 0, so index 1 is the second address.
    const Case cases[] = {
        {"second of three hard disks cannot be fetched",
         fmt::format("fail HvxSrvCfg_GetHardDisk {} nth 2", kCode),
         kCodeError,
         {warn + "HvxSrvCfg_GetHardDisk() failed: " + kCodeText},
         {"HvxSrvCfg_GetOpticalDisksCount", "HvxSrvCfg_GetNetAdapter",
          "HvxSrvCfg_GetGenericPciDevice"}},
        {"optical-disk count after all hard disks",
         fmt::format("fail HvxSrvCfg_GetOpticalDisksCount {}", kCode),
         kCodeError,
         {warn + "HvxSrvCfg_GetOpticalDisksCount() failed: " + kCodeText},
         {"HvxSrvCfg_GetOpticalDisk", "HvxSrvCfg_GetNetAdaptersCount"}},
        {"host name size query",
         fmt::format("fail HvxSrvCfg_GetHostname {} once", kCode),
         kCodeError,
         {warn + "HvxSrvCfg_GetHostname() failed: " + kCodeText},
         {"HvxSrvCfg_GetCpuModel", "HvxSrvCfg_GetHardDisksCount"}},
        {"host name fetch",
         fmt::format("fail HvxSrvCfg_GetHostname {} nth 2", kCode),
         kCodeError,
         {warn + "get_hostname() failed."},
         {"HvxSrvCfg_GetCpuModel"}},
        {"host name not UTF-8",
         "text HvxSrvCfg_GetHostname invalid-utf8",
         "InvalidString",
         {},
         {"HvxSrvCfg_GetCpuModel"}},
        {"second disk's name inside the list",
         fmt::format("fail HvxSrvCfgHdd_GetDevName {} nth 3", kCode),
         kCodeError,
         {warn + "HvxSrvCfgHdd_GetDevName() failed: " + kCodeText},
         {"HvxSrvCfg_GetOpticalDisksCount"}},
        {"second address of the first adapter",
         fmt::format("fail HvxStrList_GetItem {} index 1", kCode),
         kCodeError,
         {warn + "HvxStrList_GetItem() failed: " + kCodeText},
         {"HvxSrvCfg_GetGenericPciDevicesCount"}},
        {"address list of the second adapter",
         fmt::format("fail HvxSrvCfgNet_GetNetAddresses {} nth 2", kCode),
         kCodeError,
         {warn + "HvxSrvCfgNet_GetNetAddresses() failed: " + kCodeText},
         {"HvxSrvCfg_GetGenericPciDevicesCount"}},
        {"last PCI device's flag",
         fmt::format("fail HvxSrvCfgDev_IsConnectedToVm {} nth 6", kCode),
         kCodeError,
         {warn + "HvxSrvCfgDev_IsConnectedToVm() failed: " + kCodeText},
         {}},
    };
    // One configuration serves every case. It is fetched before any rule is set, so no fault can
    // hit the fetch, and it is the one extra handle in the count at the end of the loop.
    const sdk::ServerConfig cfg = server_config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the last case's rule is cleared before the new one is set, and the
        // journal is emptied before the conversion. Otherwise calls made by an earlier case would
        // count against this case's not_called list.
        sim("clear");
        sim("journal clear");
        sim(c.rule);
        korb_test::LogCapture log("warn");
        auto server = compute::to_proto(cfg);
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error().text(), c.error);
        EXPECT_EQ(server.error().debug(), "ToProtocolError(\"" + c.error + "\")");
        EXPECT_EQ(log.take(), c.lines);
        const auto journal = sim().journal();
        // The listed entry points come later in the fixed getter order, so a journal line for one
        // of them means the conversion went on past its failure. The last case lists none, because
        // the sixth device's flag comes near the very end.
        for (const auto& ep : c.not_called) {
            EXPECT_FALSE(called(journal, ep)) << ep << " was called after the failure";
        }
        // A failure halfway through has already opened devices, and perhaps an address list. All
        // of them must be released by now, although the failed result is still in scope.
        EXPECT_EQ(sim().live_handles(), baseline() + 1) << "only the configuration itself is held";
    }
}

// Fails each SDK call of one whole conversion in turn: every one ends the conversion with an
// error (never a crash), and no handle outlives it.
TEST_F(HostConversions, FailingEachSdkCallInTurn) {
    // Every failure ends the conversion with that call's error, never a crash, and no handle
    // outlives it: only the object converted is still held.
    const sdk::ServerConfig cfg = server_config();
    // Every run ends with that call's error, or (without a fault) converts.
    const auto converts = [](const auto& object) {
        // The object is captured by reference, so it has to outlive the fail_each_sdk_call run;
        // each caller below passes a named object or an element of one. The lambda returns
        // nothing, which ASSERT_FALSE requires. A null pointer marks the run without a fault,
        // which must convert.
        return [&object](const SdkCall* failing) {
            auto r = compute::to_proto(object);
            if (failing == nullptr) {
                EXPECT_TRUE(r) << r.error();
                return;
            }
            ASSERT_FALSE(r) << "the run succeeded";
            EXPECT_EQ(r.error().text(), kCodeError);
        };
    };
    const unsigned server_calls = fail_each_sdk_call(sim(), converts(cfg));
    // Only a lower bound, to prove that the run reached the devices and their getters and did not
    // stop after the few host values. The two smaller objects below are held to exact counts.
    EXPECT_GT(server_calls, 60u);

    auto templates = await_job(server().get_ct_templates_list());
    ASSERT_TRUE(templates);
    // The number given to settle is how many handles this test itself still holds, so it grows
    // with each object kept: 1 configuration + 3 templates = 4, and 5 once the server info is held
    // as well.
    settle(4);  // the configuration and three templates
    const unsigned template_calls = fail_each_sdk_call(sim(), converts(templates->front()));
    EXPECT_EQ(template_calls, 10u) << "2 texts of two calls each, 4 numbers, 2 names";

    auto info = server().get_info();
    ASSERT_TRUE(info);
    settle(5);
    // The UUID and the host name are texts of two calls each, 2 x 2 = 4. Another getter in this
    // conversion would change the number.
    EXPECT_EQ(fail_each_sdk_call(sim(), converts(*info)), 4u);
}

TEST_F(HostConversions, ServerInfoStripsTheUuidBraces) {
    auto info = server().get_info();
    ASSERT_TRUE(info) << info.error().debug();
    auto host = compute::to_proto(*info);
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(host->uuid(), "7d3a9c10-0000-4000-8000-000000000001");
    EXPECT_EQ(host->hostname(), "lab-host.example");
    // Read the UUID again through the wrapper, to show that the braces, doubled here, are removed
    // by the conversion and not by the getter.
    auto raw = info->get_uuid();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "{{7d3a9c10-0000-4000-8000-000000000001}}") << "the wrapper keeps them";

    struct Case {
        std::string rule, error;
        std::vector<std::string> lines;
    };
    // With "once" the first call fails, which is the size query, and with "nth 2" the fetch after
    // it. The log lines differ in the same way as for the server configuration, while the error
    // text is the same for both steps.
    const Case cases[] = {
        {fmt::format("fail HvxSrvInfo_GetServerUuid {} once", kCode),
         kCodeError,
         {std::string("WARN HVX_SDK: HvxSrvInfo_GetServerUuid() failed: ") + kCodeText}},
        {fmt::format("fail HvxSrvInfo_GetServerUuid {} nth 2", kCode),
         kCodeError,
         {"WARN HVX_SDK: get_uuid() failed."}},
        {fmt::format("fail HvxSrvInfo_GetHostName {} nth 2", kCode),
         kCodeError,
         {"WARN HVX_SDK: get_hostname() failed."}},
        {"text HvxSrvInfo_GetHostName invalid-utf8", "InvalidString", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim("clear");
        sim(c.rule);
        korb_test::LogCapture log("warn");
        auto failed = compute::to_proto(*info);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), c.error);
        EXPECT_EQ(log.take(), c.lines);
    }
}

TEST(PciTables, StateAndKindTexts) {
    // Codes 0 to 3 have a text of their own. 4 is the first one past them and 0xffffffff the
    // largest possible, so both ends of the fallback to UNKNOWN are covered.
    const std::pair<std::uint32_t, const char*> states[] = {
        {0, "CONNECTED_TO_HOST"}, {1, "CONNECTED_TO_VM"}, {2, "RESERVED"},
        {3, "CONNECTING_TO_VM"},  {4, "UNKNOWN"},         {0xffffffffu, "UNKNOWN"},
    };
    for (const auto& [code, text] : states) {
        EXPECT_EQ(compute::pci_state_text(code), text) << code;
    }
    // The position in this array is the SDK code, so the order must not change and no entry may be
    // dropped. The UNKNOWN entries at 7 and 14 hold the place of codes without a text; without
    // them every later kind would move down by one.
    const char* kinds[] = {"GENERIC_DEVICE",
                           "CLUSTERED_DEVICE",
                           "STORAGE_DEVICE",
                           "FLOPPY_DISK",
                           "MASSSTORAGE_DEVICE",
                           "OPTICAL_DISK",
                           "HARD_DISK",
                           "UNKNOWN",
                           "GENERIC_NETWORK_ADAPTER",
                           "GENERIC_PORT",
                           "SERIAL_PORT",
                           "PARALLEL_PORT",
                           "SOUND_DEVICE",
                           "MIXER_DEVICE",
                           "UNKNOWN",
                           "USB_DEVICE",
                           "PRINTER",
                           "GENERIC_PCI_DEVICE",
                           "GENERIC_SCSI_DEVICE",
                           "VIRTUAL_SNAPSHOT_DEVICE",
                           "PCI_VIDEO_ADAPTER",
                           "VIRTUAL_SHARED_FOLDERS_DEVICE",
                           "ATTACHED_BACKUP_DISK",
                           "USB_HARD_DISK"};
    for (std::uint32_t code = 0; code < std::size(kinds); ++code) {
        EXPECT_EQ(compute::pci_kind_text(code), kinds[code]) << code;
    }
    // The array has 24 entries, codes 0 to 23, which makes 24 the first code past the end.
    EXPECT_EQ(compute::pci_kind_text(24), "UNKNOWN");
    EXPECT_EQ(compute::pci_kind_text(0xffffffffu), "UNKNOWN");
}

TEST_F(HostConversions, ContainerTemplatesNameTheirOsCodesAndMapTheirArch) {
    auto templates = await_job(server().get_ct_templates_list());
    ASSERT_TRUE(templates) << templates.error().debug();
    // Checked with ASSERT because the loop below uses one index for both the templates and the
    // three expected rows.
    ASSERT_EQ(templates->size(), 3u);
    struct Expect {
        const char *name, *description, *os_type, *os_distro;
        proto::CtTemplate::Arch arch;
        bool cached;
    };
    // An empty description is a valid value and converts to an empty text. A CPU mode without a
    // matching arch becomes UNKNOWN and does not fail the conversion, unlike a mode that cannot be
    // read at all, which is among the failures further down.
    const Expect expected[] = {
        {"ubuntu-22.04-x86_64", "Ubuntu 22.04", "Linux", "ubuntu", proto::CtTemplate::ARCH_64,
         true},
        {"debian-12-x86", "", "Linux", "debian", proto::CtTemplate::ARCH_32, false},
        // The template's type (1) plays no part; CPU mode 2 is no known arch.
        {"win-odd", "odd cpu", "Windows", "win-2022", proto::CtTemplate::UNKNOWN, true},
    };
    korb_test::LogCapture log("debug");
    for (std::size_t i = 0; i < templates->size(); ++i) {
        SCOPED_TRACE(i);
        auto ct = compute::to_proto((*templates)[i]);
        ASSERT_TRUE(ct) << ct.error();
        EXPECT_EQ(ct->name(), expected[i].name);
        EXPECT_EQ(ct->description(), expected[i].description);
        EXPECT_EQ(ct->os_type(), expected[i].os_type);
        EXPECT_EQ(ct->os_distro(), expected[i].os_distro);
        EXPECT_EQ(ct->arch(), expected[i].arch);
        EXPECT_EQ(ct->is_cached(), expected[i].cached);
    }
    // Taken once after the loop, so it covers all three conversions, including the one with the
    // unknown CPU mode: that fallback is silent.
    EXPECT_EQ(log.take(), std::vector<std::string>{});

    struct Case {
        std::string rule, error;
        std::vector<std::string> lines;
    };
    // Each template looks up two names with one HvxApi_GuestToString call each, the OS type first
    // and then the distribution, so "once" and "nth 2" pick them apart. For the description, "nth
    // 2" is the fetch after the size query.
    const Case cases[] = {
        // The SDK cannot name the OS type: no line of the lookup's own.
        {fmt::format("fail HvxApi_GuestToString {} once", kCode), kCodeError, {}},
        {fmt::format("fail HvxApi_GuestToString {} nth 2", kCode), kCodeError, {}},
        {"text HvxApi_GuestToString invalid-utf8", "InvalidString", {}},
        {fmt::format("fail HvxCtTemplate_GetCpuMode {}", kCode),
         kCodeError,
         {std::string("WARN HVX_SDK: HvxCtTemplate_GetCpuMode() failed: ") + kCodeText}},
        {fmt::format("fail HvxCtTemplate_GetDescription {} nth 2", kCode),
         kCodeError,
         {"WARN HVX_SDK: get_description() failed."}},
        {fmt::format("fail HvxCtTemplate_IsCached {}", kCode),
         kCodeError,
         {std::string("WARN HVX_SDK: HvxCtTemplate_IsCached() failed: ") + kCodeText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim("clear");
        sim(c.rule);
        // The outer capture is still open but already emptied; this one is new in each round, so a
        // case sees only its own lines.
        korb_test::LogCapture failing("warn");
        auto ct = compute::to_proto(templates->front());
        ASSERT_FALSE(ct);
        EXPECT_EQ(ct.error().text(), c.error);
        EXPECT_EQ(failing.take(), c.lines);
    }
}

}  // namespace
