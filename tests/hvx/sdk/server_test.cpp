// Units: agent/hvx/sdk/server.hpp, server_config.hpp, server_info.hpp and the host device
// records, vn_config.hpp, ct_template.hpp.
// The server's own objects on the simulated host: the server records and host devices, virtual
// networks and container templates as the SDK holds them, the fixed flags of the list jobs, and
// the server operations that hand them out or take them over.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/ct_template.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/server_info.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_test;
namespace hvx = korb_agent::hvx;
namespace sdk = korb_agent::hvx::sdk;
using korb_agent::hvx::Error;

// Checks the server's wrapper objects against a simulated host: values must come back as the SDK
// holds them, failures must carry the right error, and handles must balance. Getters answer
// directly, while lists, registering and deleting are jobs that go through await_job. The journal
// shows which SDK calls were made, and rules given to sim() make a call fail or a job return the
// wrong type. Handle counts are relative to baseline(), so a held ServerConfig adds one and each
// further object or copy adds another.
constexpr HvxResult kCode = static_cast<HvxResult>(0x80000003u);
// The log prints the code as a signed 32-bit number: 0x80000003 becomes -2147483648 + 3 =
// -2147483645.
const std::string kCodeText = "HvxError: -2147483645(HVX_ERR_INVALID_HANDLE)";

class ServerObjects : public SimHostTest {
  protected:
    // Starts a new list job on each call, so the result shows what is registered at that moment.
    // EXPECT is used because ASSERT needs a function returning void; after a failed job the names
    // stay empty and the caller's comparison fails as well.
    std::vector<std::string> vn_names() {
        std::vector<std::string> names;
        auto vns = await_job(server().get_vns_list());
        EXPECT_TRUE(vns) << vns.error().debug();
        if (vns) {
            for (const auto& vn : *vns) {
                names.push_back(vn.get_name().value());
            }
        }
        return names;
    }
};

