// The VM configuration wrapper on the simulated host: its getters, the two-call text exchange,
// the records, the setters, default devices and its jobs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/server_config.hpp"
#include "tests/hvx/sdk/vm_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace hvx_vm_test;
using korb_test::LogCapture;
using sdk::CpuLimitRecord;
using sdk::IoLimitRecord;
using sdk::MemGuaranteeRecord;
using sdk::VmConfig;
using namespace std::string_literals;

class VmConfigTest : public SimHost {};

// Every 32-bit getter: its entry point, the value of "plain" (raw SDK booleans included), and
// its failure, logged once under the entry point's name.
TEST_F(VmConfigTest, NumberGettersReturnTheSdkValueUnchangedOrTheLoggedError) {
    struct Case {
        const char* entry;
        // One signature for all the getters, so that a single loop can run both the success and
        // the failure check on each of them.
        std::function<korb::Expected<std::uint32_t, Error>(const VmConfig&)> get;
        std::uint32_t expected;
    };
    // The 2 expected for HvxVmCfg_IsEfiEnabled is deliberate: if the wrapper turned the SDK's
    // value into a bool, it would come back as 1.
    const Case cases[] = {
        {"HvxVmCfg_IsEfiEnabled", [](auto& c) { return c.get_efi_enabled(); }, 2},
        {"HvxVmCfg_GetVmType", [](auto& c) { return c.get_vm_type(); }, 0},
        {"HvxVmCfg_IsTemplate", [](auto& c) { return c.is_template(); }, 0},
        {"HvxVmCfg_GetRamSize", [](auto& c) { return c.get_ram_size(); }, 4095},
        {"HvxVmCfg_GetCpuCount", [](auto& c) { return c.get_cpu_count(); }, 3},
        {"HvxVmCfg_IsRamHotplugEnabled", [](auto& c) { return c.get_mem_hotplug(); }, 1},
        {"HvxVmCfg_IsCpuHotplugEnabled", [](auto& c) { return c.get_cpu_hotplug(); }, 0},
        {"HvxVmCfg_GetIopsLimit", [](auto& c) { return c.get_iops_limit(); }, 250},
        {"HvxVmCfg_GetAutoStart",
         [](auto& c) -> korb::Expected<std::uint32_t, Error> {
             // get_auto_start() returns a wrapped value, not a plain number. The lambda unwraps it
             // to fit the common signature and hands the error on, so the failure check below
             // works for this getter as well.
             auto v = c.get_auto_start();
             if (!v) {
                 return korb::unexpected(v.error());
             }
             return v->value;
         },
         2},
        {"HvxVmCfg_GetOsType", [](auto& c) { return c.get_os_type(); }, 9},
        {"HvxVmCfg_GetOsVersion", [](auto& c) { return c.get_os_version(); }, 2305},
        {"HvxVmCfg_GetVNCWebSocketPort", [](auto& c) { return c.get_vnc_ws_port(); }, 0},
    };
    const VmConfig plain = config(kPlain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        sim("clear");
        {
            // Captures from trace level up, so a successful read has to be silent at every level
            // and not just at warn. The block ends this capture before the failure check opens its
            // own.
            LogCapture log("trace");
            auto got = c.get(plain);
            ASSERT_TRUE(got) << got.error().debug();
            EXPECT_EQ(*got, c.expected);
            EXPECT_TRUE(log.matching("HVX_SDK").empty());
        }
        // "once" makes the rule apply to the next matching call only: the read below uses it up,
        // and the last read of the loop then succeeds on the same object.
        sim("fail "s + c.entry + " 0x80000002 once");
        LogCapture log("warn");
        auto got = c.get(plain);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), Error::result(kCode));
        const auto lines = log.matching("HVX_SDK");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(failure_line(c.entry))) << lines[0];
        // The wrapper stays usable.
        EXPECT_TRUE(c.get(plain));
    }
}

