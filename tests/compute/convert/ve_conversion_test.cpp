// VM configurations into `Ve` on the simulated host of ves.json: every field in its order, the
// device lists by position, the tables, the defaulted fields, and every SDK failure on the way.
//
//   full     {...b1}    running container; disks at positions 0, 1, 2 with indexes 2, 0, 1;
//                       one optical drive; two adapters
//   doubled  {{1b2c}}   stopped, guest OS codes the SDK cannot name, no devices
//   reversed }1b2d{     suspended, no devices
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/compute/convert/ve_conversion.hpp"
#include "tests/hvx/sdk/vm_fixture.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hvx_vm_test;
using korb_test::LogCapture;
namespace compute = korb_agent::compute;
namespace proto = korb_common::proto;
using namespace std::string_literals;

// Converts VM configurations fetched from a simulated SDK host into protocol messages, and
// compares them with expected values, the host's journal of SDK calls and captured log lines. The
// code tables are tried first, without a host; the fixture tests then convert VMs looked up by the
// ids below. The failure tests set one rule on the host, convert again and look at the error, the
// warnings and the live handles. Order matters: the configuration is fetched before a rule is set
// or the journal is cleared, so that only the conversion meets the rule or is recorded.
constexpr const char* kFull = "{00000000-0000-4000-8000-0000000000b1}";
constexpr const char* kDoubled = "{{1b2c}}";
constexpr const char* kReversed = "}1b2d{";

// Wraps an SDK result code the way a failed conversion reports it: first as the SDK's own error,
// then as the conversion error around it. Tests compare whole error values with this, so both the
// code and the wrapping have to match.
compute::Error error_of(HvxResult code) {
    return compute::Error::from(Error::result(code));
}

class VeConversion : public SimHost {};

