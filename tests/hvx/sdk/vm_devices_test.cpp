// Units: agent/hvx/sdk/vm_hard_disk.hpp, vm_cdrom.hpp, vm_net_adapter.hpp and the device
// lookups of vm_config.hpp.
// The VM device wrappers on the simulated host: counting and finding devices, the checked
// conversion, each wrapper's getters and setters, the list setters and removal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hvx/sdk/vm_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hvx_vm_test;
using korb_test::LogCapture;
using sdk::VmCdrom;
using sdk::VmConfig;
using sdk::VmHardDisk;
using sdk::VmNetAdapter;
using namespace std::string_literals;

// Drives the VM device wrappers against the simulated host and checks both what a call returns and
// what it did to the host. A test takes a configuration from config(), or from editing() when it
// changes something, gets a wrapper out of it by position or by index, and compares answers with
// plain values through the fixture's operator==. The simulator is shared state: its rules inject
// failures, its journal shows which entry points ran, and its live handle count shows what was
// released. For that reason the journal is cleared and the count is taken just ahead of the step
// under test.
class VmDevices : public SimHost {};

TEST_F(VmDevices, CountsPerKind) {
    const VmConfig plain = config(kPlain);
    EXPECT_EQ(plain.get_devs_count<VmHardDisk>(), 3u);
    EXPECT_EQ(plain.get_devs_count<VmCdrom>(), 1u);
    EXPECT_EQ(plain.get_devs_count<VmNetAdapter>(), 2u);
    // A VM without devices answers 0, not an error. An error never compares equal to a value here,
    // so a failed count could not pass as 0.
    EXPECT_EQ(config(kBare).get_devs_count<VmNetAdapter>(), 0u);

    sim("fail HvxVmCfg_GetDevsCountByType 0x80000002 once");
    LogCapture log("warn");
    EXPECT_EQ(plain.get_devs_count<VmCdrom>().error(), Error::result(kCode));
    const auto lines = log.matching("HVX_SDK");
    ASSERT_EQ(lines.size(), 1u);
    // Only the end is compared, because a captured line starts with other text, such as its level.
    EXPECT_TRUE(lines[0].ends_with(failure_line("HvxVmCfg_GetDevsCountByType"))) << lines[0];
}

// The disks of "plain" sit at positions 0, 1, 2 and carry the indexes 2, 0, 1.
TEST_F(VmDevices, LookupByIndexWalksPositionsAndReleasesWhatItDoesNotReturn) {
    struct Case {
        std::uint32_t index;
        std::optional<std::string> serial;  // of the disk found; none: no disk
        // The position of the match plus one, or the number of disks when none matches.
        std::size_t positions_read;
    };
    // The walk stops at the first match: index 2 is at position 0 and costs one read, index 0 at
    // position 1 costs two, index 1 at position 2 costs three. No disk carries 7, which also costs
    // three, so only the empty optional tells that miss from a hit on the last disk.
    const Case cases[] = {
        {1, "SER-1", 3},
        {2, "SER-2", 1},
        {0, "SER-0", 2},
        {7, std::nullopt, 3},
    };
    const VmConfig plain = config(kPlain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        sim("journal clear");
        // Includes the handle of `plain`. config() has already waited for the job handles to go,
        // so none of them can vanish later and upset the comparison.
        const unsigned before = sim().live_handles();
        LogCapture log("trace");
        auto found = plain.get_dev_by_index<VmHardDisk>(c.index);
        // The answer has two layers: the outer one says whether the lookup worked, the inner
        // optional whether a disk carries the index. A miss is therefore a success.
        ASSERT_TRUE(found) << found.error().debug();
        EXPECT_EQ(sim().journal("HvxVmCfg_GetDevByType").size(), c.positions_read);
        // Checked ahead of the get_index() call below, which uses the same entry point and would
        // add one to the journal.
        EXPECT_EQ(sim().journal("HvxVmDev_GetIndex").size(), c.positions_read);
        if (c.serial) {
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->get_serial(), *c.serial);
            EXPECT_EQ((*found)->get_index(), c.index);
            // The device read at every earlier position was released.
            EXPECT_EQ(sim().journal("HvxHandle_Free").size(), c.positions_read - 1);
            // The one extra handle is the disk that `found` still owns.
            EXPECT_EQ(sim().live_handles(), before + 1);
        } else {
            EXPECT_FALSE(found->has_value());
            // On a miss each of the three disks read is released, the last one included.
            EXPECT_EQ(sim().journal("HvxHandle_Free").size(), c.positions_read);
            EXPECT_EQ(sim().live_handles(), before);
        }
        EXPECT_TRUE(log.matching("HVX_SDK").empty());
    }
    // The adapters carry 0 and 3; the VM without devices reads no position.
    auto second = plain.get_dev_by_index<VmNetAdapter>(3);
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->get_mac(), std::string("001C42000A13"));
    sim("journal clear");
    // Fetching the configuration comes after the clear and is journalled too, so only the device
    // reads are looked at. With a count of 0 the walk has no position to start from.
    auto none = config(kBare).get_dev_by_index<VmNetAdapter>(0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(sim().journal("HvxVmCfg_GetDevByType").empty());
}