TEST_F(VmConfigTest, RecordsArePresetAndReturnedAsTheSdkLeavesThem) {
    const VmConfig plain = config(kPlain);
    // The record stands in extra parentheses because the preprocessor doesn't treat braces as
    // grouping and would split the macro's arguments at the comma inside {1500, 3}.
    EXPECT_EQ(plain.get_cpu_limit(), (CpuLimitRecord{1500, 3}));
    EXPECT_EQ(plain.get_io_limit(), (IoLimitRecord{4096, 1}));
    EXPECT_EQ(plain.get_mem_guarantee(), (MemGuaranteeRecord{40, 1}));

    // A call that succeeds without writing leaves the preset: {0, 2}, {0, 1}, zeros.
    sim("silent HvxVmCfg_GetCpuLimitEx");
    // With "silent" the call reports success but writes nothing, so what the getter returns
    // afterwards is exactly what the wrapper had stored in the record before the call.
    sim("silent HvxVmCfg_GetIoLimit");
    sim("silent HvxVmCfg_GetMemGuaranteeSize");
    sim("silent HvxVmCfg_GetRamSize");
    EXPECT_EQ(plain.get_cpu_limit(), (CpuLimitRecord{0, 2}));
    EXPECT_EQ(plain.get_io_limit(), (IoLimitRecord{0, 1}));
    EXPECT_EQ(plain.get_mem_guarantee(), (MemGuaranteeRecord{0, 0}));
    EXPECT_EQ(plain.get_ram_size(), 0u);

    // A failure is the error, never a zero record.
    sim("clear");
    // The order has to match the three getter calls below, because log line i is compared with
    // entry i.
    const char* entries[] = {"HvxVmCfg_GetCpuLimitEx", "HvxVmCfg_GetIoLimit",
                             "HvxVmCfg_GetMemGuaranteeSize"};
    // The three rules can be set up together because each names a different entry point; no getter
    // uses up the rule of another.
    for (const char* entry : entries) {
        sim("fail "s + entry + " 0x80000002 once");
    }
    LogCapture log("warn");
    EXPECT_EQ(plain.get_cpu_limit().error(), Error::result(kCode));
    EXPECT_EQ(plain.get_io_limit().error(), Error::result(kCode));
    EXPECT_EQ(plain.get_mem_guarantee().error(), Error::result(kCode));
    const auto lines = log.matching("HVX_SDK");
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].ends_with(failure_line(entries[i]))) << lines[i];
    }
}

// The two-call exchange of the four text getters, and its edge cases on each of them.
TEST_F(VmConfigTest, TextGettersExchangeSizeThenTextAndStayInsideTheBuffer) {
    struct Getter {
        const char* entry;
        // Needed besides the entry point because the two steps log differently: a failed size
        // query names the entry point, a failed fetch names this method.
        const char* method;
        std::function<korb::Expected<std::string, Error>(const VmConfig&)> get;
        std::string value;
    };
    const Getter getters[] = {
        {"HvxVmCfg_GetUuid", "get_uuid", [](auto& c) { return c.get_uuid(); }, kPlain},
        {"HvxVmCfg_GetName", "get_name", [](auto& c) { return c.get_name(); }, "plain"},
        {"HvxVmCfg_GetDescription", "get_description", [](auto& c) { return c.get_description(); },
         "three disks, one drive, two adapters"},
        {"HvxVmCfg_GetHostname", "get_hostname", [](auto& c) { return c.get_hostname(); },
         "plain.example"},
    };
    struct Case {
        std::string rule;  // "<rule> <entry> ..." with the entry left out; "" for none
        // The markers let one table serve getters with different values. For "plain", "=" is the
        // whole text, "#" is six 'x' characters and "/" is "pl".
        korb::Expected<std::string, Error> expected;  // "=" stands for the getter's value
        std::string line;                             // "first", "second" or "" for none
        // 1 only where the size query itself fails. Every other case makes the second call, even
        // when the first reported size 0.
        std::size_t calls;
    };
    const Case cases[] = {
        {"", std::string("="), "", 2},
        // Size 1, and only the terminator written.
        {"text {} empty", std::string(""), "", 2},
        {"fail {} 0x80000002 once", korb::unexpected(Error::result(kCode)), "first", 1},
        {"fail {} 0x80000002 nth 2", korb::unexpected(Error::result(kCode)), "second", 2},
        {"text {} invalid-utf8", korb::unexpected(Error::invalid_string()), "", 2},
        // Size 0: the fetch gets an empty buffer and nothing is read from it.
        {"text {} size0", std::string(""), "", 2},
        // Sizes and bytes without a terminator: the whole buffer, not a byte past it.
        {"text {} no-nul", std::string("="), "", 2},
        // The fetch writes the whole buffer and no terminator.
        {"text {} fill", std::string("#"), "", 2},
        // The text grew between the calls: the SDK refuses the fetch; no retry.
        {"text {} growing", korb::unexpected(Error::result(HVX_ERR_BUFFER_TOO_SMALL)), "second", 2},
        {"text {} shrinking", std::string("/"), "", 2},
    };
    const VmConfig plain = config(kPlain);
    for (const auto& g : getters) {
        for (const auto& c : cases) {
            std::string rule = c.rule;
            // Puts the getter's entry point into the rule: "fail {} 0x80000002 once" becomes "fail
            // HvxVmCfg_GetName 0x80000002 once". Only the first {} is replaced, which is enough
            // because no rule has two.
            if (auto at = rule.find("{}"); at != std::string::npos) {
                rule.replace(at, 2, g.entry);
            }
            SCOPED_TRACE(rule.empty() ? std::string(g.entry) : rule);
            // Rules without "once" stay in force, so they are dropped before each case. The
            // journal is emptied as well, since the call count at the end of the loop has to cover
            // this case alone.
            sim("clear");
            sim("journal clear");
            if (!rule.empty()) {
                sim(rule);
            }
            LogCapture log("trace");
            auto got = g.get(plain);
            // The table itself decides which branch applies; a getter that succeeds where an error
            // is expected, or the reverse, stops the test before its value or error is read.
            if (c.expected) {
                ASSERT_TRUE(got) << got.error().debug();
                std::string want = *c.expected;
                if (want == "=") {
                    want = g.value;
                } else if (want == "#") {
                    // The reported size includes the terminator, so "plain" needs a buffer of 5 +
                    // 1 = 6 bytes. When the fetch fills all six and writes no terminator, all six
                    // belong to the text.
                    want = std::string(g.value.size() + 1, 'x');
                } else if (want == "/") {
                    // Integer division: for the five characters of "plain" this keeps 5 / 2 = 2.
                    // The text got shorter after the size query, so the result has to end at the
                    // new terminator and not at the size first reported.
                    want = g.value.substr(0, g.value.size() / 2);
                }
                EXPECT_EQ(*got, want);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error(), c.expected.error());
            }
            const auto lines = log.matching("HVX_SDK");
            if (c.line.empty()) {
                EXPECT_TRUE(lines.empty()) << lines.front();
            } else {
                ASSERT_EQ(lines.size(), 1u);
                // For get_name() the first step gives the failure line of HvxVmCfg_GetName, the
                // second "HVX_SDK: get_name() failed.".
                const std::string want = c.line == "first" ? failure_line(g.entry)
                                                           : "HVX_SDK: "s + g.method + "() failed.";
                EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
            }
            EXPECT_EQ(sim().journal(g.entry).size(), c.calls);
        }
    }
}