// Plain TEST, as these functions map bare codes and need no host. Codes without a protocol
// counterpart have to give UNKNOWN rather than fail, so the tables hold values just outside the
// known ranges as well as inside them.
TEST(VeTables, StatesKindsAndModes) {
    // 0x30000000 and 0x30000014 lie directly below and above the known range 0x30000001 to
    // 0x30000013, so an off-by-one at either end shows. The plain 0 lacks the 0x30000000 base and
    // must not be taken for a state.
    const std::pair<std::uint32_t, proto::VeState> states[] = {
        {0x30000001u, proto::STOPPED},          {0x30000004u, proto::RUNNING},
        {0x30000009u, proto::SUSPENDED},        {0x30000013u, proto::MOUNTED},
        {0x30000000u, proto::VeState::UNKNOWN}, {0x30000014u, proto::VeState::UNKNOWN},
        {0u, proto::VeState::UNKNOWN},          {0xFFFFFFFFu, proto::VeState::UNKNOWN},
    };
    for (auto [sdk_state, expected] : states) {
        EXPECT_EQ(compute::ve_state_from({sdk_state}), expected) << std::hex << sdk_state;
    }
    // The protocol numbers of the states equal the SDK codes without their base: 0x30000009 gives
    // 9, which is SUSPENDED. Renumbering the protocol enum would break this even where the named
    // pairs above still agree.
    for (std::uint32_t v = 1; v <= 0x13; ++v) {
        EXPECT_EQ(static_cast<std::uint32_t>(compute::ve_state_from({0x30000000u + v})), v);
    }
    // The position in the array is the SDK code. Codes 1, 3 and 4 all become ENABLED, so the
    // mapping cannot be reversed, and 5 is the first code that gives UNKNOWN.
    const proto::VeAutostart_Kind autostart[] = {
        proto::VeAutostart_Kind_DISABLED, proto::VeAutostart_Kind_ENABLED,
        proto::VeAutostart_Kind_AUTO,     proto::VeAutostart_Kind_ENABLED,
        proto::VeAutostart_Kind_ENABLED,  proto::VeAutostart_Kind_UNKNOWN,
    };
    for (std::uint32_t v = 0; v < std::size(autostart); ++v) {
        EXPECT_EQ(compute::autostart_from({v}), autostart[v]) << v;
    }
    const proto::Bus_Kind buses[] = {
        proto::Bus_Kind_IDE,     proto::Bus_Kind_SCSI, proto::Bus_Kind_SATA,
        proto::Bus_Kind_VIRTIO,  proto::Bus_Kind_USB,  proto::Bus_Kind_HOST_BLK,
        proto::Bus_Kind_UNKNOWN,
    };
    for (std::uint32_t v = 0; v < std::size(buses); ++v) {
        EXPECT_EQ(compute::bus_from(v), buses[v]) << v;
    }
    // Again indexed by SDK code. UNKNOWN stands twice: code 3 is a gap between BRIDGED and DEVICE,
    // and 7 is the first code past the end. A mapping that counted on without the gap would shift
    // DEVICE, ROUTED and BRIDGE by one.
    const proto::VeIface_Mode modes[] = {
        proto::VeIface_Mode_HOST_ONLY, proto::VeIface_Mode_SHARED,  proto::VeIface_Mode_BRIDGED,
        proto::VeIface_Mode_UNKNOWN,   proto::VeIface_Mode_DEVICE,  proto::VeIface_Mode_ROUTED,
        proto::VeIface_Mode_BRIDGE,    proto::VeIface_Mode_UNKNOWN,
    };
    for (std::uint32_t v = 0; v < std::size(modes); ++v) {
        EXPECT_EQ(compute::iface_mode_from({v}), modes[v]) << v;
    }
    EXPECT_EQ(compute::iface_mode_from({0xFFFFFFFFu}), proto::VeIface_Mode_UNKNOWN);
    EXPECT_EQ(compute::ve_kind_from(0), proto::Ve_Kind_VM);
    EXPECT_EQ(compute::ve_kind_from(1), proto::Ve_Kind_CT);
    EXPECT_EQ(compute::ve_kind_from(2), proto::Ve_Kind_UNKNOWN);
    // The two kinds of limit number their codes differently: percent is 3 for the CPU limit but 1
    // for the memory guarantee. One shared table for both would be wrong.
    EXPECT_EQ(compute::cpu_limit_kind_from(1), proto::VeCpuLimit_Kind_UNKNOWN);
    EXPECT_EQ(compute::cpu_limit_kind_from(2), proto::VeCpuLimit_Kind_MHZ);
    EXPECT_EQ(compute::cpu_limit_kind_from(3), proto::VeCpuLimit_Kind_PERCENT);
    EXPECT_EQ(compute::mem_guarantee_kind_from(0), proto::VeMemGuarantee_Kind_AUTO);
    EXPECT_EQ(compute::mem_guarantee_kind_from(1), proto::VeMemGuarantee_Kind_PERCENT);
    EXPECT_EQ(compute::mem_guarantee_kind_from(2), proto::VeMemGuarantee_Kind_UNKNOWN);
    EXPECT_EQ(compute::mib_to_bytes(1024), 1073741824u);
    // 10240 MiB is 10240 * 1048576 = 10737418240 bytes, more than 32 bits hold, so the
    // multiplication has to be done in 64 bits. The largest 32-bit input below gives 2^52 -
    // 1048576, still far from the 64-bit limit.
    EXPECT_EQ(compute::mib_to_bytes(10240), 10737418240u);
    EXPECT_EQ(compute::mib_to_bytes(4294967295u), 4503599626321920u);
}

