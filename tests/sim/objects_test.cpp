// Units: sim/registry.hpp and objects.hpp through the handle, debug, list and API entry points
// of sim/entry_points/, and their fault injection.
// The simulated SDK's object side through its C interface: handle references, string getters
// and their injected misbehaviour, entry-point faults, the journal and the static texts.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "tests/sim/sim_support.hpp"

namespace sim_test {
namespace {

// Drives the simulated SDK's objects through its C calls, checking both plain behaviour and
// behaviour under injected faults. Faults are set by text commands passed to sim(), which change
// what later calls return, so tests that try several rules send "clear" between them. The tests
// lean on the fixture's server handle, event collector and helpers such as vm_config(), run() and
// params(). A test that shuts the library down unregisters the collector first and sets server to
// null, because handle values do not outlive HvxApi_Deinit. Handles received from calls are
// references that the test has to release.
class SimObjects : public SimTest {};

TEST_F(SimObjects, EveryHandleIsOneReferenceAndFreeOfUnknownFails) {
    // Later totals are compared with this starting count, because the fixture may already hold
    // handles of its own.
    const uint32_t base = handles();
    HvxHandle list = nullptr;
    ASSERT_EQ(HvxApi_CreateStringsList(&list), HVX_OK);
    EXPECT_EQ(handles(HVX_HANDLE_TYPE_STRINGS_LIST), 1u);
    // AddRef returns no new value, yet the count goes from 1 to 2: handles() counts references,
    // not objects. That is why the same value is freed twice below.
    EXPECT_EQ(HvxHandle_AddRef(list), HVX_OK);
    EXPECT_EQ(handles(HVX_HANDLE_TYPE_STRINGS_LIST), 2u);
    EXPECT_EQ(handles(), base + 2);
    EXPECT_EQ(HvxHandle_Free(list), HVX_OK);
    EXPECT_EQ(HvxHandle_Free(list), HVX_OK);
    EXPECT_EQ(handles(HVX_HANDLE_TYPE_STRINGS_LIST), 0u);

    // A released handle, null and a value never handed out: refused, nothing crashes.
    for (HvxHandle bad : {list, HvxHandle{}, reinterpret_cast<HvxHandle>(uintptr_t{0x1234})}) {
        // 0x1234 is not the address of any object, so each call has to look the value up before it
        // reads through it.
        EXPECT_EQ(HvxHandle_Free(bad), HVX_ERR_INVALID_HANDLE);
        EXPECT_EQ(HvxHandle_AddRef(bad), HVX_ERR_INVALID_HANDLE);
        uint32_t type = 0;
        EXPECT_EQ(HvxHandle_GetType(bad, &type), HVX_ERR_INVALID_HANDLE);
    }
    EXPECT_EQ(handles(), base);

    // Each copy handed out is a new reference to the same object (same value).
    HvxHandle a = vm_config(kRunningVm);
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxVm_BeginEdit(a), nullptr, &result), HVX_OK);
    auto p = params(result);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], a);
    EXPECT_EQ(handles(HVX_HANDLE_TYPE_VM_CONFIG), 2u);
    // Both variables hold the same value, but each stands for one reference. Freeing just one of
    // them would leave the count at 1.
    free_all({a, p[0]});
    EXPECT_EQ(handles(HVX_HANDLE_TYPE_VM_CONFIG), 0u);
}

TEST_F(SimObjects, WrongObjectTypeIsRefused) {
    HvxHandle list = nullptr;
    ASSERT_EQ(HvxApi_CreateStringsList(&list), HVX_OK);
    uint32_t v = 0;
    // The handle is live, so the error must be about its type; HVX_ERR_INVALID_HANDLE is kept for
    // values the library does not know.
    EXPECT_EQ(HvxVmCfg_GetRamSize(list, &v), HVX_ERR_WRONG_TYPE);
    EXPECT_EQ(HvxJob_GetStatus(list, &v), HVX_ERR_WRONG_TYPE);
    HvxHandle_Free(list);
}