// Every setter reaches its entry point with the value as given (booleans as 1 or 0, records by
// their two fields), and the getters read the new values back.
TEST_F(VmConfigTest, SettersPassTheirValuesUnchanged) {
    // One configuration serves all the cases, so the values set in the table pile up on it and can
    // be read back together after the loop.
    const VmConfig vm = editing(kPlain);
    struct Case {
        const char* entry;
        std::function<korb::Expected<void, Error>()> set;
        // Written as the journal prints it: texts in quotes, numbers in decimal, records as {a,b}
        // without a space.
        std::string args;  // the journal's arguments after the handle
    };
    // Some values sit at the edges. 4294967295 is the largest 32-bit number and would change if it
    // passed through a signed or narrower type; the empty host name has to arrive as "" and not as
    // NULL; the two bytes \xc3\xa9 are one UTF-8 character and have to arrive unaltered.
    const Case cases[] = {
        {"HvxVmCfg_SetName", [&] { return vm.set_name("renamed"); }, "\"renamed\""},
        {"HvxVmCfg_SetUuid", [&] { return vm.set_uuid(kPlain); }, "\""s + kPlain + "\""},
        {"HvxVmCfg_SetHostname", [&] { return vm.set_hostname(""); }, "\"\""},
        {"HvxVmCfg_SetDescription", [&] { return vm.set_description("d\xc3\xa9"); },
         "\"d\xc3\xa9\""},
        {"HvxVmCfg_SetOsTemplate", [&] { return vm.set_os_template("ubuntu"); }, "\"ubuntu\""},
        {"HvxVmCfg_SetVmType", [&] { return vm.set_vm_type(1); }, "1"},
        {"HvxVmCfg_SetRamSize", [&] { return vm.set_ram_size(4294967295u); }, "4294967295"},
        {"HvxVmCfg_SetCpuCount", [&] { return vm.set_cpu_count(7); }, "7"},
        {"HvxVmCfg_SetVideoRamSize", [&] { return vm.set_video_ram_size(64); }, "64"},
        {"HvxVmCfg_SetEfiEnabled", [&] { return vm.set_efi_enabled(true); }, "1"},
        {"HvxVmCfg_SetAutoStart", [&] { return vm.set_auto_start({4}); }, "4"},
        {"HvxVmCfg_SetAutoStop", [&] { return vm.set_auto_stop({1}); }, "1"},
        {"HvxVmCfg_SetNestedVirtualizationEnabled", [&] { return vm.set_nested_virt(false); }, "0"},
        {"HvxVmCfg_SetAllowSelectBootDevice", [&] { return vm.set_boot_device_selection(true); },
         "1"},
        {"HvxVmCfg_SetTemplateSign", [&] { return vm.set_template_sign(false); }, "0"},
        {"HvxVmCfg_SetOsVersion", [&] { return vm.set_os_version(2305); }, "2305"},
        {"HvxVmCfg_SetVNCMode", [&] { return vm.set_vnc_mode(1); }, "1"},
        {"HvxVmCfg_SetCpuHotplugEnabled", [&] { return vm.set_cpu_hotplug(true); }, "1"},
        {"HvxVmCfg_SetRamHotplugEnabled", [&] { return vm.set_mem_hotplug(false); }, "0"},
        {"HvxVmCfg_SetIopsLimit", [&] { return vm.set_iops_limit(900); }, "900"},
        {"HvxVmCfg_SetIoPriority", [&] { return vm.set_io_priority(7); }, "7"},
        {"HvxVmCfg_SetCpuLimitEx",
         [&] {
             return vm.set_cpu_limit({77, 3});
         },
         "{77,3}"},
        {"HvxVmCfg_SetMemGuaranteeSize",
         [&] {
             return vm.set_mem_guarantee({55, 1});
         },
         "{55,1}"},
        {"HvxVmCfg_SetIoLimit",
         [&] {
             return vm.set_io_limit({1000, 1});
         },
         "{1000,1}"},
    };
    char handle[32];
    // Has to give the same text as the journal's handle argument, hence the # flag for the 0x
    // prefix. A 64-bit value takes at most 2 + 16 characters and the terminator, 19 bytes of the
    // 32.
    std::snprintf(handle, sizeof handle, "%#lx", static_cast<unsigned long>(vm.handle.value()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        sim("journal clear");
        LogCapture log("trace");
        auto done = c.set();
        ASSERT_TRUE(done) << done.error().debug();
        // Comparing with a vector of one full line checks three things at once: that the entry
        // point was called exactly once, on this handle, and with these arguments. A second call
        // with the same values would fail here.
        EXPECT_EQ(sim().journal(c.entry), std::vector<std::string>{std::string(c.entry) + "(" +
                                                                   handle + ", " + c.args + ")"});
        EXPECT_TRUE(log.matching("HVX_SDK").empty());
    }
    // The journal shows only what was passed in. These reads show that the host also kept the
    // values, including the empty name and the largest number.
    EXPECT_EQ(vm.get_name(), std::string("renamed"));
    EXPECT_EQ(vm.get_hostname(), std::string(""));
    EXPECT_EQ(vm.get_ram_size(), 4294967295u);
    EXPECT_EQ(vm.get_efi_enabled(), 1u);
    EXPECT_EQ(vm.get_cpu_limit(), (CpuLimitRecord{77, 3}));
    EXPECT_EQ(vm.get_mem_guarantee(), (MemGuaranteeRecord{55, 1}));
    EXPECT_EQ(vm.get_io_limit(), (IoLimitRecord{1000, 1}));

    // A refused setter logs its entry point once and returns the code.
    sim("fail HvxVmCfg_SetCpuLimitEx 0x80000002 once");
    LogCapture log("warn");
    EXPECT_EQ(vm.set_cpu_limit({1, 2}).error(), Error::result(kCode));
    const auto lines = log.matching("HVX_SDK");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(failure_line("HvxVmCfg_SetCpuLimitEx"))) << lines[0];
}