TEST_F(VeConversion, EveryFieldOfAVmWithItsDevicesInPositionOrder) {
    const sdk::VmConfig full = config(kFull);
    // Drops the calls made while the configuration was looked up. The journal is compared as a
    // whole further down, so a single conversion may run between this line and that comparison.
    sim("journal clear");
    LogCapture log("trace");
    auto ve = compute::to_proto(full);
    ASSERT_TRUE(ve) << ve.error();
    EXPECT_TRUE(log.matching("HVX_SDK").empty());

    EXPECT_EQ(ve->state(), proto::RUNNING);
    EXPECT_EQ(ve->io_limit(), 0u);  // all bits set: no limit
    // One below the all-ones value that stands for no limit, so it has to come through as an
    // ordinary number. The reversed VM has this value in io_limit instead, so that both fields are
    // seen to carry it.
    EXPECT_EQ(ve->iops_limit(), 4294967294u);
    EXPECT_EQ(ve->uuid(), "00000000-0000-4000-8000-0000000000b1");
    EXPECT_EQ(ve->name(), "full");
    EXPECT_EQ(ve->kind(), proto::Ve_Kind_CT);
    EXPECT_EQ(ve->vcpus(), 6u);
    // 4294967295 MiB in bytes, the largest amount a 32-bit MiB count can give.
    EXPECT_EQ(ve->memory(), 4503599626321920u);
    EXPECT_FALSE(ve->is_template());
    ASSERT_TRUE(ve->has_cpu_limit());
    // A limit of an unknown kind is still reported: the message is present and keeps its value of
    // 900, and only the kind falls back to UNKNOWN.
    EXPECT_EQ(ve->cpu_limit().kind(), proto::VeCpuLimit_Kind_UNKNOWN);
    EXPECT_EQ(ve->cpu_limit().value(), 900u);
    EXPECT_TRUE(ve->cpu_hotplug());
    EXPECT_TRUE(ve->mem_hotplug());  // an SDK value of 2
    EXPECT_EQ(ve->hostname(), "full.example");
    EXPECT_EQ(ve->autostart(), proto::VeAutostart_Kind_ENABLED);  // 3
    ASSERT_TRUE(ve->has_mem_guarantee());
    EXPECT_EQ(ve->mem_guarantee().kind(), proto::VeMemGuarantee_Kind_AUTO);
    EXPECT_EQ(ve->mem_guarantee().value(), 25u);
    EXPECT_EQ(ve->description(), "every field");
    EXPECT_TRUE(ve->efi_boot());
    EXPECT_EQ(ve->os_distro(), "ubuntu");
    EXPECT_EQ(ve->os_type(), "Linux");
    // Only tells that a port is set; the stopped VM below has 0 here.
    EXPECT_NE(ve->vnc_ws_port(), 0u);

    // The disks in position order, each carrying its own index.
    ASSERT_EQ(ve->disks_size(), 3);
    // Position 0 holds the disk with index 2. Sorting by index, or fetching by it, would put the
    // disk with index 0 here.
    const auto& d0 = ve->disks(0);
    EXPECT_EQ(d0.index(), 2u);
    EXPECT_EQ(d0.serial(), "S2");
    EXPECT_EQ(d0.path(), "/qz/vmprivate/full/d2.hdd");
    EXPECT_EQ(d0.size(), 10737418240u);
    EXPECT_TRUE(d0.connected());
    EXPECT_TRUE(d0.enabled());
    EXPECT_TRUE(d0.passthrough());
    EXPECT_EQ(d0.bus(), proto::Bus_Kind_USB);
    // Read with HvxVmDev_GetStackIndex, so it is a value of the device itself and has nothing to
    // do with the place 0 that the disk has in the list.
    EXPECT_EQ(d0.position(), 7u);
    EXPECT_EQ(ve->disks(1).index(), 0u);
    EXPECT_EQ(ve->disks(1).size(), 4503599626321920u);
    EXPECT_FALSE(ve->disks(1).connected());
    EXPECT_EQ(ve->disks(1).bus(), proto::Bus_Kind_HOST_BLK);
    EXPECT_EQ(ve->disks(2).index(), 1u);
    EXPECT_EQ(ve->disks(2).size(), 1048576u);
    EXPECT_FALSE(ve->disks(2).enabled());
    // A bus code outside the table and an empty path do not drop the disk: it stays in the list
    // with UNKNOWN and an empty text.
    EXPECT_EQ(ve->disks(2).bus(), proto::Bus_Kind_UNKNOWN);
    EXPECT_EQ(ve->disks(2).path(), "");

    ASSERT_EQ(ve->cdroms_size(), 1);
    EXPECT_EQ(ve->cdroms(0).index(), 3u);
    EXPECT_EQ(ve->cdroms(0).path(), "/iso/a.iso");
    EXPECT_FALSE(ve->cdroms(0).connected());
    EXPECT_TRUE(ve->cdroms(0).enabled());
    EXPECT_TRUE(ve->cdroms(0).passthrough());

    ASSERT_EQ(ve->ifaces_size(), 2);
    const auto& i0 = ve->ifaces(0);
    EXPECT_EQ(i0.index(), 0u);
    EXPECT_EQ(i0.iface(), "eth0");
    EXPECT_EQ(i0.network(), "Bridged");
    EXPECT_EQ(i0.mac(), "001C42000B10");
    // Addresses keep the order of the SDK's list and their exact text: one has a prefix length,
    // the other has none, and neither is normalised.
    EXPECT_EQ(std::vector<std::string>(i0.ips().begin(), i0.ips().end()),
              (std::vector<std::string>{"192.0.2.10/24", "fe80::1"}));
    EXPECT_EQ(std::vector<std::string>(i0.nameservers().begin(), i0.nameservers().end()),
              std::vector<std::string>{"192.0.2.53"});
    EXPECT_EQ(i0.searchdomains_size(), 0);
    EXPECT_EQ(i0.gateway(), "192.0.2.1");
    EXPECT_TRUE(i0.dhcp_v4());
    EXPECT_FALSE(i0.dhcp_v6());
    EXPECT_TRUE(i0.mac_filter());
    EXPECT_FALSE(i0.ip_filter());
    EXPECT_FALSE(i0.promiscuous());  // the filter against promiscuous mode is on
    EXPECT_EQ(i0.mode(), proto::VeIface_Mode_DEVICE);
    EXPECT_TRUE(i0.connected());
    EXPECT_TRUE(i0.enabled());
    const auto& i1 = ve->ifaces(1);
    EXPECT_EQ(i1.index(), 5u);
    // The SDK's flag says that promiscuous mode is prevented, while the protocol field says that
    // it is allowed, so the value is inverted. The two adapters cover both directions.
    EXPECT_TRUE(i1.promiscuous());
    EXPECT_EQ(i1.mode(), proto::VeIface_Mode_UNKNOWN);
    EXPECT_FALSE(i1.enabled());

    // One read per field in the fixed order: the VM's own values, each device list (its count,
    // then each device's fetch and values), the rest of the VM's values, the three defaulted
    // ones last. A text is two calls, a list of texts is read through its own handle and the
    // trace lines name handle types: only the getters count here, each once.
    const std::vector<std::string> disk = {
        "HvxVmCfg_GetDevByType",  "HvxVmDev_GetIndex",      "HvxVmDevHd_GetSerialNumber",
        "HvxVmDev_GetImagePath",  "HvxVmDevHd_GetDiskSize", "HvxVmDev_IsConnected",
        "HvxVmDev_IsEnabled",     "HvxVmDev_IsPassthrough", "HvxVmDev_GetIfaceType",
        "HvxVmDev_GetStackIndex",
    };
    const std::vector<std::string> cdrom = {
        "HvxVmCfg_GetDevByType", "HvxVmDev_GetIndex",  "HvxVmDev_GetImagePath",
        "HvxVmDev_IsConnected",  "HvxVmDev_IsEnabled", "HvxVmDev_IsPassthrough",
    };
    const std::vector<std::string> adapter = {
        "HvxVmCfg_GetDevByType",
        "HvxVmDev_GetIndex",
        "HvxVmDevNet_GetBoundAdapterName",
        "HvxVmDevNet_GetVirtualNetworkId",
        "HvxVmDevNet_GetMacAddress",
        "HvxVmDevNet_GetNetAddresses",
        "HvxVmDevNet_GetDnsServers",
        "HvxVmDevNet_GetSearchDomains",
        "HvxVmDevNet_GetDefaultGateway",
        "HvxVmDevNet_IsConfigureWithDhcp",
        "HvxVmDevNet_IsConfigureWithDhcpIPv6",
        "HvxVmDevNet_IsPktFilterPreventMacSpoof",
        "HvxVmDevNet_IsPktFilterPreventIpSpoof",
        "HvxVmDevNet_IsPktFilterPreventPromisc",
        "HvxVmDev_GetEmulatedType",
        "HvxVmDev_IsConnected",
        "HvxVmDev_IsEnabled",
    };
    std::vector<std::string> expected = {
        "HvxVmCfg_GetVmInfo",    "HvxVmInfo_GetState",   "HvxVmCfg_GetIoLimit",
        "HvxVmCfg_GetIopsLimit", "HvxVmCfg_GetUuid",     "HvxVmCfg_GetName",
        "HvxVmCfg_GetVmType",    "HvxVmCfg_GetCpuCount", "HvxVmCfg_GetRamSize",
    };
    // Appends what one device list costs: a single count call, then the whole getter sequence once
    // for each device. With a count of 0 only the count call would remain.
    const auto device_list = [&](const std::vector<std::string>& device, int count) {
        expected.push_back("HvxVmCfg_GetDevsCountByType");
        for (int i = 0; i < count; ++i) {
            expected.insert(expected.end(), device.begin(), device.end());
        }
    };
    // Must follow the order in which the conversion reads the lists. Together they add 1 + 3 * 10,
    // 1 + 1 * 6 and 1 + 2 * 17 entries, 73 in all, between the 9 leading and the 14 trailing ones.
    device_list(disk, 3);
    device_list(cdrom, 1);
    device_list(adapter, 2);
    // HvxApi_GuestToString stands twice because each OS code is turned into its name right after
    // it is read, first the distribution, then the type. The getter between them keeps the two
    // entries apart when equal neighbours are merged below.
    for (const char* tail :
         {"HvxVmCfg_IsTemplate", "HvxVmCfg_GetCpuLimitEx", "HvxVmCfg_IsCpuHotplugEnabled",
          "HvxVmCfg_IsRamHotplugEnabled", "HvxVmCfg_GetHostname", "HvxVmCfg_GetAutoStart",
          "HvxVmCfg_GetMemGuaranteeSize", "HvxVmCfg_GetDescription", "HvxVmCfg_IsEfiEnabled",
          "HvxVmCfg_GetOsVersion", "HvxApi_GuestToString", "HvxVmCfg_GetOsType",
          "HvxApi_GuestToString", "HvxVmCfg_GetVNCWebSocketPort"}) {
        expected.push_back(tail);
    }
    std::vector<std::string> order;
    for (const auto& line : sim("journal")) {
        const std::string ep = line.substr(0, line.find('('));
        if (ep.starts_with("HvxHandle_") || ep.starts_with("HvxStrList_") ||
            ep.starts_with("HvxDbg_")) {
            continue;
        }
        // Merges neighbouring calls of the same entry point, as the two calls of a text would
        // otherwise count twice. An extra repeated call directly after the first is merged too,
        // which is why the raw journal is counted separately for two getters below.
        if (order.empty() || order.back() != ep) {
            order.push_back(ep);
        }
    }
    EXPECT_EQ(order, expected);

    // The lists are read by position, never by lookup of a device index.
    EXPECT_EQ(sim().journal("HvxVmCfg_GetDevByType").size(), 6u);
    // Counted on the unmerged journal: 3 disks, 1 drive and 2 adapters make 6 reads.
    EXPECT_EQ(sim().journal("HvxVmDev_GetIndex").size(), 6u);
    // Nothing obtained on the way is kept.
    EXPECT_EQ(sim().live_handles(), baseline() + 1);
}