TEST_F(ServerObjects, ServerRecordsAndHostDevicesComeBackAsTheSdkHoldsThem) {
    // Held until the test ends, so it is the one handle in "baseline() + 1" further down.
    const sdk::ServerConfig cfg = server_config();
    korb_test::LogCapture log("debug");
    EXPECT_EQ(cfg.get_cpu_count().value(), 0u) << "0 is a value, not an error";
    EXPECT_EQ(cfg.get_ram_size().value(), 0u);
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so a signed 32-bit step on
    // the way would turn it negative.
    EXPECT_EQ(cfg.get_cpu_speed().value(), 3000000000u) << "whole and unsigned";
    EXPECT_EQ(cfg.get_cpu_model().value(), "Sim CPU");
    EXPECT_EQ(cfg.get_os_name().value(), "Sim OS");
    EXPECT_EQ(cfg.get_hostname().value(), "bench-host");
    EXPECT_EQ(cfg.get_hard_disks_count().value(), 1u);
    EXPECT_EQ(cfg.get_optical_disks_count().value(), 1u);
    EXPECT_EQ(cfg.get_net_adapters_count().value(), 1u);
    EXPECT_EQ(cfg.get_pci_devices_count().value(), 1u);

    {
        auto disk = cfg.get_hard_disk(0);
        ASSERT_TRUE(disk);
        EXPECT_EQ(sim().live_handles(), baseline() + 2)
            << "the device holds one reference of its own";
        EXPECT_EQ(disk->get_dev_name().value(), "big");
        EXPECT_EQ(disk->get_dev_id().value(), "/dev/big");
        // This is 2^64 - 1, the largest unsigned 64-bit value, so any narrowing of the size would
        // show here.
        EXPECT_EQ(disk->get_dev_size().value(), 18446744073709551615u);
        auto cdrom = cfg.get_optical_disk(0);
        ASSERT_TRUE(cdrom);
        EXPECT_EQ(cdrom->get_dev_name().value(), "sr0");
        EXPECT_EQ(cdrom->get_dev_id().value(), "/dev/sr0");
        auto nic = cfg.get_net_adapter(0);
        ASSERT_TRUE(nic);
        EXPECT_EQ(nic->get_dev_id().value(), "eth9");
        EXPECT_EQ(nic->get_dev_name().value(), "eth9");
        EXPECT_EQ(nic->get_mac().value(), "52:54:00:00:00:09");
        // 65535 needs all 16 bits and lies beyond the 12-bit VLAN range, so the getter must
        // neither check nor trim the tag.
        EXPECT_EQ(nic->get_vlan_tag().value(), 65535u);
        auto ips = nic->get_net_addresses();
        ASSERT_TRUE(ips);
        EXPECT_EQ(ips->get_count().value(), 1u);
        EXPECT_EQ(ips->get_item(0).value(), "198.51.100.9/24");
        auto pci = cfg.get_pci_device(0);
        ASSERT_TRUE(pci);
        EXPECT_EQ(pci->get_dev_name().value(), "odd");
        EXPECT_EQ(pci->get_dev_id().value(), "0000:09:00.0");
        EXPECT_EQ(pci->get_dev_state().value(), 7u) << "codes come back unnamed";
        EXPECT_EQ(pci->get_dev_type().value(), 99u);
        EXPECT_EQ(pci->get_dev_connected().value(), 2u) << "the truth value unchanged";
    }
    // The block has ended, so the disk, the optical drive, the adapter with its address list and
    // the PCI device are gone, and cfg alone is left.
    EXPECT_EQ(sim().live_handles(), baseline() + 1) << "each device released exactly its own";

    auto info = server().get_info();
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->get_uuid().value(), "{5e7a0c22-0000-4000-8000-00000000000b}");
    EXPECT_EQ(info->get_hostname().value(), "bench-host");
    EXPECT_EQ(log.take(), std::vector<std::string>{});

    // Doubled braces are fmt's way to write one literal brace. A raw handle of 0x10 would read
    // "ServerConfig { handle: UntypedHandle { handle: 0x10 } }".
    EXPECT_EQ(hvx::debug(cfg),
              fmt::format("ServerConfig {{ handle: UntypedHandle {{ handle: {:#x} }} }}",
                          reinterpret_cast<std::uintptr_t>(cfg.raw())));
    {
        const sdk::ServerConfig copy = cfg;  // NOLINT(performance-unnecessary-copy-initialization)
        EXPECT_EQ(copy.raw(), cfg.raw());
        // The three are cfg, info and copy. The raw pointer is equal, so copying adds a reference
        // to the same SDK object instead of duplicating it.
        EXPECT_EQ(sim().live_handles(), baseline() + 3) << "a copy holds a reference of its own";
    }
}

