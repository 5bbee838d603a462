// Units: agent/hvx/service/change_vm_applier.hpp, create_vm_applier.hpp, device_appliers.hpp,
// vn_applier.hpp, vn_lookup.hpp.
// The configuration appliers against the simulated SDK: the setter calls each one makes, read
// back from the simulator's call journal, their log lines, and a failing setter stopping the
// rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "agent/hvx/service/change_vm_applier.hpp"
#include "agent/hvx/service/create_vm_applier.hpp"
#include "agent/hvx/service/device_appliers.hpp"
#include "agent/hvx/service/vn_applier.hpp"
#include "agent/hvx/service/vn_lookup.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using namespace korb_agent::hvx::service;
using job::JobFuture;
using korb_test::await_job;
using korb_test::sim;
using sdk::API;
using Lines = std::vector<std::string>;
using korb_test::LogCapture;

// Runs the service's configuration appliers against the simulated SDK and compares the exact
// setter calls and log lines they produce. The fixture gives each test a new VM and an empty
// journal; a test fills a request, hands it to an applier, and calls() turns the journal into
// lines that are compared as a whole, so a missing, extra or reordered call fails. Failures are
// injected by simulator rules with the code below, and the expected sequence then ends with the
// failing call. Journal and rules are shared state, so loops over cases clear the journal for each
// case, directly or through new_disk() and new_adapter().
constexpr HvxResult kCode = static_cast<HvxResult>(0x80000003u);

// "0x..." handle values replaced by "h".
std::string hide_handles(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // compare() shortens the range at the end of the text, so a final lone "0" is simply
        // copied. "(0x1f, 6)" becomes "(h, 6)"; the replacement works on the whole text, quoted
        // arguments included.
        if (text.compare(i, 2, "0x") == 0) {
            out += 'h';
            i += 2;
            // The cast is needed because isxdigit() is undefined for negative values, which a
            // plain char can have for bytes above 0x7f.
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            continue;
        }
        out += text[i++];
    }
    return out;
}

// The journal's calls of the entry points that start with one of `prefixes`, in order, with the
// first argument (the object's handle) left out and other handles shown as "h":
// "HvxVmDev_SetIndex(3)", "HvxVmCfg_AddDefaultDeviceEx(h, 6, &)".
Lines calls(std::initializer_list<std::string_view> prefixes) {
    Lines out;
    for (const std::string& line : sim("journal")) {
        bool wanted = false;
        for (std::string_view p : prefixes) {
            // rfind() with start 0 can match only at the beginning, which makes it a prefix test.
            // The results are or-ed, so a line that fits two prefixes is still listed once.
            wanted = wanted || line.rfind(p, 0) == 0;
        }
        if (!wanted) {
            continue;
        }
        const auto open = line.find('(');
        // Searched from the parenthesis on: the first ", " there ends the object's handle, and
        // commas in later arguments do not matter.
        const auto comma = line.find(", ", open);
        // "HvxVmDev_SetIndex(0x1f, 3)" is cut into "HvxVmDev_SetIndex(" and "3)". A call with the
        // handle as its only argument has no comma and ends up with empty parentheses.
        const std::string rest =
            comma == std::string::npos ? std::string(")") : line.substr(comma + 2);
        out.push_back(hide_handles(line.substr(0, open + 1) + rest));
    }
    return out;
}

// Three prefixes are needed, because "HvxVmDev_Set" does not match the entry points of disks and
// adapters, where the underscore comes later. Getters and the adding of devices are left out.
Lines device_setters() {
    return calls({"HvxVmDev_Set", "HvxVmDevHd_Set", "HvxVmDevNet_Set"});
}

// Two lifetimes meet here: the server configuration is read once and shared by the whole suite,
// while the VM is created anew for each test. Tests only pass the former on to calls that add
// devices.
class AppliersTest : public korb_test::SimHostTest {
  protected:
    static void SetUpTestSuite() {
        SimHostTest::SetUpTestSuite();
        auto config = await_job(server().get_config());
        ASSERT_TRUE(config) << config.error().debug();
        server_config_ = new sdk::ServerConfig(std::move(*config));
    }
    static void TearDownTestSuite() {
        // Done ahead of the base class's teardown, in the reverse order of SetUpTestSuite(), where
        // the configuration was fetched after the base class had set up.
        delete server_config_;
        server_config_ = nullptr;
        SimHostTest::TearDownTestSuite();
    }
    void SetUp() override {
        SimHostTest::SetUp();
        auto vm = server().create_vm();
        ASSERT_TRUE(vm) << vm.error().debug();
        vm_.emplace(std::move(*vm));
        // Drops the calls made by creating the VM, so that a test's journal starts with its own.
        sim("journal clear");
    }
    void TearDown() override {
        // The VM's handle is given up first, so it is no longer held when the base class's
        // teardown runs.
        vm_.reset();
        // Once idle: an SDK event's callback (a test's add-vn, say) may still hold its handle.
        SimHostTest::TearDown();
    }

    // Adds a default disk to the VM and hands its wrapper to the caller, who thereby owns the
    // handle. The journal is cleared afterwards, so that device_setters() shows only what the
    // applier does to the disk. Rules that are to hit the applier must be set after this call, or
    // adding the disk could run into them.
    sdk::VmHardDisk new_disk() {
        auto disk = vm_->add_disk_device(*server_config_);
        EXPECT_TRUE(disk);
        sim("journal clear");
        return std::move(*disk);
    }
    // The counterpart of new_disk() for network adapters, with the same clearing of the journal
    // and the same ownership.
    sdk::VmNetAdapter new_adapter() {
        auto adapter = vm_->add_network_device(*server_config_);
        EXPECT_TRUE(adapter);
        sim("journal clear");
        return std::move(*adapter);
    }