// Braces are taken off both ends whatever their number or direction: {{1b2c}} gives 1b2c and
// }1b2d{ gives 1b2d. The two VMs also reach table entries that the full one does not, such as the
// PERCENT and MHZ limits.
TEST_F(VeConversion, BracesTablesAndAVmWithoutDevices) {
    auto doubled = compute::to_proto(config(kDoubled));
    ASSERT_TRUE(doubled) << doubled.error();
    EXPECT_EQ(doubled->uuid(), "1b2c");
    EXPECT_EQ(doubled->state(), proto::STOPPED);
    EXPECT_EQ(doubled->kind(), proto::Ve_Kind_VM);
    EXPECT_EQ(doubled->memory(), 1073741824u);
    EXPECT_EQ(doubled->autostart(), proto::VeAutostart_Kind_UNKNOWN);  // 5
    EXPECT_EQ(doubled->mem_guarantee().kind(), proto::VeMemGuarantee_Kind_UNKNOWN);
    EXPECT_EQ(doubled->mem_guarantee().value(), 10u);
    EXPECT_EQ(doubled->cpu_limit().kind(), proto::VeCpuLimit_Kind_PERCENT);
    EXPECT_EQ(doubled->cpu_limit().value(), 30u);
    // Guest OS codes that the SDK cannot name, and a stopped VM without a port.
    EXPECT_EQ(doubled->os_type(), "");
    EXPECT_EQ(doubled->os_distro(), "");
    EXPECT_EQ(doubled->vnc_ws_port(), 0u);
    // Sizes cannot be negative, so a sum of 0 means that each of the three lists is empty.
    EXPECT_EQ(doubled->disks_size() + doubled->cdroms_size() + doubled->ifaces_size(), 0);

    auto reversed = compute::to_proto(config(kReversed));
    ASSERT_TRUE(reversed) << reversed.error();
    EXPECT_EQ(reversed->uuid(), "1b2d");
    EXPECT_EQ(reversed->state(), proto::SUSPENDED);
    EXPECT_EQ(reversed->kind(), proto::Ve_Kind_UNKNOWN);
    EXPECT_EQ(reversed->io_limit(), 4294967294u);
    EXPECT_EQ(reversed->iops_limit(), 0u);
    EXPECT_EQ(reversed->autostart(), proto::VeAutostart_Kind_ENABLED);  // 4
    EXPECT_EQ(reversed->mem_guarantee().kind(), proto::VeMemGuarantee_Kind_PERCENT);
    EXPECT_TRUE(reversed->has_cpu_limit());
    EXPECT_EQ(reversed->cpu_limit().kind(), proto::VeCpuLimit_Kind_MHZ);
}