TEST_F(VmDevices, LookupFailuresAreReturnedUnloggedAndReleaseTheDeviceRead) {
    struct Case {
        std::string rule;
        Error error;
        std::size_t lines;  // WARN lines: only a failed count is logged
    };
    // The wanted disk is at position 2, so a failure of the second read or the second index query
    // hits in the middle of the walk. When the index query fails, the second disk has just been
    // read and is still held, so the lookup has to release it before returning.
    const Case cases[] = {
        {"fail HvxVmCfg_GetDevsCountByType 0x80000002 once", Error::result(kCode), 1},
        {"fail HvxVmCfg_GetDevByType 0x80000002 nth 2", Error::result(kCode), 0},
        {"fail HvxVmCfg_GetDevByType 0x80000002 index 1", Error::result(kCode), 0},
        {"fail HvxVmDev_GetIndex 0x80000002 nth 2", Error::result(kCode), 0},
    };
    const VmConfig plain = config(kPlain);
    const unsigned before = sim().live_handles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Rules without "once" may still be in force from the previous case and would fail this
        // one for the wrong reason.
        sim("clear");
        sim(c.rule);
        LogCapture log("warn");
        auto found = plain.get_dev_by_index<VmHardDisk>(1);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.error);
        EXPECT_EQ(log.matching("HVX_SDK").size(), c.lines);
        // Counted while `found` is still alive: it holds only an error, so a handle above the
        // baseline would be a leaked device.
        EXPECT_EQ(sim().live_handles(), before);
    }
}

// try_from() takes the handle over before it checks the type. On a mismatch it frees the handle
// itself, so the caller has nothing left to release.
TEST_F(VmDevices, ADeviceOfAnotherHandleTypeIsReleasedAsInvalidHandle) {
    const VmConfig plain = config(kPlain);
    const unsigned before = sim().live_handles();
    LogCapture log("trace");
    auto adapter = plain.get_dev_at_position<VmNetAdapter>(0);
    ASSERT_TRUE(adapter) << adapter.error().debug();
    // Cleared after the adapter was fetched, so that the single free counted below is the one made
    // by try_from().
    sim("journal clear");
    auto as_disk = VmHardDisk::try_from(std::move(adapter->handle));
    EXPECT_EQ(as_disk.error(), Error::invalid_handle());
    EXPECT_EQ(sim().journal("HvxHandle_Free").size(), 1u);
    EXPECT_EQ(sim().live_handles(), before);
    // The same check on wrappers that are temporaries: the handle is moved into try_from() before
    // the temporary is destroyed, and the count below shows that nothing stays behind.
    auto as_cdrom = VmCdrom::try_from(std::move(plain.get_dev_at_position<VmHardDisk>(0)->handle));
    EXPECT_EQ(as_cdrom.error(), Error::invalid_handle());
    auto as_adapter =
        VmNetAdapter::try_from(std::move(plain.get_dev_at_position<VmCdrom>(0)->handle));
    EXPECT_EQ(as_adapter.error(), Error::invalid_handle());
    EXPECT_EQ(sim().live_handles(), before);
    // The matching type converts and the wrapper works, so the refusals above come from the type
    // and not from moving the handle. This handle stays live, hence the count was compared before
    // it.
    auto right = VmCdrom::try_from(std::move(plain.get_dev_at_position<VmCdrom>(0)->handle));
    ASSERT_TRUE(right);
    EXPECT_EQ(right->get_image_path(), std::string("/iso/install.iso"));
    EXPECT_TRUE(log.matching("HVX_SDK").empty());
}