TEST_F(VmConfigTest, TextWithANulByteIsRefusedBeforeAnySdkCall) {
    const VmConfig vm = editing(kPlain);
    // A NUL in the middle, alone, and at the end. The last one matters because a C string would
    // drop it unnoticed and the SDK would receive plain "trailing". The s suffix keeps the full
    // length of each text.
    const std::string texts[] = {"a\0b"s, "\0"s, "trailing\0"s};
    const std::pair<const char*, std::function<korb::Expected<void, Error>(std::string_view)>>
        setters[] = {
            {"HvxVmCfg_SetName", [&](auto t) { return vm.set_name(t); }},
            {"HvxVmCfg_SetUuid", [&](auto t) { return vm.set_uuid(t); }},
            {"HvxVmCfg_SetHostname", [&](auto t) { return vm.set_hostname(t); }},
            {"HvxVmCfg_SetDescription", [&](auto t) { return vm.set_description(t); }},
            {"HvxVmCfg_SetOsTemplate", [&](auto t) { return vm.set_os_template(t); }},
        };
    sim("journal clear");
    LogCapture log("trace");
    for (const auto& [entry, set] : setters) {
        for (const auto& text : texts) {
            // These setters answer with invalid_string, whereas the add_item() of StringsList
            // answers the same kind of text with invalid_parameter.
            EXPECT_EQ(set(text).error(), Error::invalid_string()) << entry;
        }
        EXPECT_TRUE(sim().journal(entry).empty()) << entry;
    }
    // Jobs taking texts start nothing either; the awaited future gives the refusal.
    const VmConfig golden = config(kGolden);
    sim("journal clear");
    // In this and the following calls exactly one text holds a NUL while the other texts are free
    // of it, so each refusal can be put down to that one parameter: name, UUID and path for the
    // clone, the path for registering, then name and path for the migration.
    EXPECT_EQ(await_job(golden.clone_with_uuid("x\0y"s, "{c1}", "/qz/vmprivate", 0)).error(),
              Error::invalid_string());
    EXPECT_EQ(await_job(golden.clone_with_uuid("x", "{c1}\0"s, "/qz/vmprivate", 0)).error(),
              Error::invalid_string());
    EXPECT_EQ(await_job(golden.clone_with_uuid("x", "{c1}", "/qz\0"s, 0)).error(),
              Error::invalid_string());
    EXPECT_EQ(await_job(golden.register_vm("/qz/vm\0private"s, 0)).error(),
              Error::invalid_string());
    EXPECT_EQ(await_job(golden.migrate_with_rename(server(), "\0"s, "", 0)).error(),
              Error::invalid_string());
    EXPECT_EQ(await_job(golden.migrate_with_rename(server(), "", "p\0"s, 0)).error(),
              Error::invalid_string());
    // A refusal arrives through the future just like the error of a job that did run. Only the
    // empty journal shows that no job was started.
    EXPECT_TRUE(sim().journal("HvxVm_CloneWithUuid").empty());
    EXPECT_TRUE(sim().journal("HvxVm_RegEx").empty());
    EXPECT_TRUE(sim().journal("HvxVm_MigrateWithRename").empty());
    EXPECT_TRUE(log.matching("HVX_SDK").empty());
}