// The three defaulted fields survive their getters' failures; nothing else does.
TEST_F(VeConversion, DefaultedFieldsSurviveTheirGettersFailures) {
    // One rule for the host and what the conversion must still deliver under it. The port is a
    // bool because its number is not compared, only whether one was set.
    struct Case {
        std::string rule;
        std::string os_distro, os_type;
        bool port;
        std::vector<std::string> lines;  // the getters' own WARN lines
    };
    // The distribution is named before the type, so a rule that strikes once empties os_distro,
    // and one that strikes the second call empties os_type. A failed or unreadable name leaves no
    // warning, whereas a failing getter leaves its own.
    const Case cases[] = {
        {"fail HvxApi_GuestToString 0x80000002", "", "", true, {}},
        {"fail HvxApi_GuestToString 0x80000002 nth 2", "ubuntu", "", true, {}},
        {"text HvxApi_GuestToString invalid-utf8 once", "", "Linux", true, {}},
        {"fail HvxVmCfg_GetOsVersion 0x80000002",
         "",
         "Linux",
         true,
         {failure_line("HvxVmCfg_GetOsVersion")}},
        {"fail HvxVmCfg_GetOsType 0x80000002",
         "ubuntu",
         "",
         true,
         {failure_line("HvxVmCfg_GetOsType")}},
        {"fail HvxVmCfg_GetVNCWebSocketPort 0x80000002",
         "ubuntu",
         "Linux",
         false,
         {failure_line("HvxVmCfg_GetVNCWebSocketPort")}},
    };
    const sdk::VmConfig full = config(kFull);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Takes away the rule of the previous case before the next one is set; otherwise two
        // failures would act together.
        sim("clear");
        sim(c.rule);
        LogCapture log("trace");
        auto ve = compute::to_proto(full);
        ASSERT_TRUE(ve) << ve.error();
        EXPECT_EQ(ve->os_distro(), c.os_distro);
        EXPECT_EQ(ve->os_type(), c.os_type);
        EXPECT_EQ(ve->vnc_ws_port() != 0, c.port);
        // One field read before the defaulted ones and one whole list, to show that the fallback
        // did not cut the conversion short.
        EXPECT_EQ(ve->name(), "full");
        EXPECT_EQ(ve->ifaces_size(), 2);
        const auto lines = log.matching("HVX_SDK");
        // Has to be an ASSERT: the loop below indexes c.lines by the number of captured lines and
        // would run past its end if there were more of them.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].ends_with(c.lines[i])) << lines[i];
        }
    }
}