TEST_F(ServerObjects, RefusedCallsLogTheirEntryPointAndLeaveNoHandle) {
    const sdk::ServerConfig cfg = server_config();
    korb_test::LogCapture log("warn");
    const std::string invalid_arg = "HvxError: -2147483646(HVX_ERR_INVALID_ARG)";
    {
        // An index equal to the count still reaches the SDK.
        auto past = cfg.get_hard_disk(1);
        // The host has one hard disk, so index 1 is the first one out of range. The wrapper does
        // no range check of its own: the refusal is the SDK's code, and the journal shows that the
        // call was made.
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error(), Error::result(static_cast<HvxResult>(0x80000002u)));
        EXPECT_EQ(sim().journal("HvxSrvCfg_GetHardDisk").size(), 1u);
    }
    struct Case {
        std::string rule;
        std::function<korb::Expected<void, Error>()> call;
        std::string line;
    };
    // Turns a result of any value type into one without a value, so that calls returning devices,
    // texts and numbers fit the single signature of Case::call. The value is dropped here, along
    // with any handle it owns.
    auto drop = [](auto r) -> korb::Expected<void, Error> {
        if (!r) {
            return korb::unexpected(r.error());
        }
        return {};
    };
    const std::string code = std::to_string(kCode);
    // Two forms of log line appear. When the entry point fails on its first call, the line names
    // it and gives the code. With "nth 2" the first call of get_dev_name() succeeds and the second
    // fails, and the line then names the wrapper method without a code. The returned error is
    // kCode either way.
    const Case cases[] = {
        {"fail HvxSrv_GetServerInfo " + code, [&] { return drop(server().get_info()); },
         "WARN HVX_SDK: HvxSrv_GetServerInfo() failed: " + kCodeText},
        {"fail HvxSrv_CreateVm " + code, [&] { return drop(server().create_vm()); },
         "WARN HVX_SDK: HvxSrv_CreateVm() failed: " + kCodeText},
        {"fail HvxVirtNet_Create " + code, [&] { return drop(server().create_vn()); },
         "WARN HVX_SDK: HvxVirtNet_Create() failed: " + kCodeText},
        {"fail HvxSrvCfg_GetOpticalDisk " + code, [&] { return drop(cfg.get_optical_disk(0)); },
         "WARN HVX_SDK: HvxSrvCfg_GetOpticalDisk() failed: " + kCodeText},
        {"fail HvxSrvCfgHdd_GetDevName " + code + " nth 2",
         [&] { return drop(cfg.get_hard_disk(0).value().get_dev_name()); },
         "WARN HVX_SDK: get_dev_name() failed."},
        {"fail HvxSrvCfgDev_GetName " + code + " once",
         [&] { return drop(cfg.get_pci_device(0).value().get_dev_name()); },
         "WARN HVX_SDK: HvxSrvCfgDev_GetName() failed: " + kCodeText},
        {"fail HvxSrvCfgHdd_GetDevSize " + code,
         [&] { return drop(cfg.get_hard_disk(0).value().get_dev_size()); },
         "WARN HVX_SDK: HvxSrvCfgHdd_GetDevSize() failed: " + kCodeText},
        {"fail HvxSrvCfgNet_GetVlanTag " + code,
         [&] { return drop(cfg.get_net_adapter(0).value().get_vlan_tag()); },
         "WARN HVX_SDK: HvxSrvCfgNet_GetVlanTag() failed: " + kCodeText},
    };
    // Discards whatever the refused index above logged; otherwise the first row would find more
    // than its own line.
    log.take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Rules without "once" stay active, so the previous row's rule has to go before the next
        // is set.
        sim("clear");
        sim(c.rule);
        auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::result(kCode));
        EXPECT_EQ(log.take(), std::vector<std::string>{c.line});
        // Some rows open a device before the failing getter runs. That device is a temporary and
        // must be released although the call failed, leaving cfg alone.
        EXPECT_EQ(sim().live_handles(), baseline() + 1);
    }
}

TEST_F(ServerObjects, CreateVmGivesANewConfigurationOfItsType) {
    auto vm = server().create_vm();
    ASSERT_TRUE(vm) << vm.error().debug();
    // The type is read from the handle itself, which shows that the SDK made a VM configuration
    // and not merely some object.
    EXPECT_EQ(vm->handle.get_type(), HVX_HANDLE_TYPE_VM_CONFIG);
    EXPECT_EQ(sim().live_handles(), baseline() + 1);
}