TEST_F(VmConfigTest, InfoGivesTheRunState) {
    EXPECT_EQ(config(kPlain).get_info()->get_state(),
              enums::_VIRTUAL_MACHINE_STATE{HVX_VMS_STOPPED});
    EXPECT_EQ(config(kBare).get_info()->get_state(),
              enums::_VIRTUAL_MACHINE_STATE{HVX_VMS_RUNNING});

    // "once" is meant for the get_state() call below. Neither config() nor get_info() may read the
    // state through this entry point, or they would use up the rule first.
    sim("fail HvxVmInfo_GetState 0x80000002 once");
    LogCapture log("warn");
    const VmConfig plain = config(kPlain);
    {
        // Getting the info object and reading its state are separate SDK calls: the object is
        // there although the state can't be read.
        auto info = plain.get_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->get_state().error(), Error::result(kCode));
    }
    sim("fail HvxVmCfg_GetVmInfo 0x80000002 once");
    EXPECT_EQ(plain.get_info().error(), Error::result(kCode));
    // One line for each of the two failures, in the order in which they happened. The successful
    // get_info() between them adds none.
    const auto lines = log.matching("HVX_SDK");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(failure_line("HvxVmInfo_GetState"))) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(failure_line("HvxVmCfg_GetVmInfo"))) << lines[1];
}

// A name takes two steps: the numeric code is read from the configuration and then turned into
// text by the SDK. The failures below hit both: the error of HvxVmCfg_GetOsVersion is passed
// through unchanged, and a bad text from HvxApi_GuestToString gives invalid_string.
TEST_F(VmConfigTest, OsNamesAreTheCatalogueNamesOfTheCodes) {
    const VmConfig plain = config(kPlain);
    EXPECT_EQ(plain.get_os_type_name(), std::string("Linux"));
    EXPECT_EQ(plain.get_os_version_name(), std::string("ubuntu"));
    // A code the SDK cannot name.
    const VmConfig bare = config(kBare);
    EXPECT_EQ(bare.get_os_type_name().error(), Error::result(HVX_ERR_INVALID_ARG));
    sim("fail HvxVmCfg_GetOsVersion 0x80000100 once");
    EXPECT_EQ(plain.get_os_version_name().error(), Error::result(HVX_ERR_NOT_LOGGED_IN));
    sim("text HvxApi_GuestToString invalid-utf8 once");
    EXPECT_EQ(plain.get_os_type_name().error(), Error::invalid_string());
}