TEST_F(VmDevices, GettersReadEachDeviceAsTheSdkHasIt) {
    const VmConfig plain = config(kPlain);
    auto disk = plain.get_dev_at_position<VmHardDisk>(0);
    ASSERT_TRUE(disk);
    // Position 0 carries index 2: a lookup by position says nothing about the device's index.
    EXPECT_EQ(disk->get_index(), 2u);
    EXPECT_EQ(disk->get_serial(), std::string("SER-2"));
    EXPECT_EQ(disk->get_image_path(), std::string("/qz/vmprivate/plain/d2.hdd"));
    EXPECT_EQ(disk->get_size(), 10240u);
    EXPECT_EQ(disk->is_enabled(), 1u);
    EXPECT_EQ(disk->is_connected(), 1u);
    EXPECT_EQ(disk->is_passthrough(), 0u);
    EXPECT_EQ(disk->get_stack_index(), 5u);
    EXPECT_EQ(disk->get_interface_type(), 2u);
    // Raw SDK booleans of 2 stay 2.
    EXPECT_EQ(plain.get_dev_at_position<VmHardDisk>(1)->is_passthrough(), 2u);
    EXPECT_EQ(plain.get_dev_at_position<VmHardDisk>(1)->is_connected(), 0u);
    EXPECT_EQ(plain.get_dev_at_position<VmHardDisk>(2)->is_enabled(), 2u);

    auto cdrom = plain.get_dev_at_position<VmCdrom>(0);
    ASSERT_TRUE(cdrom);
    EXPECT_EQ(cdrom->get_index(), 0u);
    EXPECT_EQ(cdrom->is_connected(), 0u);
    EXPECT_EQ(cdrom->is_enabled(), 1u);
    EXPECT_EQ(cdrom->is_passthrough(), 0u);

    auto net = plain.get_dev_at_position<VmNetAdapter>(0);
    ASSERT_TRUE(net);
    EXPECT_EQ(net->get_index(), 0u);
    EXPECT_EQ(net->get_network(), std::string("Bridged"));
    // The adapter's emulation type comes wrapped in a struct, while the disk's interface type
    // above is a bare number.
    EXPECT_EQ(net->get_emulation_type()->value, 2u);
    EXPECT_EQ(net->get_adapter_name(), std::string("eth0"));
    EXPECT_EQ(net->get_mac(), std::string("001C42000A10"));
    EXPECT_EQ(net->get_gateway(), std::string("192.0.2.1"));
    EXPECT_EQ(net->is_dhcp_ipv4_enabled(), 0u);
    EXPECT_EQ(net->is_dhcp_ipv6_enabled(), 1u);
    EXPECT_EQ(net->is_mac_filter_enabled(), 1u);
    EXPECT_EQ(net->is_ip_filter_enabled(), 0u);
    EXPECT_EQ(net->is_promiscuous_filter_enabled(), 1u);
    // Takes the list by value, so its handle is released when the call returns. EXPECT_TRUE does
    // not stop the lambda, so the loop condition tests the list again before it is dereferenced.
    auto texts = [](korb::Expected<sdk::StringsList, Error> list) {
        std::vector<std::string> out;
        EXPECT_TRUE(list);
        for (std::uint32_t i = 0; list && i < *list->get_count(); ++i) {
            out.push_back(*list->get_item(i));
        }
        return out;
    };
    EXPECT_EQ(texts(net->get_net_addresses()), std::vector<std::string>{"192.0.2.10/24"});
    EXPECT_EQ(texts(net->get_nameservers()),
              (std::vector<std::string>{"192.0.2.53", "198.51.100.53"}));
    EXPECT_EQ(texts(net->get_searchdomains()), std::vector<std::string>{"example"});
}