    static inline sdk::ServerConfig* server_config_ = nullptr;
    // Optional because the VM exists only between SetUp() and TearDown(), and so that TearDown()
    // can release it at a chosen moment.
    std::optional<sdk::VmConfig> vm_;
};

// ---- disks ----------------------------------------------------------------------------------

TEST_F(AppliersTest, DiskSetterSequences) {
    struct Case {
        const char* name;
        VeDiskConfig config;
        Lines want;
    };
    // The configuration lists device path, index, size and bus. A member that is absent makes no
    // call, but 0 and an empty path count as present and are written, as the SCSI and HOST_BLK
    // cases show. A device path brings emulated type 0 and goes, unchanged, into image path,
    // system name and friendly name. The bus is written last, as its SDK number: SATA 2, SCSI 1,
    // HOST_BLK 5, USB 4, VIRTIO 3, IDE 0.
    const Case cases[] = {
        {"device disk",
         {"/dev/sdb", std::nullopt, std::nullopt, std::nullopt},
         {"HvxVmDev_SetEmulatedType(0)", "HvxVmDev_SetImagePath(\"/dev/sdb\")",
          "HvxVmDev_SetSysName(\"/dev/sdb\")", "HvxVmDev_SetFriendlyName(\"/dev/sdb\")"}},
        {"image disk on SATA",
         {std::nullopt, std::nullopt, 10240u, DiskBus::SATA},
         {"HvxVmDevHd_SetDiskSize(10240)", "HvxVmDev_SetIfaceType(2)"}},
        {"indexed image disk on SCSI",
         {std::nullopt, 3u, 0u, DiskBus::SCSI},
         {"HvxVmDev_SetIndex(3)", "HvxVmDevHd_SetDiskSize(0)", "HvxVmDev_SetIfaceType(1)"}},
        {"device disk on HOST_BLK",
         {"", 0u, std::nullopt, DiskBus::HOST_BLK},
         {"HvxVmDev_SetIndex(0)", "HvxVmDev_SetEmulatedType(0)", "HvxVmDev_SetImagePath(\"\")",
          "HvxVmDev_SetSysName(\"\")", "HvxVmDev_SetFriendlyName(\"\")",
          "HvxVmDev_SetIfaceType(5)"}},
        {"USB",
         {std::nullopt, std::nullopt, 1u, DiskBus::USB},
         {"HvxVmDevHd_SetDiskSize(1)", "HvxVmDev_SetIfaceType(4)"}},
        {"VIRTIO and IDE",
         {std::nullopt, std::nullopt, 1u, DiskBus::VIRTIO},
         {"HvxVmDevHd_SetDiskSize(1)", "HvxVmDev_SetIfaceType(3)"}},
        {"IDE",
         {std::nullopt, std::nullopt, 1u, DiskBus::IDE},
         {"HvxVmDevHd_SetDiskSize(1)", "HvxVmDev_SetIfaceType(0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new disk for each case, added before the capture starts, so neither its calls nor its
        // lines can mix with those of the applier.
        auto disk = new_disk();
        LogCapture capture("korb_agent::hvx::service=trace");
        const auto result = apply_disk_config(c.config, disk);
        ASSERT_TRUE(result) << result.error().debug();
        EXPECT_EQ(device_setters(), c.want);
        EXPECT_EQ(capture.take(), Lines{});  // the disk applier logs nothing
    }
}

TEST_F(AppliersTest, FailingDiskSetterStopsTheRest) {
    struct Case {
        const char* fail;
        Lines want;
    };
    // The failing call is journalled as well, so it is the last line wanted. In the second case
    // the friendly name and the interface type, which would follow the system name, must not
    // appear.
    const Case cases[] = {
        {"HvxVmDev_SetIndex", {"HvxVmDev_SetIndex(1)"}},
        {"HvxVmDev_SetSysName",
         {"HvxVmDev_SetIndex(1)", "HvxVmDev_SetEmulatedType(0)",
          "HvxVmDev_SetImagePath(\"/dev/sdc\")", "HvxVmDev_SetSysName(\"/dev/sdc\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        auto disk = new_disk();
        // Set after new_disk(), so that the single failure is left for the applier.
        sim(std::string("fail ") + c.fail + " 0x80000003 once");
        const auto result = apply_disk_config({"/dev/sdc", 1u, std::nullopt, DiskBus::SATA}, disk);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::result(kCode));
        EXPECT_EQ(device_setters(), c.want);
    }
}

// ---- interfaces -----------------------------------------------------------------------------

VeIfaceConfig routed() {
    VeIfaceConfig c;
    c.emulated_type = "ROUTED";
    // emplace() makes the three lists present but empty. The applier sends an empty list to the
    // SDK, whereas an absent one makes no call.
    c.ips.emplace();
    c.nameservers.emplace();
    c.searchdomains.emplace();
    return c;
}

TEST_F(AppliersTest, InterfaceSequenceAndTraceLines) {
    VeIfaceConfig c;
    c.emulated_type = "BRIDGED";
    // The quotes in the name show that both the journal and the trace line escape them.
    c.network = "lan \"1\"";
    c.mac = "52:54:00:00:00:01";
    c.ips = Lines{"10.0.0.2/24", "fe80::2/64"};
    c.gateway = "10.0.0.1";
    // Present but empty: the list setter is still called, and the trace line reads [].
    c.nameservers = Lines{};
    c.searchdomains = Lines{"example.test"};
    c.index = 2;
    c.dhcp_v4 = true;
    c.dhcp_v6 = false;
    c.mac_filter = true;
    c.ip_filter = false;
    c.promiscuous = true;
    auto adapter = new_adapter();
    LogCapture capture("korb_agent::hvx::service=trace");
    const auto result = apply_iface_config(c, adapter);
    ASSERT_TRUE(result) << result.error().debug();
    // The order is the applier's, not that of the assignments above: the index comes first and the
    // emulated type last, with BRIDGED written as 2. Promiscuous true arrives as 0, because the
    // SDK's flag prevents that mode.
    EXPECT_EQ(
        device_setters(),
        (Lines{"HvxVmDev_SetIndex(2)", "HvxVmDevNet_SetMacAddress(\"52:54:00:00:00:01\")",
               "HvxVmDevNet_SetVirtualNetworkId(\"lan \\\"1\\\"\")",
               "HvxVmDevNet_SetNetAddresses(h)", "HvxVmDevNet_SetDefaultGateway(\"10.0.0.1\")",
               "HvxVmDevNet_SetDnsServers(h)", "HvxVmDevNet_SetSearchDomains(h)",
               "HvxVmDevNet_SetConfigureWithDhcp(1)", "HvxVmDevNet_SetConfigureWithDhcpIPv6(0)",
               "HvxVmDevNet_SetPktFilterPreventMacSpoof(1)",
               "HvxVmDevNet_SetPktFilterPreventIpSpoof(0)",
               "HvxVmDevNet_SetPktFilterPreventPromisc(0)", "HvxVmDev_SetEmulatedType(2)"}))
        << "(list setters show the list's handle)";
    // Index and MAC address are written without a trace line. The promiscuous line shows the
    // requested value, true, and not the negated one that went to the SDK. The closing line comes
    // only after the last setter has succeeded.
    EXPECT_EQ(
        capture.take(),
        (Lines{"TRACE Setting network: \"lan \\\"1\\\"\"",
               "TRACE Setting ips: [\"10.0.0.2/24\", \"fe80::2/64\"]",
               "TRACE Setting gateway: \"10.0.0.1\"", "TRACE Setting nameservers: []",
               "TRACE Setting searchdomains: [\"example.test\"]", "TRACE Setting dhcp_v4: true",
               "TRACE Setting dhcp_v6: false", "TRACE Setting mac_filter: true",
               "TRACE Setting ip_filter: false", "TRACE Setting promiscuous: true",
               "TRACE Setting emulated type: \"BRIDGED\"", "INFO ✓ Created network interface"}));
}

TEST_F(AppliersTest, PromiscuousIsNegatedIntoThePreventFlag) {
    struct Case {
        std::optional<bool> promiscuous;
        Lines want;
    };
    // The request asks for promiscuous mode, the SDK's flag forbids it, so true becomes 0 and
    // false becomes 1. When the member is absent the flag is not touched at all. ROUTED is written
    // as 5 in each case.
    const Case cases[] = {
        {true, {"HvxVmDevNet_SetPktFilterPreventPromisc(0)", "HvxVmDev_SetEmulatedType(5)"}},
        {false, {"HvxVmDevNet_SetPktFilterPreventPromisc(1)", "HvxVmDev_SetEmulatedType(5)"}},
        {std::nullopt, {"HvxVmDev_SetEmulatedType(5)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.promiscuous ? (*c.promiscuous ? "true" : "false") : "absent");
        auto adapter = new_adapter();
        VeIfaceConfig config = routed();
        // routed() fills these lists; without them only the flag and the emulated type are left in
        // the journal.
        config.ips.reset();
        config.nameservers.reset();
        config.searchdomains.reset();
        config.promiscuous = c.promiscuous;
        ASSERT_TRUE(apply_iface_config(config, adapter));
        EXPECT_EQ(device_setters(), c.want);
    }
}

TEST_F(AppliersTest, FailingGatewayStopsTheInterface) {
    VeIfaceConfig c = routed();
    c.gateway = "10.0.0.1";
    c.dhcp_v4 = true;
    auto adapter = new_adapter();
    sim("fail HvxVmDevNet_SetDefaultGateway 0x80000003 once");
    LogCapture capture("korb_agent::hvx::service=info");
    const auto result = apply_iface_config(c, adapter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::result(kCode));
    // The addresses come before the gateway and have already been written when it fails; nothing
    // is rolled back. The DNS servers, search domains, DHCP setting and emulated type that would
    // follow are missing.
    EXPECT_EQ(device_setters(), (Lines{"HvxVmDevNet_SetNetAddresses(h)",
                                       "HvxVmDevNet_SetDefaultGateway(\"10.0.0.1\")"}));
    EXPECT_EQ(capture.take(), Lines{});  // no "Created" line
}

// ---- VM creation ----------------------------------------------------------------------------

Lines vm_setters() {
    // Adding a device is listed too, so a test that expects no devices fails if one is added.
    return calls({"HvxVmCfg_Set", "HvxVmCfg_AddDefaultDeviceEx"});
}

TEST_F(AppliersTest, AllAbsentCreationWritesIdentityTypeAndVncOnly) {
    LogCapture capture("korb_agent::hvx::service=debug");
    const auto result =
        apply_vm_configuration(*vm_, server(), "vm-1", "VM", "{abc}", {}, *server_config_);
    ASSERT_TRUE(result) << result.error().debug();
    // Four calls are made even for an empty request: the identifier, the name, the type and the
    // VNC mode. Everything else depends on a member being present.
    EXPECT_EQ(vm_setters(), (Lines{"HvxVmCfg_SetUuid(\"{abc}\")", "HvxVmCfg_SetName(\"vm-1\")",
                                   "HvxVmCfg_SetVmType(0)", "HvxVmCfg_SetVNCMode(1)"}));
    EXPECT_EQ(capture.take(), Lines{"DEBUG VNC mode set to auto for VM"});
}

TEST_F(AppliersTest, CreationKindsAndOsTemplate) {
    struct Case {
        const char* kind;
        const char* type_call;
        bool template_written;
        bool warned;
    };
    // The kind has to match exactly: "vm" and "CTX" are both unknown and fall back to type 0 with
    // a warning, not with an error. The OS template is written for "CT" alone; for the others it
    // is passed over without a line of its own.
    const Case cases[] = {
        {"VM", "HvxVmCfg_SetVmType(0)", false, false},
        {"CT", "HvxVmCfg_SetVmType(1)", true, false},
        {"vm", "HvxVmCfg_SetVmType(0)", false, true},
        {"CTX", "HvxVmCfg_SetVmType(0)", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The cases share one VM, which is fine because only the calls are compared and not the
        // state they leave.
        sim("journal clear");
        CreateVmRequest request;
        request.os_template = "ubuntu-22.04-x86_64";
        LogCapture capture("korb_agent::hvx::service=warn");
        ASSERT_TRUE(
            apply_vm_configuration(*vm_, server(), "n", c.kind, "{u}", request, *server_config_));
        Lines want{"HvxVmCfg_SetUuid(\"{u}\")", "HvxVmCfg_SetName(\"n\")", c.type_call};
        if (c.template_written) {
            // The template's place is between the type and the VNC mode, so it is added before the
            // final call.
            want.push_back("HvxVmCfg_SetOsTemplate(\"ubuntu-22.04-x86_64\")");
        }
        want.push_back("HvxVmCfg_SetVNCMode(1)");
        EXPECT_EQ(vm_setters(), want);
        // Kind "CTX" gives "WARN Unknown VM kind 'CTX', defaulting to VM"; a known kind must log
        // nothing at this level.
        EXPECT_EQ(capture.take(), c.warned ? Lines{std::string("WARN Unknown VM kind '") + c.kind +
                                                   "', defaulting to VM"}
                                           : Lines{});
    }
}

TEST_F(AppliersTest, CreationWritesEveryMemberInOrder) {
    CreateVmRequest r;
    // Set to show that creation writes nothing for it: the value turns up in no call below.
    r.template_ = "{ignored}";
    r.description = "d";
    r.hostname = "h";
    // Looked up by name in the server's catalogue and written as a number, here 2306, near the end
    // of the sequence.
    r.os_distro = "debian";
    r.cpu_count = 2;
    r.memory_mb = 2048;
    // Value and unit travel together as one struct: 50 percent is journalled as {50,3}, while a
    // limit in MHz carries unit 2.
    r.cpu_limit = CpuLimit{50, CpuLimit::kPercent};
    r.cpu_hotplug = true;
    r.mem_hotplug = false;
    r.io_priority = 4;
    r.io_limit = 100;
    r.efi_boot = true;
    r.mem_guarantee = MemGuarantee{80, MemGuarantee::kPercent};
    r.iops_limit = 300;
    r.video_ram_size = 64;
    r.autostart = kAutostartAuto;
    r.autostop = kAutostopSuspend;
    r.nested_virt = true;
    r.boot_device_menu = false;
    r.template_sign = false;
    ASSERT_TRUE(apply_vm_configuration(*vm_, server(), "n", "VM", "{u}", r, *server_config_));
    // The whole sequence is compared, so a new setter in the applier has to be added here at its
    // place. Hotplug false and template sign false are written as 0: a present false is a value,
    // not an omission. The plain IO limit of 100 gets its unit from the applier and becomes
    // {100,1}.
    EXPECT_EQ(vm_setters(), (Lines{"HvxVmCfg_SetUuid(\"{u}\")",
                                   "HvxVmCfg_SetName(\"n\")",
                                   "HvxVmCfg_SetVmType(0)",
                                   "HvxVmCfg_SetCpuCount(2)",
                                   "HvxVmCfg_SetRamSize(2048)",
                                   "HvxVmCfg_SetCpuLimitEx({50,3})",
                                   "HvxVmCfg_SetCpuHotplugEnabled(1)",
                                   "HvxVmCfg_SetRamHotplugEnabled(0)",
                                   "HvxVmCfg_SetIoPriority(4)",
                                   "HvxVmCfg_SetIoLimit({100,1})",
                                   "HvxVmCfg_SetHostname(\"h\")",
                                   "HvxVmCfg_SetEfiEnabled(1)",
                                   "HvxVmCfg_SetMemGuaranteeSize({80,1})",
                                   "HvxVmCfg_SetIopsLimit(300)",
                                   "HvxVmCfg_SetVideoRamSize(64)",
                                   "HvxVmCfg_SetDescription(\"d\")",
                                   "HvxVmCfg_SetAutoStart(2)",
                                   "HvxVmCfg_SetAutoStop(1)",
                                   "HvxVmCfg_SetNestedVirtualizationEnabled(1)",
                                   "HvxVmCfg_SetAllowSelectBootDevice(0)",
                                   "HvxVmCfg_SetTemplateSign(0)",
                                   "HvxVmCfg_SetOsVersion(2306)",
                                   "HvxVmCfg_SetVNCMode(1)"}));
}

TEST_F(AppliersTest, CreationWithUnknownOsDistroWarnsAndGoesOn) {
    CreateVmRequest r;
    r.os_distro = "Debian";  // the catalogue's names are compared case-sensitively
    r.cpu_limit = CpuLimit{1500, CpuLimit::kMhz};
    LogCapture capture("korb_agent::hvx::service=warn");
    // An unknown distribution is not an error: the call for the OS version is left out, the rest
    // is written and the result is a success.
    ASSERT_TRUE(apply_vm_configuration(*vm_, server(), "n", "VM", "{u}", r, *server_config_));
    EXPECT_EQ(vm_setters(), (Lines{"HvxVmCfg_SetUuid(\"{u}\")", "HvxVmCfg_SetName(\"n\")",
                                   "HvxVmCfg_SetVmType(0)", "HvxVmCfg_SetCpuLimitEx({1500,2})",
                                   "HvxVmCfg_SetVNCMode(1)"}));
    EXPECT_EQ(capture.take(), Lines{"WARN Unknown OS distro 'Debian', not applied"});
}

TEST_F(AppliersTest, CreationDevices) {
    CreateVmRequest r;
    // One image disk and one device disk, to show that each is added and fully set up before the
    // next is added.
    r.disks = std::vector<VeDiskConfig>{{std::nullopt, std::nullopt, 10240u, DiskBus::SATA},
                                        {"/dev/sdb", std::nullopt, std::nullopt, std::nullopt}};
    VeIfaceConfig iface = routed();
    iface.index = 3;  // not written at creation
    iface.promiscuous = true;
    r.ifaces = std::vector<VeIfaceConfig>{iface};
    r.cdroms = std::vector<VeCdromConfig>{{"/iso/a.iso"}, {"/iso/b.iso"}};
    r.sound = true;
    r.usb = false;
    LogCapture capture("korb_agent::hvx::service=info");
    ASSERT_TRUE(apply_vm_configuration(*vm_, server(), "n", "VM", "{u}", r, *server_config_));
    // The number in each adding call is the device type: 6 for a disk, 8 for an adapter, 5 for a
    // CD-ROM and 12 for sound. Setters follow the adding of their own device. The adapter's index
    // of 3 does not appear, and its promiscuous true is written as 0.
    EXPECT_EQ(
        calls({"HvxVmCfg_AddDefaultDeviceEx", "HvxVmDev_Set", "HvxVmDevHd_Set", "HvxVmDevNet_Set"}),
        (Lines{"HvxVmCfg_AddDefaultDeviceEx(h, 6, &)", "HvxVmDevHd_SetDiskSize(10240)",
               "HvxVmDev_SetIfaceType(2)", "HvxVmCfg_AddDefaultDeviceEx(h, 6, &)",
               "HvxVmDev_SetEmulatedType(0)", "HvxVmDev_SetImagePath(\"/dev/sdb\")",
               "HvxVmDev_SetSysName(\"/dev/sdb\")", "HvxVmDev_SetFriendlyName(\"/dev/sdb\")",
               "HvxVmCfg_AddDefaultDeviceEx(h, 8, &)", "HvxVmDevNet_SetNetAddresses(h)",
               "HvxVmDevNet_SetDnsServers(h)", "HvxVmDevNet_SetSearchDomains(h)",
               "HvxVmDevNet_SetPktFilterPreventPromisc(0)", "HvxVmDev_SetEmulatedType(5)",
               "HvxVmCfg_AddDefaultDeviceEx(h, 5, &)", "HvxVmCfg_AddDefaultDeviceEx(h, 5, &)",
               "HvxVmCfg_AddDefaultDeviceEx(h, 12, &)"}))
        << "disk, disk, adapter, two CD-ROMs, sound; no USB";
    // The two disks leave no line, in keeping with the silent disk applier; adapter, CD-ROMs and
    // sound log one each.
    EXPECT_EQ(capture.take(),
              (Lines{"INFO ✓ Created network interface", "INFO ✓ Created CD-ROM device",
                     "INFO ✓ Created CD-ROM device", "INFO ✓ Created sound device"}));
    // Every device handle was released; only the VM's own remains.
    EXPECT_EQ(sim().live_handles(), baseline() + 1);
}

TEST_F(AppliersTest, DeviceCreationFailures) {
    struct Case {
        const char* name;
        CreateVmRequest request;
        const char* rule;  // which AddDefaultDeviceEx call fails
        // Whether configure_devices() as a whole returns the error, or only warns and goes on.
        bool fails;
        Lines warnings;
    };
    // The CD-ROM is there to prove the stop: after the second disk fails, it must neither be added
    // nor warned about.
    CreateVmRequest disks;
    disks.disks = std::vector<VeDiskConfig>{{std::nullopt, std::nullopt, 1u, std::nullopt},
                                            {std::nullopt, std::nullopt, 2u, std::nullopt}};
    disks.cdroms = std::vector<VeCdromConfig>{{}};
    CreateVmRequest ifaces;
    ifaces.ifaces = std::vector<VeIfaceConfig>{routed()};
    // Plays the same part for the adapter: the failure must end the work before the USB device.
    ifaces.usb = true;
    // Three failures in a row are met by the two CD-ROMs and the sound device. Each gets its
    // warning and the work goes on, and no warning is wanted for the USB device.
    CreateVmRequest optional_devices;
    optional_devices.cdroms = std::vector<VeCdromConfig>{{}, {}};
    optional_devices.sound = true;
    optional_devices.usb = true;
    // The SDK's own line shows the error's display text and the applier's line its debug form, so
    // each failure gives a pair of differently worded warnings.
    const std::string error = Error::result(kCode).debug();
    const Case cases[] = {
        {"second disk",
         disks,
         "nth 2",
         true,
         {"WARN HVX_SDK: HvxVmCfg_AddDefaultDeviceEx() failed: " + Error::result(kCode).display(),
          "WARN Failed to create disk device: " + error}},
        {"adapter",
         ifaces,
         "nth 1",
         true,
         {"WARN HVX_SDK: HvxVmCfg_AddDefaultDeviceEx() failed: " + Error::result(kCode).display(),
          "WARN Failed to create network interface: " + error}},
        {"first CD-ROM, sound and USB",
         optional_devices,
         "times 3",
         false,
         {"WARN HVX_SDK: HvxVmCfg_AddDefaultDeviceEx() failed: " + Error::result(kCode).display(),
          "WARN Failed to create CD-ROM device: " + error,
          "WARN HVX_SDK: HvxVmCfg_AddDefaultDeviceEx() failed: " + Error::result(kCode).display(),
          "WARN Failed to create CD-ROM device: " + error,
          "WARN HVX_SDK: HvxVmCfg_AddDefaultDeviceEx() failed: " + Error::result(kCode).display(),
          "WARN Failed to create sound device: " + error}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim("journal clear");
        sim(std::string("fail HvxVmCfg_AddDefaultDeviceEx 0x80000003 ") + c.rule);
        // The target is wider than in the other tests, so that the SDK wrapper's lines are
        // captured along with the service's.
        LogCapture capture("korb_agent::hvx=warn");
        const auto result = configure_devices(*vm_, *server_config_, c.request);
        // Removes whatever is left of the rule before the next case adds devices.
        sim("clear");
        // Disks and adapters are required, so their failure is returned; CD-ROMs and sound are
        // optional, and their failure leaves a success.
        EXPECT_EQ(result.has_value(), !c.fails);
        if (c.fails) {
            EXPECT_EQ(result.error(), Error::result(kCode));
        }
        EXPECT_EQ(capture.take(), c.warnings);
    }
    // After the failed second disk nothing else was added: one disk, then the failed call.
    EXPECT_EQ(sim().live_handles(), baseline() + 1);
}

TEST_F(AppliersTest, FailingDiskSizeStopsTheCreation) {
    CreateVmRequest r;
    r.disks = std::vector<VeDiskConfig>{{std::nullopt, std::nullopt, 7u, std::nullopt}};
    r.ifaces = std::vector<VeIfaceConfig>{routed()};
    r.cdroms = std::vector<VeCdromConfig>{{}};
    sim("fail HvxVmDevHd_SetDiskSize 0x80000003 once");
    const auto result =
        apply_vm_configuration(*vm_, server(), "n", "VM", "{u}", r, *server_config_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::result(kCode));
    // The disk had already been added when its size was refused, hence the adding call is in the
    // list. The adapter and the CD-ROM never get one, and the setter's error comes back unchanged
    // from apply_vm_configuration().
    EXPECT_EQ(calls({"HvxVmCfg_AddDefaultDeviceEx", "HvxVmDevHd_Set"}),
              (Lines{"HvxVmCfg_AddDefaultDeviceEx(h, 6, &)", "HvxVmDevHd_SetDiskSize(7)"}));
}

TEST_F(AppliersTest, FailingCreationSetterStopsTheRest) {
    CreateVmRequest r;
    r.cpu_count = 2;
    r.memory_mb = 512;
    // Gives a creation that wrongly went on something to add, which vm_setters() would show.
    r.disks = std::vector<VeDiskConfig>{{}};
    sim("fail HvxVmCfg_SetRamSize 0x80000003 once");
    const auto result =
        apply_vm_configuration(*vm_, server(), "n", "VM", "{u}", r, *server_config_);
    ASSERT_FALSE(result);
    // The CPU count comes before the memory and is written; the refused memory call closes the
    // list, without VNC mode or disk.
    EXPECT_EQ(vm_setters(), (Lines{"HvxVmCfg_SetUuid(\"{u}\")", "HvxVmCfg_SetName(\"n\")",
                                   "HvxVmCfg_SetVmType(0)", "HvxVmCfg_SetCpuCount(2)",
                                   "HvxVmCfg_SetRamSize(512)"}));
}

// ---- VM changes -----------------------------------------------------------------------------

TEST_F(AppliersTest, PropertyChangesInOrderWithTheirLines) {
    ChangeVmRequest r;
    r.name = "new";
    r.hostname = "h";
    r.description = "d";
    r.os_distro = "ubuntu";
    // Zero is present and so is written; the applier applies no lower limit of its own.
    r.cpu_count = 0;
    r.memory_mb = 2048;
    r.cpu_limit = CpuLimit{25, CpuLimit::kPercent};
    r.cpu_hotplug = true;
    r.mem_hotplug = false;
    r.io_limit = 10;
    r.efi_boot = false;
    r.autostart = kAutostartAuto;
    r.io_priority = 3;
    r.template_sign = true;
    r.autostop = kAutostopStop;
    r.nested_virt = false;
    r.boot_device_menu = true;
    r.mem_guarantee = MemGuarantee{0, MemGuarantee::kAuto};
    r.iops_limit = 900;
    LogCapture capture("korb_agent::hvx::service=debug");
    ASSERT_TRUE(apply_property_changes("{vm}", r, *vm_, server()));
    // The order differs from creation: the description follows the name, and the hostname comes
    // after the two IO limits. The OS version is last, and type, identifier and VNC mode are not
    // touched. An automatic memory guarantee is written as {0,0}.
    EXPECT_EQ(
        vm_setters(),
        (Lines{"HvxVmCfg_SetName(\"new\")", "HvxVmCfg_SetDescription(\"d\")",
               "HvxVmCfg_SetCpuCount(0)", "HvxVmCfg_SetRamSize(2048)",
               "HvxVmCfg_SetCpuLimitEx({25,3})", "HvxVmCfg_SetCpuHotplugEnabled(1)",
               "HvxVmCfg_SetRamHotplugEnabled(0)", "HvxVmCfg_SetIoLimit({10,1})",
               "HvxVmCfg_SetIopsLimit(900)", "HvxVmCfg_SetHostname(\"h\")",
               "HvxVmCfg_SetEfiEnabled(0)", "HvxVmCfg_SetAutoStart(2)", "HvxVmCfg_SetIoPriority(3)",
               "HvxVmCfg_SetTemplateSign(1)", "HvxVmCfg_SetAutoStop(0)",
               "HvxVmCfg_SetNestedVirtualizationEnabled(0)", "HvxVmCfg_SetAllowSelectBootDevice(1)",
               "HvxVmCfg_SetMemGuaranteeSize({0,0})", "HvxVmCfg_SetOsVersion(2305)"}));
    // CPU limit and memory guarantee are written without a line. The distribution is logged as the
    // number found in the catalogue, 2305, and not by the name that was asked for.
    EXPECT_EQ(capture.take(),
              (Lines{"INFO Applying property changes to VM {vm}", "DEBUG Setting VM name to: new",
                     "DEBUG Setting description to: d", "DEBUG Setting VM vCPUs to: 0",
                     "DEBUG Setting VM memory to: 2048 MB", "DEBUG Setting CPU hotplug to: true",
                     "DEBUG Setting memory hotplug to: false", "DEBUG Setting IO limit to: 10",
                     "DEBUG Setting IOPS limit to: 900", "DEBUG Setting hostname to: h",
                     "DEBUG Setting EFI boot to: false",
                     "DEBUG Setting autostart to: _HVX_VM_AUTOSTART_OPTION(2)",
                     "DEBUG Setting IO priority to: 3", "DEBUG Setting template to: true",
                     "DEBUG Setting autostop to: _HVX_VM_AUTOSTOP_OPTION(0)",
                     "DEBUG Setting nested virtualization to: false",
                     "DEBUG Setting boot device menu to: true", "DEBUG Setting OS distro to: 2305",
                     "INFO ✓ All property updates applied successfully"}));
}

TEST_F(AppliersTest, PropertyChangesEdgeCases) {
    {
        SCOPED_TRACE("all absent");
        LogCapture capture("korb_agent::hvx::service=trace");
        // An empty request succeeds without a setter call, and even at trace level only the
        // opening and closing lines appear.
        ASSERT_TRUE(apply_property_changes("{vm}", {}, *vm_, server()));
        EXPECT_EQ(vm_setters(), Lines{});
        EXPECT_EQ(capture.take(), (Lines{"INFO Applying property changes to VM {vm}",
                                         "INFO ✓ All property updates applied successfully"}));
    }
    {
        SCOPED_TRACE("unknown OS distro with a name");
        sim("journal clear");
        ChangeVmRequest r;
        r.name = "x";
        r.os_distro = "plan9";
        LogCapture capture("korb_agent::hvx::service=debug");
        // The unknown name costs only its own setter: the VM's name is written, a warning is
        // logged and the closing line still reports success.
        ASSERT_TRUE(apply_property_changes("{vm}", r, *vm_, server()));
        EXPECT_EQ(vm_setters(), Lines{"HvxVmCfg_SetName(\"x\")"});
        EXPECT_EQ(capture.take(),
                  (Lines{"INFO Applying property changes to VM {vm}", "DEBUG Setting VM name to: x",
                         "WARN Unknown OS distro 'plan9', not applied",
                         "INFO ✓ All property updates applied successfully"}));
    }
    {
        SCOPED_TRACE("failing vCPU count");
        sim("journal clear");
        ChangeVmRequest r;
        r.name = "x";
        r.cpu_count = 4;
        r.memory_mb = 1024;
        sim("fail HvxVmCfg_SetCpuCount 0x80000003 once");
        LogCapture capture("korb_agent::hvx::service=info");
        // The name was written before the count failed and is not taken back here. The memory is
        // never reached, and the missing closing line tells this run from a complete one.
        const auto result = apply_property_changes("{vm}", r, *vm_, server());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::result(kCode));
        EXPECT_EQ(vm_setters(), (Lines{"HvxVmCfg_SetName(\"x\")", "HvxVmCfg_SetCpuCount(4)"}));
        EXPECT_EQ(capture.take(), Lines{"INFO Applying property changes to VM {vm}"});
    }
}

// ---- virtual networks -----------------------------------------------------------------------

TEST_F(AppliersTest, VirtualNetworkConfiguration) {
    struct Case {
        const char* name;
        CreateVnRequest request;
        Lines calls;
        Lines lines;
    };
    // The request lists kind, name, description, bound MAC and VLAN tag as plain values, so empty
    // and 0 stand for "not given" in the last three. The name is written even when it is empty. A
    // kind that does not match exactly, "bridged" in lower case or the empty one, becomes
    // HOST_ONLY, type 1, with a warning. 4095, the largest value that fits in 12 bits, is passed
    // on unchanged.
    const Case cases[] = {
        {"bridged with a name only",
         {"BRIDGED", "lan", "", "", 0},
         {"HvxVirtNet_SetNetworkType(0)", "HvxVirtNet_SetNetworkId(\"lan\")"},
         {"INFO Setting VN type to 0", "INFO Setting VN name to lan"}},
        {"lower-case kind",
         {"bridged", "lan", "", "", 0},
         {"HvxVirtNet_SetNetworkType(1)", "HvxVirtNet_SetNetworkId(\"lan\")"},
         {"WARN Unknown VN kind 'bridged', defaulting to HOST_ONLY", "INFO Setting VN type to 1",
          "INFO Setting VN name to lan"}},
        {"empty kind, everything else",
         {"", "", "d", "52:54:00:00:00:09", 4095},
         {"HvxVirtNet_SetNetworkType(1)", "HvxVirtNet_SetNetworkId(\"\")",
          "HvxVirtNet_SetDescription(\"d\")", "HvxVirtNet_SetBoundCardMac(\"52:54:00:00:00:09\")",
          "HvxVirtNet_SetVlanTag(4095)"},
         {"WARN Unknown VN kind '', defaulting to HOST_ONLY", "INFO Setting VN type to 1",
          "INFO Setting VN name to ", "INFO Setting VN description to d",
          "INFO Setting VN bound mac to 52:54:00:00:00:09", "INFO Setting VN vlan tag to 4095"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto vn = server().create_vn();
        ASSERT_TRUE(vn);
        // Creating the network is journalled too, so the clear has to come after it.
        sim("journal clear");
        LogCapture capture("korb_agent::hvx::service=info");
        ASSERT_TRUE(apply_vn_configuration(c.request, *vn));
        EXPECT_EQ(calls({"HvxVirtNet_Set"}), c.calls);
        EXPECT_EQ(capture.take(), c.lines);
    }
    {
        SCOPED_TRACE("failing name");
        auto vn = server().create_vn();
        ASSERT_TRUE(vn);
        sim("journal clear");
        sim("fail HvxVirtNet_SetNetworkId 0x80000003 once");
        // The request is complete, so description, MAC and tag would each show up if the applier
        // went on after the refused name.
        const auto result = apply_vn_configuration({"HOST_ONLY", "n", "d", "m", 5}, *vn);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::result(kCode));
        EXPECT_EQ(calls({"HvxVirtNet_Set"}),
                  (Lines{"HvxVirtNet_SetNetworkType(1)", "HvxVirtNet_SetNetworkId(\"n\")"}));
    }
}

// The delete flow's match: first byte-exact name in the SDK's order; an unreadable name never
// matches, not even an empty one asked for.
TEST_F(AppliersTest, NetworkLookupByName) {
    // Two names that differ only in case, to tell an exact comparison from one that ignores case.
    sim("add-vn lan");
    sim("add-vn Lan");
    auto listed = await_job(server().get_vns_list());
    ASSERT_TRUE(listed) << listed.error().debug();
    const auto& list = *listed;
    // Filled in list order, so names[i] belongs to list[i] and a position found in one is valid in
    // the other.
    std::vector<std::string> names;
    for (const auto& vn : list) {
        const auto name = vn.get_name();
        ASSERT_TRUE(name) << name.error().debug();
        names.push_back(*name);
    }
    // Gives name and position in one text, such as "lan@2", so that a failed comparison shows
    // both. No match is passed on as nullopt.
    const auto position = [&](std::string_view name) -> std::optional<std::string> {
        const auto found = find_vn_by_name(list, name);
        if (!found) {
            return std::nullopt;
        }
        return names[*found] + "@" + std::to_string(*found);
    };
    // Worked out from the names read, not fixed, because the host may list other networks ahead of
    // the added ones.
    const auto first_lan = std::find(names.begin(), names.end(), "lan") - names.begin();
    ASSERT_LT(static_cast<std::size_t>(first_lan), names.size());
    EXPECT_EQ(position("lan"), "lan@" + std::to_string(first_lan));
    EXPECT_EQ(position("LAN"), std::nullopt);
    // A prefix of an existing name does not match, nor does the empty name below.
    EXPECT_EQ(position("la"), std::nullopt);
    EXPECT_EQ(position(""), std::nullopt);

    // Every name unreadable: nothing matches, the empty name included.
    sim("fail HvxVirtNet_GetNetworkId 0x80000003");
    EXPECT_EQ(find_vn_by_name(list, ""), std::nullopt);
    EXPECT_EQ(find_vn_by_name(list, "lan"), std::nullopt);
    sim("clear");
    // The first network unreadable: the walk goes on past it.
    sim("fail HvxVirtNet_GetNetworkId 0x80000003 once");
    // Position 0 uses up the single failure and is skipped, so the name at position 1 has to be
    // found there. The two added networks guarantee that the list has a second entry.
    const auto found = find_vn_by_name(list, names[1]);
    sim("clear");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, 1u);
    // The networks belong to the host and not to the test's VM, so dropping the VM would not
    // remove them.
    sim("delete-vn lan");
    sim("delete-vn Lan");
}

}  // namespace