TEST_F(SimObjects, DeinitDropsLiveHandlesAndLaterCallsFail) {
    HvxHandle list = nullptr;
    ASSERT_EQ(HvxApi_CreateStringsList(&list), HVX_OK);
    HvxSrv_UnregEventHandler(server, &Collector::callback, &collector);
    ASSERT_GE(handles(), 2u);  // the server and the list are still held
    ASSERT_EQ(HvxApi_Deinit(), HVX_OK);
    uint32_t n = 0;
    EXPECT_EQ(HvxHandle_Free(list), HVX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(HvxDbg_GetHandlesNum(&n, 0), HVX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(HvxApi_Deinit(), HVX_ERR_NOT_INITIALIZED);
    // A second start in the same process begins with an empty handle table. The old list value is
    // then an unknown handle, not a revived one, and the error changes from "not initialized" to
    // "invalid handle".
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_LEGACY), HVX_OK);
    EXPECT_EQ(handles(), 0u);
    EXPECT_EQ(HvxHandle_Free(list), HVX_ERR_INVALID_HANDLE);
    // The server handle was dropped by Deinit, so its value must not be used again.
    server = nullptr;
}

TEST_F(SimObjects, StringGetterSizesAndInjectedTexts) {
    HvxHandle vm = vm_config(kRunningVm);
    const std::string name = "web-01";
    struct Case {
        const char* mode;
        uint32_t size_query;  // size answered with a null buffer
        HvxResult fetch_rc;   // the fetch into a buffer of that size
        std::string fetched;  // bytes before the first NUL (buffer pre-filled with '#')
    };
    // Sizes include the terminating NUL where there is one: "web-01" has 6 characters, so "normal"
    // answers 7 and "no-nul" answers 6. "long256" answers 256 + 1, and "invalid-utf8" has 13 bytes
    // plus the NUL. "growing" answers 7 and then needs more at the fetch, so the fetch fails;
    // "shrinking" answers 7 and then delivers the shorter "web". "fill" uses all 7 bytes and
    // leaves no room for a NUL.
    const Case cases[] = {
        {"normal", 7, HVX_OK, name},
        {"empty", 1, HVX_OK, ""},
        {"size0", 0, HVX_OK, ""},
        {"no-nul", 6, HVX_OK, name},
        {"growing", 7, HVX_ERR_BUFFER_TOO_SMALL, ""},
        {"shrinking", 7, HVX_OK, "web"},
        {"long256", 257, HVX_OK, std::string(256, 'x')},
        {"invalid-utf8", 14, HVX_OK, "bad \xc3\x28 text \xff"},
        {"fill", 7, HVX_OK, "xxxxxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Removes the rule of the previous case, so that one mode at a time is in force.
        sim("clear");
        sim(std::string("text HvxVmCfg_GetName ") + c.mode);
        uint32_t size = 12345;
        ASSERT_EQ(HvxVmCfg_GetName(vm, nullptr, &size), HVX_OK);
        EXPECT_EQ(size, c.size_query);
        // For "size0" the buffer is the spare byte alone, and the fetch below passes a null
        // pointer with length 0.
        std::string buf(c.size_query + 1, '#');  // one spare byte shows an overrun
        uint32_t len = c.size_query;
        EXPECT_EQ(HvxVmCfg_GetName(vm, c.size_query ? buf.data() : nullptr, &len), c.fetch_rc);
        EXPECT_EQ(buf.back(), '#') << "wrote past the size it was given";
        // Compares by length, not as a C string, because "no-nul" and "fill" deliver no
        // terminator. With a size of 0 no buffer was passed, so there is nothing to compare.
        if (c.fetch_rc == HVX_OK && c.size_query > 0) {
            EXPECT_EQ(buf.substr(0, c.fetched.size()), c.fetched);
        }
    }
    sim("clear");
    char small[3];
    uint32_t size = sizeof small;
    // With 3 bytes offered and 7 needed, the call fails but rewrites size to 7, so a caller can
    // allocate that much and try again.
    EXPECT_EQ(HvxVmCfg_GetName(vm, small, &size), HVX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 7u);
    HvxHandle_Free(vm);
}

TEST_F(SimObjects, EntryPointFaultCounts) {
    struct Case {
        const char* rule;
        std::vector<bool> fails;  // outcome of successive calls
    };
    // "nth 3" fails the third call alone, "from 2" fails the second and all after it, and "times
    // 2" fails the first two. Calls are counted from the moment the rule is set: six calls were
    // made in the cases before "nth 3", and it still fires on its own third call.
    const Case cases[] = {
        {"always", {true, true, true}},         {"once", {true, false, false}},
        {"nth 3", {false, false, true, false}}, {"from 2", {false, true, true}},
        {"times 2", {true, true, false}},
    };
    HvxHandle list = nullptr;
    ASSERT_EQ(HvxApi_CreateStringsList(&list), HVX_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim("clear");
        // 0x80000003 is the value of HVX_ERR_INVALID_HANDLE. The list stays live throughout, so
        // that result can come from the rule alone.
        sim(std::string("fail HvxHandle_GetType 0x80000003 ") + c.rule);
        for (size_t i = 0; i < c.fails.size(); ++i) {
            uint32_t type = 0;
            HvxResult rc = HvxHandle_GetType(list, &type);
            EXPECT_EQ(rc, c.fails[i] ? HVX_ERR_INVALID_HANDLE : HVX_OK) << "call " << i + 1;
        }
    }
    // A random rule hits about one call in N, the same calls for the same seed.
    std::vector<bool> first;
    for (int round = 0; round < 2; ++round) {
        sim("clear");
        sim("fail HvxHandle_GetType 0x80000003 random 4 7");
        std::vector<bool> hits;
        for (int i = 0; i < 400; ++i) {
            uint32_t type = 0;
            hits.push_back(HvxHandle_GetType(list, &type) != HVX_OK);
        }
        const auto n = std::count(hits.begin(), hits.end(), true);
        // One call in 4 gives about 100 hits in 400 calls. The bounds are wide, so they check the
        // rate and not an exact number.
        EXPECT_GT(n, 50);
        EXPECT_LT(n, 150);
        if (round == 0) {
            first = hits;
        } else {
            // Setting the rule again with the same seed must restart the sequence, so call i fails
            // in both rounds or in neither.
            EXPECT_EQ(hits, first);
        }
    }
    sim("clear");
    // A code given in signed decimal is the same code.
    sim("fail HvxStrList_GetItemsCount -2147483645 once");
    uint32_t n = 0;
    // -2147483645 + 4294967296 = 2147483651, which is 0x80000003.
    EXPECT_EQ(HvxStrList_GetItemsCount(list, &n), static_cast<HvxResult>(0x80000003u));
    EXPECT_EQ(HvxStrList_GetItemsCount(list, &n), HVX_OK);
    HvxHandle_Free(list);
}

TEST_F(SimObjects, IndexedFaultHitsOnlyThatIndex) {
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxSrv_GetVmListEx(server, HVX_VM_LIST_FLAGS), nullptr, &result), HVX_OK);
    // The rule looks at the index argument and not at how many calls were made, so indexes 0 and 2
    // still succeed. The result code need not be one of the SDK's own: 5 comes back unchanged.
    sim("fail HvxResult_GetParamByIndex 5 index 1");
    HvxHandle p = nullptr;
    EXPECT_EQ(HvxResult_GetParamByIndex(result, 0, &p), HVX_OK);
    HvxHandle_Free(p);
    // No free follows here. The failed call hands out no reference, and p may still hold the value
    // released just above.
    EXPECT_EQ(HvxResult_GetParamByIndex(result, 1, &p), 5);
    EXPECT_EQ(HvxResult_GetParamByIndex(result, 2, &p), HVX_OK);
    HvxHandle_Free(p);
    EXPECT_EQ(HvxResult_GetParamByIndex(result, 99, &p), HVX_ERR_INVALID_ARG);
    HvxHandle_Free(result);
}