// Device fetches are counted across all lists, so nth 6 is 3 disks + 1 drive + the second adapter.
// A rule on index 1 already strikes at the second disk, after 2 fetches. HvxVmCfg_IsTemplate is
// the first getter after the device lists, so its absence from the journal shows that the
// conversion stopped inside them.
TEST_F(VeConversion, AFailingFetchInTheMiddleOfAListEndsTheConversionWithOneWarning) {
    const sdk::VmConfig full = config(kFull);
    struct Case {
        std::string rule;
        compute::Error error;
        std::size_t fetches;  // device fetches made
    };
    const Case cases[] = {
        // Disks at 0, 1, 2, the drive, then the adapters: the second adapter.
        {"fail HvxVmCfg_GetDevByType 0x80000002 nth 6", error_of(kCode), 6},
        // The second disk.
        {"fail HvxVmCfg_GetDevByType 0x80000002 index 1", error_of(kCode), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim("clear");
        // The fetches are counted for each case, so the calls of the previous one have to go
        // first.
        sim("journal clear");
        sim(c.rule);
        LogCapture log("trace");
        auto ve = compute::to_proto(full);
        ASSERT_FALSE(ve);
        EXPECT_EQ(ve.error(), c.error);
        EXPECT_EQ(ve.error().debug(), "ToProtocolError(\"" + Error::result(kCode).debug() + "\")");
        const auto lines = log.matching("HVX_SDK");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(failure_line("HvxVmCfg_GetDevByType"))) << lines[0];
        EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
        EXPECT_EQ(sim().journal("HvxVmCfg_GetDevByType").size(), c.fetches);
        // No getter after the failing fetch was asked.
        EXPECT_TRUE(sim().journal("HvxVmCfg_IsTemplate").empty());
        // The one handle above the baseline is the configuration that the test itself still holds.
        // Devices fetched before the failure must have been released.
        EXPECT_EQ(sim().live_handles(), baseline() + 1);
    }
}