TEST_F(VmConfigTest, DefaultDevicesAreWrappedWithoutATypeTest) {
    auto host = await_job(server().get_config());
    ASSERT_TRUE(host) << host.error().debug();
    const VmConfig vm = editing(kBare);
    sim("journal clear");
    {
        // The adds run in a fixed order that the journal check further down relies on. Disk,
        // network adapter and CD-ROM come back as typed wrappers with a handle member; sound and
        // USB come back as plain handles, so get_type() is called on them directly.
        auto disk = vm.add_disk_device(*host);
        ASSERT_TRUE(disk) << disk.error().debug();
        EXPECT_EQ(disk->handle.get_type(), HVX_HANDLE_TYPE_VM_HARD_DISK);
        auto net = vm.add_network_device(*host);
        ASSERT_TRUE(net);
        EXPECT_EQ(net->handle.get_type(), HVX_HANDLE_TYPE_VM_NET_ADAPTER);
        auto cdrom = vm.add_cdrom_device(*host);
        ASSERT_TRUE(cdrom);
        EXPECT_EQ(cdrom->handle.get_type(), HVX_HANDLE_TYPE_VM_CDROM);
        auto sound = vm.add_sound_device(*host);
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->get_type(), HVX_HANDLE_TYPE_VM_SOUND);
        auto usb = vm.add_usb_device(*host);
        ASSERT_TRUE(usb);
        EXPECT_EQ(usb->get_type(), HVX_HANDLE_TYPE_VM_USB);
    }
    const auto calls = sim().journal("HvxVmCfg_AddDefaultDeviceEx");
    ASSERT_EQ(calls.size(), 5u);
    // The device type is the last argument before the output pointer. The numbers follow the order
    // of the adds above: 6 disk, 8 network adapter, 5 CD-ROM, 12 sound, 15 USB.
    const char* types[] = {", 6, &)", ", 8, &)", ", 5, &)", ", 12, &)", ", 15, &)"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(calls[i].ends_with(types[i])) << calls[i];
    }
    // The wrappers are gone by now but the device stays in the configuration. The count of one is
    // the disk added above.
    EXPECT_EQ(vm.get_devs_count<sdk::VmHardDisk>(), 1u);

    sim("fail HvxVmCfg_AddDefaultDeviceEx 0x80000002 once");
    LogCapture log("warn");
    EXPECT_EQ(vm.add_usb_device(*host).error(), Error::result(kCode));
    const auto lines = log.matching("HVX_SDK");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(failure_line("HvxVmCfg_AddDefaultDeviceEx"))) << lines[0];
}

TEST_F(VmConfigTest, JobsYieldTheirConfigurationAndPassTheirFixedArguments) {
    const VmConfig plain = config(kPlain);
    sim("journal clear");
    auto edit = await_job(plain.begin_edit());
    ASSERT_TRUE(edit) << edit.error().debug();
    // begin_edit() yields the same handle value as the configuration it was called on, so changes
    // made through edit belong to that configuration.
    EXPECT_EQ(edit->handle.value(), plain.handle.value());
    ASSERT_TRUE(edit->set_description("edited"));
    auto committed = await_job(edit->commit());
    ASSERT_TRUE(committed) << committed.error().debug();
    // Checks the change in two places: on the configuration that the commit returned, and on one
    // looked up again from the host.
    EXPECT_EQ(committed->get_description(), std::string("edited"));
    EXPECT_EQ(config(kPlain).get_description(), std::string("edited"));
    const auto commits = sim().journal("HvxVm_CommitEx");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].ends_with(", 0)")) << commits[0];

    // A job the SDK refuses still gives its future; the refusal shows when it is awaited.
    LogCapture log("trace");
    // The commit further up closed the edit, so this one finds none open. The call itself still
    // returns a future, and the error comes out of await_job().
    EXPECT_EQ(await_job(plain.commit()).error(), Error::result(HVX_ERR_NO_EDIT_OPEN));
    // The bare machine is already running, so it can't be started.
    EXPECT_EQ(await_job(config(kBare).start()).error(), Error::result(HVX_ERR_INVALID_VM_STATE));
    // The job ends successfully but carries a handle of another type. Job results are checked for
    // their type before they are wrapped, so this gives invalid_handle and not a VmConfig around
    // the wrong object.
    sim("job begin-edit result-wrong-type 0 once");
    EXPECT_EQ(await_job(plain.begin_edit()).error(), Error::invalid_handle());

    sim("journal clear");
    EXPECT_EQ(await_job(plain.migrate_with_rename(server(), "moved", "/elsewhere", 0x40)).error(),
              Error::result(HVX_ERR_INVALID_ARG));  // already on the server's host
    const auto migrations = sim().journal("HvxVm_MigrateWithRename");
    ASSERT_EQ(migrations.size(), 1u);
    // The flags 0x40 appear in decimal as 64. The closing 0 and 1 aren't parameters of
    // migrate_with_rename(); the wrapper adds them itself.
    EXPECT_TRUE(migrations[0].ends_with(", \"moved\", \"/elsewhere\", 64, 0, 1)")) << migrations[0];
    EXPECT_TRUE(log.matching("HVX_SDK").empty());
}