// The generic device entry points fail with the same line whichever wrapper called them.
TEST_F(VmDevices, FailuresAreLoggedUnderTheEntryPointsName) {
    const VmConfig plain = config(kPlain);
    auto disk = *plain.get_dev_at_position<VmHardDisk>(0);
    auto cdrom = *plain.get_dev_at_position<VmCdrom>(0);
    auto net = *plain.get_dev_at_position<VmNetAdapter>(0);
    struct Case {
        const char* entry;
        // Gives true when the getter returned an error. The bool hides the getters' different
        // result types, so that they fit in one table.
        std::function<bool()> fails;
    };
    // The lambdas only refer to the wrappers, and the calls are made in the loop, after the rule
    // for the case has been set.
    const Case cases[] = {
        {"HvxVmDev_GetIndex", [&] { return !disk.get_index(); }},
        {"HvxVmDev_GetIndex", [&] { return !cdrom.get_index(); }},
        {"HvxVmDev_GetIndex", [&] { return !net.get_index(); }},
        {"HvxVmDev_IsPassthrough", [&] { return !cdrom.is_passthrough(); }},
        {"HvxVmDevHd_GetDiskSize", [&] { return !disk.get_size(); }},
        {"HvxVmDev_GetEmulatedType", [&] { return !net.get_emulation_type(); }},
        {"HvxVmDevNet_GetDnsServers", [&] { return !net.get_nameservers(); }},
        {"HvxVmDevNet_IsPktFilterPreventPromisc",
         [&] { return !net.is_promiscuous_filter_enabled(); }},
        {"HvxVmDevNet_GetMacAddress", [&] { return !net.get_mac(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Each rule is used up by its own case, so nothing has to be cleared between the cases.
        sim("fail "s + c.entry + " 0x80000002 once");
        LogCapture log("warn");
        EXPECT_TRUE(c.fails());
        const auto lines = log.matching("HVX_SDK");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(failure_line(c.entry))) << lines[0];
    }
    // A device's text fetch names the operation.
    sim("fail HvxVmDev_GetImagePath 0x80000002 nth 2");
    LogCapture log("warn");
    EXPECT_EQ(cdrom.get_image_path().error(), Error::result(kCode));
    EXPECT_TRUE(log.matching("HVX_SDK")[0].ends_with("HVX_SDK: get_image_path() failed."));
}

TEST_F(VmDevices, SettersPassTheirValuesUnchangedAndRefuseNulTexts) {
    const VmConfig vm = editing(kPlain);
    auto disk = *vm.get_dev_at_position<VmHardDisk>(0);
    auto net = *vm.get_dev_at_position<VmNetAdapter>(0);
    ASSERT_TRUE(disk.set_index(9));
    // 4294967295 is 2^32 - 1, the largest 32-bit value. It has to come back as it is, neither
    // clamped nor refused.
    ASSERT_TRUE(disk.set_size(4294967295u));
    ASSERT_TRUE(disk.set_image_path("/qz/vmprivate/plain/new.hdd"));
    ASSERT_TRUE(disk.set_friendly_name("disk nine"));
    ASSERT_TRUE(disk.set_sys_name("sdz"));
    ASSERT_TRUE(disk.set_emulated_type(1));
    ASSERT_TRUE(disk.set_interface_type(3));
    EXPECT_EQ(disk.get_index(), 9u);
    EXPECT_EQ(disk.get_size(), 4294967295u);
    EXPECT_EQ(disk.get_image_path(), std::string("/qz/vmprivate/plain/new.hdd"));
    EXPECT_EQ(disk.get_interface_type(), 3u);

    ASSERT_TRUE(net.set_index(4));
    ASSERT_TRUE(net.set_mac_address("001C42FFFFFF"));
    // An empty text is a valid value and is read back as empty; only a NUL inside a text is
    // refused.
    ASSERT_TRUE(net.set_gateway(""));
    ASSERT_TRUE(net.set_dhcp_ipv4(1));
    ASSERT_TRUE(net.set_dhcp_ipv6(0));
    ASSERT_TRUE(net.set_mac_filter(0));
    ASSERT_TRUE(net.set_ip_filter(1));
    // 1 switches the prevention of promiscuous mode on: nothing is inverted.
    ASSERT_TRUE(net.set_promiscuous_filter(1));
    ASSERT_TRUE(net.set_virtual_network_id("Host-Only"));
    ASSERT_TRUE(net.set_emulated_type({5}));
    EXPECT_EQ(net.get_mac(), std::string("001C42FFFFFF"));
    EXPECT_EQ(net.get_gateway(), std::string(""));
    EXPECT_EQ(net.is_dhcp_ipv4_enabled(), 1u);
    EXPECT_EQ(net.is_mac_filter_enabled(), 0u);
    EXPECT_EQ(net.is_ip_filter_enabled(), 1u);
    EXPECT_EQ(net.is_promiscuous_filter_enabled(), 1u);
    EXPECT_EQ(net.get_network(), std::string("Host-Only"));
    EXPECT_EQ(net.get_emulation_type()->value, 5u);

    // From here on the journal has to stay empty: a text with a NUL is refused before any entry
    // point is called.
    sim("journal clear");
    LogCapture log("trace");
    // The s suffix keeps the NUL in the string; a plain literal would end at it and "a" would be
    // accepted. The cases put the NUL in the middle, alone, at the end and at the start.
    EXPECT_EQ(disk.set_image_path("a\0b"s).error(), Error::invalid_string());
    EXPECT_EQ(disk.set_friendly_name("\0"s).error(), Error::invalid_string());
    EXPECT_EQ(disk.set_sys_name("x\0"s).error(), Error::invalid_string());
    EXPECT_EQ(net.set_mac_address("00\0"s).error(), Error::invalid_string());
    EXPECT_EQ(net.set_gateway("\0gw"s).error(), Error::invalid_string());
    EXPECT_EQ(net.set_virtual_network_id("v\0n"s).error(), Error::invalid_string());
    EXPECT_TRUE(sim("journal").empty());
    EXPECT_TRUE(log.matching("HVX_SDK").empty());
}

TEST_F(VmDevices, ListSettersPassAnSdkListAndReleaseItOnEveryPath) {
    const VmConfig vm = editing(kPlain);
    auto net = *vm.get_dev_at_position<VmNetAdapter>(0);
    const unsigned before = sim().live_handles();
    struct Case {
        std::string rule;
        std::function<korb::Expected<void, Error>()> set;
        // None when the setter is to succeed.
        std::optional<Error> error;
    };
    // An empty list is still passed on as a list: it replaces the two name servers that "plain"
    // starts with, and the count read back below is 0. The last two failing cases for search
    // domains differ in where they stop: one at a bad item, the other before a list exists.
    const Case cases[] = {
        {"",
         [&] {
             return net.set_ip_addresses({"10.1.0.5/16", "2001:db8::5/64"});
         }},
        {"", [&] { return net.set_nameservers({}); }},
        {"",
         [&] {
             return net.set_searchdomains({"a.example", "b.example"});
         }},
        {"fail HvxVmDevNet_SetNetAddresses 0x80000002",
         [&] { return net.set_ip_addresses({"10.0.0.1"}); }, Error::result(kCode)},
        {"fail HvxVmDevNet_SetDnsServers 0x80000002", [&] { return net.set_nameservers({}); },
         Error::result(kCode)},
        {"",
         [&] {
             // A NUL in a list item is reported as invalid_parameter, whereas the single text
             // setters answer invalid_string.
             return net.set_searchdomains({"ok", "bad\0"s});
         },
         Error::invalid_parameter()},
        {"fail HvxApi_CreateStringsList 0x80000002", [&] { return net.set_searchdomains({"x"}); },
         Error::result(kCode)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim("clear");
        if (!c.rule.empty()) {
            sim(c.rule);
        }
        auto done = c.set();
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.error);
        } else {
            EXPECT_TRUE(done) << done.error().debug();
        }
        // `done` carries a success or an error but no handle, so a count above the baseline would
        // be a list that was not released.
        EXPECT_EQ(sim().live_handles(), before);
    }
    auto list = net.get_net_addresses();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->get_count(), 2u);
    EXPECT_EQ(list->get_item(1), std::string("2001:db8::5/64"));
    EXPECT_EQ(net.get_nameservers()->get_count(), 0u);
    EXPECT_EQ(net.get_searchdomains()->get_item(0), std::string("a.example"));

    // A refused list setter is not logged.
    sim("clear");
    sim("fail HvxVmDevNet_SetSearchDomains 0x80000002 once");
    LogCapture log("trace");
    EXPECT_FALSE(net.set_searchdomains({"c"}));
    const auto lines = log.matching("HVX_SDK");
    // front() is evaluated only if the expectation fails, and then the vector has at least one
    // line.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(VmDevices, RemoveTakesTheDeviceOutAndKeepsTheWrapper) {
    const VmConfig vm = editing(kPlain);
    auto found = vm.get_dev_by_index<VmNetAdapter>(3);
    ASSERT_TRUE(found && found->has_value());
    // The first star unwraps the answer, the second the optional; the wrapper is moved out and
    // from here on `net` owns the handle.
    VmNetAdapter net = std::move(**found);
    ASSERT_TRUE(net.remove());
    EXPECT_EQ(vm.get_devs_count<VmNetAdapter>(), 1u);
    LogCapture log("warn");
    // The wrapper keeps its handle after a removal, so a second call still reaches the SDK and
    // gets an error. It writes the first of the two lines counted below.
    EXPECT_FALSE(net.remove());  // already gone
    // Set after the second net.remove(), which would otherwise use up the rule.
    sim("fail HvxVmDev_Remove 0x80000002 once");
    auto disk = *vm.get_dev_at_position<VmHardDisk>(2);
    EXPECT_EQ(disk.remove().error(), Error::result(kCode));
    const auto lines = log.matching("HVX_SDK");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(failure_line("HvxVmDev_Remove"))) << lines[1];
    // A refused removal changes nothing: the wrapper still reads its disk, which is SER-1 at
    // position 2, and the VM still counts three.
    EXPECT_EQ(disk.get_serial(), std::string("SER-1"));
    EXPECT_EQ(vm.get_devs_count<VmHardDisk>(), 3u);
}

}  // namespace