TEST_F(VeConversion, AFailingDeviceOrTextEndsTheConversionWithItsError) {
    const sdk::VmConfig full = config(kFull);
    struct Case {
        std::string rule;
        compute::Error error;
    };
    // A text takes two calls, so nth 4 of the serial number is the second call for the second
    // disk, and nth 2 of the description is its second call. For the DNS servers nth 2 is the
    // second adapter, and item 1 is the second address of the first. Text that is not valid UTF-8
    // gives InvalidString, as no SDK call failed there.
    const Case cases[] = {
        {"fail HvxVmInfo_GetState 0x80000002", error_of(kCode)},
        {"fail HvxVmDevHd_GetSerialNumber 0x80000002 nth 4", error_of(kCode)},
        {"fail HvxVmDevNet_GetDnsServers 0x80000003 nth 2", error_of(HVX_ERR_INVALID_HANDLE)},
        {"fail HvxStrList_GetItem 0x80000002 index 1", error_of(kCode)},
        {"text HvxVmCfg_GetName invalid-utf8", compute::Error::from(Error::invalid_string())},
        {"text HvxVmDevNet_GetMacAddress invalid-utf8 times 2",
         compute::Error::from(Error::invalid_string())},
        {"fail HvxVmCfg_GetDescription 0x80000002 nth 2", error_of(kCode)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim("clear");
        sim(c.rule);
        auto ve = compute::to_proto(full);
        ASSERT_FALSE(ve);
        EXPECT_EQ(ve.error(), c.error) << ve.error();
        EXPECT_EQ(sim().live_handles(), baseline() + 1);
    }
    EXPECT_EQ(compute::Error::from(Error::invalid_string()).debug(),
              "ToProtocolError(\"InvalidString\")");
}

// Each SDK call of a full conversion fails once, in turn: the conversion ends with that call's
// error (or, for the defaulted fields, converts without them), never crashes, and keeps no
// handle. The infallible calls (handle type, references) are not failed: their failure is a
// fatal error by design.
TEST_F(VeConversion, EachSdkCallFailingEndsTheConversionCleanly) {
    const sdk::VmConfig full = config(kFull);
    sim("journal clear");
    // The undisturbed result that the later runs are compared with. It is made before any call is
    // failed.
    auto recorded = compute::to_proto(full);
    ASSERT_TRUE(recorded) << recorded.error();
    // Must name each entry point whose failure the conversion tolerates. One missing here would be
    // expected to end the conversion, and the run that fails it would report an error.
    const std::set<std::string> defaulted = {"HvxVmCfg_GetOsVersion", "HvxVmCfg_GetOsType",
                                             "HvxApi_GuestToString",
                                             "HvxVmCfg_GetVNCWebSocketPort"};
    constexpr HvxResult kFailing = HVX_ERR_INVALID_HANDLE;
    korb_test::FailEachOptions options;
    options.code = kFailing;
    const unsigned runs = korb_test::fail_each_sdk_call(
        sim(),
        [&](const korb_test::SdkCall* failing) {
            auto ve = compute::to_proto(full);
            // A null pointer marks a run in which no call is failed; it has to reproduce the
            // recorded message exactly.
            if (failing == nullptr) {
                ASSERT_TRUE(ve) << ve.error();
                EXPECT_TRUE(proto::equal(*ve, *recorded));
            } else if (defaulted.contains(failing->entry_point)) {
                // One defaulted field took its default; everything else is as recorded.
                ASSERT_TRUE(ve) << ve.error();
                EXPECT_TRUE(ve->os_distro().empty() || ve->os_type().empty() ||
                            ve->vnc_ws_port() == 0);
                // Puts the three defaulted fields back to their recorded values in a copy, so that
                // the comparison covers all the other fields. A failure that also disturbed
                // another field would show here.
                proto::Ve rest = *ve;
                rest.set_os_distro(recorded->os_distro());
                rest.set_os_type(recorded->os_type());
                rest.set_vnc_ws_port(recorded->vnc_ws_port());
                EXPECT_TRUE(proto::equal(rest, *recorded));
            } else {
                ASSERT_FALSE(ve);
                EXPECT_EQ(ve.error(), error_of(kFailing));
            }
            // Applies to successful and failed runs alike. An ASSERT above leaves only the lambda,
            // so it skips this check for that run and not the runs that follow.
            EXPECT_EQ(sim().live_handles(), baseline() + 1);
        },
        options);
    // The VM's getters, its 6 devices' and their 6 lists' (127 calls) were failed in turn.
    EXPECT_GT(runs, 100u) << runs;
}

}  // namespace