TEST_F(VmConfigTest, StartAndRegisterYieldNothing) {
    auto fresh = server().create_vm();
    ASSERT_TRUE(fresh) << fresh.error().debug();
    ASSERT_TRUE(fresh->set_name("fresh"));
    ASSERT_TRUE(fresh->set_uuid("{00000000-0000-4000-8000-0000000000f1}"));
    sim("journal clear");
    // Without a path the SDK gets NULL, which the journal prints differently from an empty text.
    // Success carries no configuration, so the registered machine is looked up by its UUID below;
    // that is why the UUID was set first.
    ASSERT_TRUE(await_job(fresh->register_vm(std::nullopt, 0)));
    const auto registrations = sim().journal("HvxVm_RegEx");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_TRUE(registrations[0].ends_with(", NULL, 0)")) << registrations[0];
    auto registered = config("{00000000-0000-4000-8000-0000000000f1}");
    EXPECT_EQ(registered.get_name(), std::string("fresh"));
    ASSERT_TRUE(await_job(registered.start()));
    // Looked up again after the start, so the state comes from the host and not from an object
    // fetched earlier.
    EXPECT_EQ(config("{00000000-0000-4000-8000-0000000000f1}").get_info()->get_state(),
              enums::_VIRTUAL_MACHINE_STATE{HVX_VMS_RUNNING});

    auto second = server().create_vm();
    ASSERT_TRUE(second->set_name("second"));
    sim("journal clear");
    ASSERT_TRUE(await_job(second->register_vm("/qz/vmprivate", 3)));
    // at(0) throws if the journal is empty, so a missing call fails the test instead of reading
    // past the end.
    EXPECT_TRUE(sim().journal("HvxVm_RegEx").at(0).ends_with(", \"/qz/vmprivate\", 3)"));
}

}  // namespace