TEST_F(SimObjects, InitFaultsAndVersions) {
    HvxSrv_UnregEventHandler(server, &Collector::callback, &collector);
    HvxHandle_Free(server);
    server = nullptr;
    ASSERT_EQ(HvxApi_Deinit(), HVX_OK);
    // The rule is set while the library is shut down and must still apply to the next HvxApi_Init.
    sim("fail HvxApi_Init 0x80000422 once");
    EXPECT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_ERR_UNSUPPORTED_VERSION);
    EXPECT_EQ(HvxApi_Init(HVX_API_VERSION_LEGACY), HVX_OK);
    ASSERT_EQ(HvxApi_Deinit(), HVX_OK);
    // The "once" rule was used up by the first Init, so this refusal comes from the version number
    // itself.
    EXPECT_EQ(HvxApi_Init(0x12345), HVX_ERR_UNSUPPORTED_VERSION);
    EXPECT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
}

TEST_F(SimObjects, JournalRecordsExactArguments) {
    sim("journal clear");
    HvxHandle vm = vm_config(kStoppedVm);
    // Drops the calls that vm_config() made, leaving the journal to the three calls under test.
    sim("journal clear");
    HvxHandle job = HvxVm_StopEx(vm, HVX_STOP_MODE_GRACEFUL, HVX_STOP_FLAG_GRACEFUL);
    EXPECT_EQ(run(job), HVX_ERR_INVALID_VM_STATE);  // the VM is not running
    // The results of this setter and the next are ignored: the journal must show the calls
    // whatever they return, just as it shows the stop request whose job failed.
    HvxVmCfg_SetDescription(vm, "a \"quoted\" text");
    HvxCpuLimit limit{50, HVX_CPU_LIMIT_PERCENT};
    HvxVmCfg_SetCpuLimitEx(vm, &limit);
    std::string journal = sim().raw("journal");
    char handle[32];
    std::snprintf(handle, sizeof handle, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(vm));
    const std::string h = handle;
    // Handles appear in hexadecimal, while modes and flags appear as decimal numbers and not by
    // their constants' names.
    EXPECT_NE(journal.find("HvxVm_StopEx(" + h + ", 1, 4096)\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("HvxVmCfg_SetDescription(" + h + ", \"a \\\"quoted\\\" text\")\n"),
              std::string::npos)
        << journal;
    // A struct passed by pointer is written out by its contents, here the limit 50 and the unit 3,
    // and not as an address.
    EXPECT_NE(journal.find("HvxVmCfg_SetCpuLimitEx(" + h + ", {50,3})\n"), std::string::npos)
        << journal;
    HvxHandle_Free(vm);
}

TEST_F(SimObjects, StaticTextsAndTheirFaults) {
    const char* text = nullptr;
    ASSERT_EQ(HvxDbg_HvxResultToString(HVX_ERR_ALREADY_CONNECTED, &text), HVX_OK);
    EXPECT_STREQ(text, "HVX_ERR_ALREADY_CONNECTED");
    EXPECT_NE(HvxDbg_HvxResultToString(5, &text), HVX_OK);  // no text for an unknown code
    ASSERT_EQ(HvxDbg_HandleTypeToString(HVX_HANDLE_TYPE_VN_CONFIG, &text), HVX_OK);
    EXPECT_STREQ(text, "HVX_HANDLE_VN_CONFIG");
    ASSERT_EQ(HvxDbg_EventTypeToString(HVX_EVENT_CONNECTION_LOST, &text), HVX_OK);
    EXPECT_STREQ(text, "HVX_EVENT_CONNECTION_LOST");
    // Keeps the pointer, not a copy of the text, because the repeated call must return the same
    // address.
    const char* first = text;
    ASSERT_EQ(HvxDbg_EventTypeToString(HVX_EVENT_CONNECTION_LOST, &text), HVX_OK);
    EXPECT_EQ(text, first) << "the text must be static";
    sim("text HvxDbg_EventTypeToString invalid-utf8 once");
    ASSERT_EQ(HvxDbg_EventTypeToString(HVX_EVENT_VM_ADDED, &text), HVX_OK);
    // The byte 0xFF never occurs in valid UTF-8, so finding it shows that the injected text was
    // delivered.
    EXPECT_NE(std::strchr(text, '\xff'), nullptr);
    sim("fail HvxDbg_HvxResultToString 0x80000001 once");
    EXPECT_EQ(HvxDbg_HvxResultToString(0, &text), HVX_ERR_UNEXPECTED);
}

TEST_F(SimObjects, GuestCatalogueAndOpTypeWidths) {
    HvxHandle matrix = nullptr, types = nullptr;
    ASSERT_EQ(HvxSrv_GetSupportedOses(server, &matrix), HVX_OK);
    ASSERT_EQ(HvxOsesMatrix_GetSupportedOsesTypes(matrix, &types), HVX_OK);
    uint32_t n = 0;
    ASSERT_EQ(HvxOpTypeList_GetItemsCount(types, &n), HVX_OK);
    ASSERT_EQ(n, 3u);
    // Items are written at the list's width: one byte of types, two of versions.
    uint8_t type_bytes[2] = {0xAA, 0xAA};
    ASSERT_EQ(HvxOpTypeList_GetItem(types, 0, type_bytes), HVX_OK);
    // The second element keeps its 0xAA filling, which shows that the call wrote one byte and no
    // more. The version check below does the same with two bytes.
    EXPECT_EQ(type_bytes[0], 9);
    EXPECT_EQ(type_bytes[1], 0xAA);
    HvxHandle versions = nullptr;
    ASSERT_EQ(HvxOsesMatrix_GetSupportedOsesVersions(matrix, 9, &versions), HVX_OK);
    uint16_t ver[2] = {0xAAAA, 0xAAAA};
    ASSERT_EQ(HvxOpTypeList_GetItem(versions, 2, ver), HVX_OK);
    EXPECT_EQ(ver[0], 0x0903);
    EXPECT_EQ(ver[1], 0xAAAA);
    uint32_t support = 99;
    ASSERT_EQ(HvxOsesMatrix_GetSupportType(matrix, 9, 0x0903, &support), HVX_OK);
    EXPECT_EQ(support, HVX_OS_EXPERIMENTAL);
    char name[HVX_GUEST_NAME_MAX] = {};
    uint32_t size = sizeof name;
    // One call names both widths: the version 0x0903 gives "centos", and the bare type 9 gives
    // "Linux". size is set again before each call because the previous one may have changed it.
    ASSERT_EQ(HvxApi_GuestToString(0x0903, name, &size), HVX_OK);
    EXPECT_STREQ(name, "centos");
    size = sizeof name;
    ASSERT_EQ(HvxApi_GuestToString(9, name, &size), HVX_OK);
    EXPECT_STREQ(name, "Linux");
    size = sizeof name;
    EXPECT_NE(HvxApi_GuestToString(0xBEEF, name, &size), HVX_OK);
    free_all({versions, types, matrix});
}

TEST_F(SimObjects, DeviceHandlesFollowTheirCopy) {
    HvxHandle vm = vm_config(kStoppedVm);
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxSrv_GetSrvConfig(server), nullptr, &result), HVX_OK);
    HvxHandle srv_cfg = params(result).at(0);
    HvxHandle disk = nullptr;
    // A registered VM's copy changes only inside an edit.
    EXPECT_EQ(HvxVmCfg_AddDefaultDeviceEx(vm, srv_cfg, HVX_DEV_TYPE_HARD_DISK, &disk),
              HVX_ERR_NO_EDIT_OPEN);
    ASSERT_EQ(run(HvxVm_BeginEdit(vm), nullptr, &result), HVX_OK);
    // This is a second reference to the copy that vm already names, so the calls below can go on
    // using vm, and both must be released.
    HvxHandle edit = params(result).at(0);
    ASSERT_EQ(HvxVmCfg_AddDefaultDeviceEx(vm, srv_cfg, HVX_DEV_TYPE_HARD_DISK, &disk), HVX_OK);
    uint32_t type = 0, count = 0, index = 99;
    ASSERT_EQ(HvxHandle_GetType(disk, &type), HVX_OK);
    EXPECT_EQ(type, HVX_HANDLE_TYPE_VM_HARD_DISK);
    ASSERT_EQ(HvxVmCfg_GetDevsCountByType(vm, HVX_DEV_TYPE_HARD_DISK, &count), HVX_OK);
    // The configuration already had one hard disk. The new one makes two and, as indexes start at
    // 0, gets index 1.
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(HvxVmDev_GetIndex(disk, &index), HVX_OK);
    EXPECT_EQ(index, 1u);
    // The copy stays alive through its device; the client's last release of the copy abandons
    // the edit, so the device no longer changes; removal makes the device unknown.
    EXPECT_EQ(HvxVmDevHd_SetDiskSize(disk, 1024), HVX_OK);
    free_all({vm, edit});
    uint32_t size = 0;
    EXPECT_EQ(HvxVmDevHd_GetDiskSize(disk, &size), HVX_OK);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(HvxVmDevHd_SetDiskSize(disk, 2048), HVX_ERR_NO_EDIT_OPEN);
    EXPECT_EQ(HvxVmDev_Remove(disk), HVX_ERR_NO_EDIT_OPEN);
    HvxHandle net = nullptr;
    // A fresh copy is needed, since the edit on the first one was abandoned when its last client
    // reference went.
    HvxHandle vm2 = vm_config(kStoppedVm);
    HvxHandle first = nullptr;
    ASSERT_EQ(HvxVmCfg_GetDevByType(vm2, HVX_DEV_TYPE_HARD_DISK, 0, &first), HVX_OK);
    ASSERT_EQ(run(HvxVm_BeginEdit(vm2), nullptr, &result), HVX_OK);
    // Releases only the reference that came with the edit. vm2 still holds the copy, so the edit
    // stays open for the removal.
    HvxHandle_Free(params(result).at(0));
    EXPECT_EQ(HvxVmDev_Remove(first), HVX_OK);
    // The handle is still a live reference although its device is gone, hence "device not found"
    // and not "invalid handle". It still has to be freed.
    EXPECT_EQ(HvxVmDev_Remove(first), HVX_ERR_DEVICE_NOT_FOUND);
    HvxHandle_Free(first);
    ASSERT_EQ(HvxVmCfg_GetDevByType(vm2, HVX_DEV_TYPE_NET_ADAPTER, 0, &net), HVX_OK);
    uint32_t size_mib = 0;
    EXPECT_EQ(HvxVmDevHd_GetDiskSize(net, &size_mib), HVX_ERR_WRONG_TYPE);
    HvxHandle list = nullptr;
    ASSERT_EQ(HvxApi_CreateStringsList(&list), HVX_OK);
    ASSERT_EQ(HvxStrList_AddItem(list, "8.8.8.8"), HVX_OK);
    ASSERT_EQ(HvxVmDevNet_SetDnsServers(net, list), HVX_OK);
    // The list is released before the servers are read back, so the answer must come from what the
    // adapter kept.
    HvxHandle_Free(list);
    ASSERT_EQ(HvxVmDevNet_GetDnsServers(net, &list), HVX_OK);
    uint32_t items = 0;
    ASSERT_EQ(HvxStrList_GetItemsCount(list, &items), HVX_OK);
    EXPECT_EQ(items, 1u);
    char item[16];
    uint32_t item_size = sizeof item;
    ASSERT_EQ(HvxStrList_GetItem(list, 0, item, &item_size), HVX_OK);
    EXPECT_STREQ(item, "8.8.8.8");
    EXPECT_EQ(HvxVmCfg_GetDevByType(vm2, HVX_DEV_TYPE_NET_ADAPTER, 1, &net),
              HVX_ERR_DEVICE_NOT_FOUND);
    free_all({list, net, vm2, disk, srv_cfg});
}

}  // namespace
}  // namespace sim_test