TEST_F(ServerObjects, VirtualNetworkIsCreatedFilledRegisteredListedAndDeleted) {
    EXPECT_EQ(vn_names(), (std::vector<std::string>{"first", "second"})) << "the SDK's order";
    sim("journal clear");
    auto vn = server().create_vn();
    ASSERT_TRUE(vn) << vn.error().debug();
    EXPECT_EQ(sim().journal("HvxVirtNet_Create"), std::vector<std::string>{"HvxVirtNet_Create(&)"})
        << "no server handle";
    ASSERT_TRUE(vn->set_name("third"));
    ASSERT_TRUE(vn->set_description("the third"));
    ASSERT_TRUE(vn->set_type(1));
    ASSERT_TRUE(vn->set_bound_mac("52:54:00:00:00:03"));
    ASSERT_TRUE(vn->set_vlan_tag(0));
    ASSERT_EQ(sim().journal("HvxVirtNet_SetVlanTag").size(), 1u);
    // The journal writes the arguments out, so ", 0)" proves that a tag of zero is sent to the SDK
    // and not skipped as if it were unset.
    EXPECT_NE(sim().journal("HvxVirtNet_SetVlanTag")[0].find(", 0)"), std::string::npos)
        << sim().journal("HvxVirtNet_SetVlanTag")[0];
    // Read back from the object: every getter asks the SDK again.
    EXPECT_EQ(vn->get_name().value(), "third");
    EXPECT_EQ(vn->get_type().value(), 1u);

    // The network object is handed over to the job, so vn must not be used after this line; later
    // checks go through a new list.
    auto registered = await_job(server().register_vn(std::move(*vn)));
    ASSERT_TRUE(registered) << registered.error().debug();
    EXPECT_EQ(vn_names(), (std::vector<std::string>{"first", "second", "third"}));

    // A second network of the same name is refused when the job is awaited.
    auto twin = server().create_vn();
    ASSERT_TRUE(twin);
    // Setting a name already in use succeeds, since the object is still unregistered. The clash
    // appears as 0x80000109 from the job.
    ASSERT_TRUE(twin->set_name("third"));
    auto refused = await_job(server().register_vn(std::move(*twin)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::result(static_cast<HvxResult>(0x80000109u)));

    {
        auto vns = await_job(server().get_vns_list());
        ASSERT_TRUE(vns);
        // back() is the new network because the list keeps the SDK's order and "third" was
        // registered last, as the check of the names above has shown.
        const sdk::VnConfig third = vns->back();  // a copy, as the delete flow makes
        EXPECT_EQ(third.get_description().value(), "the third");
        EXPECT_EQ(third.get_bound_mac().value(), "52:54:00:00:00:03");
        // third is const, so it cannot be moved from: delete_vn gets a copy and the caller's
        // object stays valid.
        auto deleted = await_job(server().delete_vn(third));
        ASSERT_TRUE(deleted) << deleted.error().debug();
    }
    EXPECT_EQ(vn_names(), (std::vector<std::string>{"first", "second"}));

    auto gone = server().create_vn();
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->set_name("third"));
    // A fresh object with a name that is no longer registered can be built, but deleting it fails
    // with 0x80000108, a different code from the 0x80000109 of a duplicate name.
    auto missing = await_job(server().delete_vn(std::move(*gone)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::result(static_cast<HvxResult>(0x80000108u)));
}

TEST_F(ServerObjects, VirtualNetworkValuesAndSetters) {
    auto vns = await_job(server().get_vns_list());
    ASSERT_TRUE(vns) << vns.error().debug();
    // A reference into the list, so vns has to outlive it.
    const sdk::VnConfig& first = vns->front();
    EXPECT_EQ(first.get_type().value(), 7u) << "neither 0 nor 1, unchanged";
    EXPECT_EQ(first.get_vlan_tag().value(), 0u);
    EXPECT_EQ(first.is_enabled().value(), 2u);
    EXPECT_EQ(first.is_nat_enabled().value(), 0u) << "the NAT flag, not the enabled flag";
    EXPECT_EQ(first.get_host_ipv4().value(), "") << "an empty text is a text";
    EXPECT_EQ(hvx::debug(first),
              fmt::format("VnConfig {{ handle: UntypedHandle {{ handle: {:#x} }} }}",
                          reinterpret_cast<std::uintptr_t>(first.raw())));

    auto vn = server().create_vn();
    ASSERT_TRUE(vn);
    korb_test::LogCapture log("debug");
    sim("journal clear");
    // The length 5 is needed: built from the literal alone, the string would end at the NUL and
    // hold just "lan", which is a valid name.
    const std::string with_nul("lan\0x", 5);
    EXPECT_EQ(vn->set_name(with_nul).error(), Error::invalid_string());
    EXPECT_EQ(vn->set_description(with_nul).error(), Error::invalid_string());
    EXPECT_EQ(vn->set_bound_mac(with_nul).error(), Error::invalid_string());
    // The texts are checked before anything is sent. A C string would be cut at the NUL, so
    // passing one on would store "lan" without an error.
    EXPECT_EQ(sim("journal"), std::vector<std::string>{}) << "no SDK call";
    EXPECT_EQ(log.take(), std::vector<std::string>{});

    sim(fmt::format("fail HvxVirtNet_SetNetworkType {}", kCode));
    // A number needs no such check, so this setter does reach the SDK, and its refusal is logged
    // with entry point and code.
    auto refused = vn->set_type(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(log.take(), std::vector<std::string>{"WARN HVX_SDK: HvxVirtNet_SetNetworkType() "
                                                   "failed: " +
                                                   kCodeText});
}

// The three list jobs are started with fixed flags: 0x1800 for the VMs, 0 for the networks and
// the container templates.
TEST_F(ServerObjects, EachListIsAskedForWithItsFixedFlags) {
    // The list jobs return different types, so each call is reduced to a bool saying whether it
    // succeeded.
    struct Case {
        const char* entry_point;
        std::function<bool()> list;
        const char* flags;
    };
    // The journal writes flags in decimal: 0x1800 is 4096 + 2048 = 6144.
    const std::vector<Case> cases = {
        {"HvxSrv_GetVmListEx", [&] { return await_job(server().get_vms_list()).has_value(); },
         "6144"},
        {"HvxSrv_GetVirtualNetworkList",
         [&] { return await_job(server().get_vns_list()).has_value(); }, "0"},
        {"HvxSrv_GetCtTemplateList",
         [&] { return await_job(server().get_ct_templates_list()).has_value(); }, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry_point);
        sim("journal clear");
        EXPECT_TRUE(c.list());
        const auto calls = sim().journal(c.entry_point);
        ASSERT_EQ(calls.size(), 1u);
        // The flags are the last argument. The leading ", " makes the match cover the whole
        // number; without it, "0)" would also accept a value such as 10.
        EXPECT_TRUE(calls[0].ends_with(std::string(", ") + c.flags + ")")) << calls[0];
    }
}

TEST_F(ServerObjects, ContainerTemplatesAsTheSdkHoldsThemAndListsOfTheWrongTypeRefused) {
    auto templates = await_job(server().get_ct_templates_list());
    ASSERT_TRUE(templates) << templates.error().debug();
    ASSERT_EQ(templates->size(), 1u);
    const sdk::CtTemplate& t = templates->front();
    EXPECT_EQ(t.get_name().value(), "t-one");
    EXPECT_EQ(t.get_description().value(), "type one");
    EXPECT_EQ(t.get_os_template().value(), "ubuntu-22.04");
    EXPECT_EQ(t.get_type().value(), 1u);
    EXPECT_EQ(t.get_os_type().value(), 9u);
    EXPECT_EQ(t.get_os_version().value(), 2305u);
    // Codes such as 7 here and the 2 of is_cached() are returned as they are, with no mapping to
    // names or to a bool.
    EXPECT_EQ(t.get_cpu_mode().value(), 7u);
    EXPECT_EQ(t.is_cached().value(), 2u);
    EXPECT_EQ(hvx::debug(t),
              fmt::format("CtTemplate {{ handle: UntypedHandle {{ handle: {:#x} }} }}",
                          reinterpret_cast<std::uintptr_t>(t.raw())));

    // A list whose item is of another type is refused whole, its objects released.
    sim("job get-ct-template-list result-wrong-type 0");
    auto wrong = await_job(server().get_ct_templates_list());
    // The error is invalid_handle and not an SDK result code.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Error::invalid_handle());
    sim("clear");
    sim("job get-vn-list result-wrong-type 0");
    auto wrong_vns = await_job(server().get_vns_list());
    ASSERT_FALSE(wrong_vns);
    EXPECT_EQ(wrong_vns.error(), Error::invalid_handle());
    sim("clear");
    sim("job get-srv-config result-wrong-type 0");
    // A job with a single result gets the same type check as the items of a list.
    auto wrong_config = await_job(server().get_config());
    ASSERT_FALSE(wrong_config);
    EXPECT_EQ(wrong_config.error(), Error::invalid_handle());
}

}  // namespace