namespace {

// A VE made from a template: the template is cloned under a new identity, the clone's edit gets
// the identity (unchanged), name, properties and devices, and the commit makes them the host's.
TEST_F(VmConfigTest, ACloneOfATemplateIsEditedAndCommitted) {
    const std::string id = "{00000000-0000-4000-8000-0000000000c1}";
    auto host = await_job(server().get_config());
    ASSERT_TRUE(host) << host.error().debug();
    const VmConfig golden = config(kGolden);
    auto clone = await_job(golden.clone_with_uuid("from-golden", id, "/qz/vmprivate", 0));
    ASSERT_TRUE(clone) << clone.error().debug();
    EXPECT_EQ(clone->get_uuid(), id);
    // The template flag isn't carried over: the source is a template, its clone reports 0.
    EXPECT_EQ(clone->is_template(), 0u);

    auto edit = await_job(clone->begin_edit());
    ASSERT_TRUE(edit) << edit.error().debug();
    // Writes back the UUID that the clone already has; setting the same identity again has to be
    // accepted and leave it unchanged.
    ASSERT_TRUE(edit->set_uuid(id));
    ASSERT_TRUE(edit->set_name("from-golden"));
    ASSERT_TRUE(edit->set_vm_type(HVX_VM_TYPE_VM));
    ASSERT_TRUE(edit->set_cpu_count(4));
    ASSERT_TRUE(edit->set_ram_size(8192));
    ASSERT_TRUE(edit->set_description("made from a template"));
    ASSERT_TRUE(edit->set_template_sign(false));
    ASSERT_TRUE(edit->set_vnc_mode(HVX_VNC_MODE_AUTO));
    ASSERT_TRUE(edit->set_cpu_limit({50, HVX_CPU_LIMIT_PERCENT}));
    {
        // The device wrappers end with this block, before the commit; what was set through them
        // has to remain in the edit.
        auto disk = edit->add_disk_device(*host);
        ASSERT_TRUE(disk) << disk.error().debug();
        ASSERT_TRUE(disk->set_size(20480));
        ASSERT_TRUE(disk->set_image_path("/qz/vmprivate/from-golden/data.hdd"));
        auto net = edit->add_network_device(*host);
        ASSERT_TRUE(net);
        ASSERT_TRUE(net->set_ip_addresses({"192.0.2.77/24"}));
    }
    auto committed = await_job(edit->commit());
    ASSERT_TRUE(committed) << committed.error().debug();

    // A new lookup by UUID, so the checks below read what the commit stored on the host and not
    // what the edit object holds.
    const VmConfig fresh = config(id);
    EXPECT_EQ(fresh.get_name(), std::string("from-golden"));
    EXPECT_EQ(fresh.get_cpu_count(), 4u);
    EXPECT_EQ(fresh.get_ram_size(), 8192u);
    // The limit was set with HVX_CPU_LIMIT_PERCENT and is compared with a literal 3, which pins
    // the value of the constant as well.
    EXPECT_EQ(fresh.get_cpu_limit(), (CpuLimitRecord{50, 3}));
    // Two of each: one copied from the template and one added in the edit.
    EXPECT_EQ(fresh.get_devs_count<sdk::VmHardDisk>(), 2u);
    EXPECT_EQ(fresh.get_devs_count<sdk::VmNetAdapter>(), 2u);
    // Indexes start at 0, so 1 is the added disk. The result has two layers, an error or an
    // optional device, and both have to be checked before the device is read.
    auto data = fresh.get_dev_by_index<sdk::VmHardDisk>(1);
    ASSERT_TRUE(data && data->has_value());
    EXPECT_EQ((*data)->get_size(), 20480u);
    // The clone's adapter does not share the template's address; the template is unchanged.
    auto cloned_net = fresh.get_dev_at_position<sdk::VmNetAdapter>(0);
    ASSERT_TRUE(cloned_net);
    EXPECT_NE(cloned_net->get_mac(), std::string("001C42000A30"));
    EXPECT_EQ(config(kGolden).get_name(), std::string("golden"));
    EXPECT_EQ(config(kGolden).is_template(), 1u);
    EXPECT_EQ(config(kGolden).get_devs_count<sdk::VmHardDisk>(), 1u);
}

}  // namespace

namespace {

// The host completes jobs on four threads and reports their events before their callbacks:
// many jobs started at once and awaited one after the other all yield their configurations,
// whether they finished before or after their wait was parked.
TEST_F(VmConfigTest, JobsFinishingOnSeveralCallbackThreadsAreAllAwaited) {
    // With this rule events come before callbacks for every kind of job, so a job's result can be
    // there before anyone waits for it.
    sim("job * events-first");
    const VmConfig plain = config(kPlain);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<JobFuture<VmConfig>> edits;
        // All sixteen jobs are started before the first is awaited, so some can finish while an
        // earlier one is still being waited for.
        for (int i = 0; i < 16; ++i) {
            edits.push_back(plain.begin_edit());
        }
        for (auto& edit : edits) {
            // await_job() takes over the future, so the element left in the vector must not be
            // used again.
            auto opened = await_job(std::move(edit));
            ASSERT_TRUE(opened) << opened.error().debug();
            EXPECT_EQ(opened->handle.value(), plain.handle.value());
        }
        // Set after all the edits are open and before any commit starts. The value, 1 to 4,
        // differs from that of the round before, so the check at the end of the round can't pass
        // on an old value.
        ASSERT_TRUE(plain.set_cpu_count(static_cast<std::uint32_t>(round + 1)));
        std::vector<JobFuture<VmConfig>> commits;
        for (int i = 0; i < 16; ++i) {
            commits.push_back(plain.commit());
        }
        // The first commit to run closes the edit; the others find none open.
        int committed = 0;
        // With several threads it isn't known which commit runs first, so the successes are
        // counted instead of expecting a certain one to win. Sixteen begin_edit() calls still need
        // just one commit: the edits don't nest.
        for (auto& commit : commits) {
            auto done = await_job(std::move(commit));
            if (done) {
                ++committed;
            } else {
                EXPECT_EQ(done.error(), Error::result(HVX_ERR_NO_EDIT_OPEN));
            }
        }
        EXPECT_EQ(committed, 1);
        EXPECT_EQ(config(kPlain).get_cpu_count(), static_cast<std::uint32_t>(round + 1));
    }
    // After 4 * (16 + 16) = 128 jobs no waker may be left behind, neither from jobs that finished
    // early nor from those that were refused.
    EXPECT_EQ(sdk::API->job_wakers().size(), 0u);
}

}  // namespace
