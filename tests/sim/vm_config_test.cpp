// Units: sim/entry_points/vm_config.cpp and vm_devices.cpp.
// The simulated SDK's VM configuration copies through its C interface: changes only inside an
// edit, identities of clones, fresh MAC addresses, abandoned edits, VNC ports by VNC mode, and
// the faults that reach by-index entry points or succeed without writing.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/sim/sim_support.hpp"

namespace sim_test {
namespace {

// Shows a VM from both sides: begin_edit works on the test's own copy, while ram_of fetches a new
// copy and so reports what the host has.
class SimVmEdit : public SimTest {
  protected:
    // Opens an edit on `vm` and returns the copy it yields (the same object, one more handle).
    HvxHandle begin_edit(HvxHandle vm) {
        HvxHandle result = nullptr;
        EXPECT_EQ(run(HvxVm_BeginEdit(vm), nullptr, &result), HVX_OK);
        // The returned handle is the caller's to free. It also counts as a handle of the edit, so
        // it can keep the edit open after `vm` has been released.
        auto p = params(result);
        return p.empty() ? nullptr : p[0];
    }

    uint32_t ram_of(const std::string& uuid) {
        HvxHandle vm = vm_config(uuid);
        uint32_t ram = 0;
        EXPECT_EQ(HvxVmCfg_GetRamSize(vm, &ram), HVX_OK);
        HvxHandle_Free(vm);
        return ram;
    }
};

TEST_F(SimVmEdit, ARegisteredCopyChangesOnlyInsideAnEdit) {
    HvxHandle vm = vm_config(kStoppedVm);
    HvxHandle net = nullptr;
    // The adapter belongs to `vm`, so it follows the same edit: its setters are refused below
    // until the edit on the configuration is open.
    ASSERT_EQ(HvxVmCfg_GetDevByType(vm, HVX_DEV_TYPE_NET_ADAPTER, 0, &net), HVX_OK);
    HvxCpuLimit limit{10, HVX_CPU_LIMIT_PERCENT};
    EXPECT_EQ(HvxVmCfg_SetRamSize(vm, 4096), HVX_ERR_NO_EDIT_OPEN);
    EXPECT_EQ(HvxVmCfg_SetName(vm, "other"), HVX_ERR_NO_EDIT_OPEN);
    EXPECT_EQ(HvxVmCfg_SetCpuLimitEx(vm, &limit), HVX_ERR_NO_EDIT_OPEN);
    EXPECT_EQ(HvxVmCfg_SetOsVersion(vm, 0x0902), HVX_ERR_NO_EDIT_OPEN);
    EXPECT_EQ(HvxVmDevNet_SetMacAddress(net, "001C42000001"), HVX_ERR_NO_EDIT_OPEN);
    EXPECT_EQ(HvxVmDev_SetIndex(net, 5), HVX_ERR_NO_EDIT_OPEN);
    EXPECT_EQ(HvxVmDev_Remove(net), HVX_ERR_NO_EDIT_OPEN);

    // `edit` and `vm` are handles of one object, which is why the changes below can go through
    // `vm` and through `net`, fetched before the edit began.
    HvxHandle edit = begin_edit(vm);
    EXPECT_EQ(HvxVmCfg_SetRamSize(vm, 4096), HVX_OK);
    EXPECT_EQ(HvxVmDev_SetIndex(net, 5), HVX_OK);
    // At this point the edited copy holds 4096 while a newly fetched one still says 2048; only the
    // commit brings the two together.
    EXPECT_EQ(ram_of(kStoppedVm), 2048u) << "the host changed before the commit";
    EXPECT_EQ(run(HvxVm_CommitEx(vm, 0)), HVX_OK);
    EXPECT_EQ(ram_of(kStoppedVm), 4096u);
    // The commit closed the edit.
    EXPECT_EQ(HvxVmCfg_SetRamSize(vm, 1024), HVX_ERR_NO_EDIT_OPEN);

    // A new configuration changes freely until it is registered.
    HvxHandle fresh = nullptr;
    ASSERT_EQ(HvxSrv_CreateVm(server, &fresh), HVX_OK);
    EXPECT_EQ(HvxVmCfg_SetName(fresh, "fresh"), HVX_OK);
    ASSERT_EQ(run(HvxVm_RegEx(fresh, "/qz/vmprivate", 0)), HVX_OK);
    // Registration ends the free phase: the same setter that worked two steps earlier now needs an
    // edit.
    EXPECT_EQ(HvxVmCfg_SetName(fresh, "again"), HVX_ERR_NO_EDIT_OPEN);
    free_all({fresh, net, edit, vm});
}

// The device handle does not keep the edit open, only handles of the configuration do. Hence the
// three sizes: 100 with two such handles, 200 with one, and 300 refused with none.
TEST_F(SimVmEdit, ReleasingTheLastHandleOfAnOpenEditAbandonsIt) {
    HvxHandle vm = vm_config(kStoppedVm);
    HvxHandle edit = begin_edit(vm);
    HvxHandle disk = nullptr;
    ASSERT_EQ(HvxVmCfg_GetDevByType(vm, HVX_DEV_TYPE_HARD_DISK, 0, &disk), HVX_OK);
    EXPECT_EQ(HvxVmDevHd_SetDiskSize(disk, 100), HVX_OK);
    HvxHandle_Free(vm);
    EXPECT_EQ(HvxVmDevHd_SetDiskSize(disk, 200), HVX_OK) << "one handle of the edit is left";
    HvxHandle_Free(edit);
    EXPECT_EQ(HvxVmDevHd_SetDiskSize(disk, 300), HVX_ERR_NO_EDIT_OPEN);
    uint32_t size = 0;
    EXPECT_EQ(HvxVmDevHd_GetDiskSize(disk, &size), HVX_OK);
    // Abandoning the edit stops further changes but does not roll back this copy: it keeps 200,
    // the last size that was accepted.
    EXPECT_EQ(size, 200u);
    HvxHandle_Free(disk);
}

TEST_F(SimVmEdit, ACloneTakesItsIdentityInItsEditAndGetsFreshMacs) {
    HvxHandle tmpl = vm_config(kTemplateVm);
    const std::string id = "{00000000-0000-4000-8000-00000000c10e}";
    HvxHandle result = nullptr;
    ASSERT_EQ(
        run(HvxVm_CloneWithUuid(tmpl, "clone-1", id.c_str(), "/qz/vmprivate", 0), nullptr, &result),
        HVX_OK);
    // at(0) throws if the result is empty, so the test stops here and does not go on with an
    // element that is not there.
    HvxHandle clone = params(result).at(0);
    // The same identity is accepted outside an edit too; a new one only inside.
    EXPECT_EQ(HvxVmCfg_SetUuid(clone, id.c_str()), HVX_OK);
    // This identity differs from the clone's own only in its last digit, which is enough to need
    // an edit.
    EXPECT_EQ(HvxVmCfg_SetUuid(clone, "{00000000-0000-4000-8000-00000000c10f}"),
              HVX_ERR_NO_EDIT_OPEN);
    HvxHandle edit = begin_edit(clone);
    EXPECT_EQ(HvxVmCfg_SetUuid(edit, id.c_str()), HVX_OK);
    EXPECT_EQ(HvxVmCfg_SetRamSize(edit, 3072), HVX_OK);
    EXPECT_EQ(run(HvxVm_CommitEx(edit, 0)), HVX_OK);
    EXPECT_EQ(ram_of(id), 3072u);
    // The commit of 3072 went to the clone alone; the template still has its 2048.
    EXPECT_EQ(ram_of(kTemplateVm), 2048u);

    // Adapters of the clone do not share the template's address.
    HvxHandle tmpl_net = nullptr, clone_net = nullptr;
    ASSERT_EQ(HvxVmCfg_GetDevByType(tmpl, HVX_DEV_TYPE_NET_ADAPTER, 0, &tmpl_net), HVX_OK);
    ASSERT_EQ(HvxVmCfg_GetDevByType(clone, HVX_DEV_TYPE_NET_ADAPTER, 0, &clone_net), HVX_OK);
    const std::string tmpl_mac = text_of(HvxVmDevNet_GetMacAddress, tmpl_net);
    const std::string clone_mac = text_of(HvxVmDevNet_GetMacAddress, clone_net);
    // Twelve hexadecimal digits without separators, the form of "001C42000001" in the first test.
    EXPECT_EQ(clone_mac.size(), 12u);
    EXPECT_NE(clone_mac, tmpl_mac);

    // A new identity inside an edit moves the VM when committed; a taken one is refused.
    HvxHandle moved = begin_edit(clone);
    const std::string new_id = "{00000000-0000-4000-8000-00000000c1a0}";
    // The setter takes an identity that belongs to another VM; the clash is found only by the
    // commit below.
    EXPECT_EQ(HvxVmCfg_SetUuid(moved, kStoppedVm.c_str()), HVX_OK);
    EXPECT_EQ(run(HvxVm_CommitEx(moved, 0)), HVX_ERR_VM_ALREADY_EXISTS);
    // The refused commit left the edit open, so the identity can be replaced and committed again
    // without a new begin_edit.
    EXPECT_EQ(HvxVmCfg_SetUuid(moved, new_id.c_str()), HVX_OK);
    EXPECT_EQ(run(HvxVm_CommitEx(moved, 0)), HVX_OK);
    EXPECT_EQ(ram_of(new_id), 3072u);
    // After the move the VM is found only under `new_id`; a lookup by the former identity fails.
    EXPECT_EQ(run(HvxSrv_GetVmConfig(server, id.c_str(), static_cast<uint32_t>(id.size()))),
              HVX_ERR_VM_CONFIG_UNREADABLE);
    // `moved`, `edit` and `clone` are three handles of the same object, and each has to be freed
    // for the leak check to pass.
    free_all({moved, tmpl_net, clone_net, edit, clone, tmpl});
}

TEST_F(SimVmEdit, ARunningVmHasAVncPortOnlyWhenItsModeAsksForOne) {
    HvxHandle fresh = nullptr;
    ASSERT_EQ(HvxSrv_CreateVm(server, &fresh), HVX_OK);
    const std::string id = "{00000000-0000-4000-8000-0000000000bb}";
    ASSERT_EQ(HvxVmCfg_SetName(fresh, "no-vnc"), HVX_OK);
    // A chosen identity lets port_of look the VM up again once it is registered.
    ASSERT_EQ(HvxVmCfg_SetUuid(fresh, id.c_str()), HVX_OK);
    ASSERT_EQ(run(HvxVm_RegEx(fresh, nullptr, 0)), HVX_OK);
    ASSERT_EQ(run(HvxVm_Start(fresh)), HVX_OK);
    // Reads the port from a newly fetched copy, so the answer is the host's and not that of the
    // `fresh` handle, which predates the start.
    auto port_of = [&](const std::string& uuid) {
        HvxHandle vm = vm_config(uuid);
        uint32_t port = 0;
        EXPECT_EQ(HvxVmCfg_GetVNCWebSocketPort(vm, &port), HVX_OK);
        HvxHandle_Free(vm);
        return port;
    };
    // Running alone is not enough: no VNC mode was set on this VM, so its port stays 0.
    EXPECT_EQ(port_of(id), 0u);
    EXPECT_NE(port_of(kRunningVm), 0u);  // the built-in VMs use the automatic mode

    // Switching the mode on in an edit of the running VM gives it a port at the commit.
    HvxHandle edit = begin_edit(fresh);
    ASSERT_EQ(HvxVmCfg_SetVNCMode(edit, HVX_VNC_MODE_AUTO), HVX_OK);
    ASSERT_EQ(run(HvxVm_CommitEx(edit, 0)), HVX_OK);
    // The VM was not restarted in between; the commit by itself gave it the port.
    EXPECT_NE(port_of(id), 0u);
    free_all({edit, fresh});
}

TEST_F(SimVmEdit, IndexRulesReachEveryByIndexEntryPointAndSilentCallsWriteNothing) {
    HvxHandle vm = vm_config(kStoppedVm);
    HvxHandle dev = nullptr;
    // The rule names index 1, so the lookup of index 1 fails with the rule's code and index 0
    // still works.
    sim("fail HvxVmCfg_GetDevByType 0x80000002 index 1");
    EXPECT_EQ(HvxVmCfg_GetDevByType(vm, HVX_DEV_TYPE_HARD_DISK, 1, &dev), HVX_ERR_INVALID_ARG);
    ASSERT_EQ(HvxVmCfg_GetDevByType(vm, HVX_DEV_TYPE_HARD_DISK, 0, &dev), HVX_OK);
    HvxHandle_Free(dev);
    // A rule without an index counts each call of a by-index entry point once.
    sim("clear");
    // Of the three identical calls that follow, the first succeeds, the second fails and the third
    // succeeds again. Counting one call twice would move the failure to the first.
    sim("fail HvxVmCfg_GetDevByType 0x80000002 nth 2");
    ASSERT_EQ(HvxVmCfg_GetDevByType(vm, HVX_DEV_TYPE_HARD_DISK, 0, &dev), HVX_OK);
    HvxHandle_Free(dev);
    EXPECT_EQ(HvxVmCfg_GetDevByType(vm, HVX_DEV_TYPE_HARD_DISK, 0, &dev), HVX_ERR_INVALID_ARG);
    ASSERT_EQ(HvxVmCfg_GetDevByType(vm, HVX_DEV_TYPE_HARD_DISK, 0, &dev), HVX_OK);
    HvxHandle_Free(dev);
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxSrv_GetSrvConfig(server), nullptr, &result), HVX_OK);
    HvxHandle cfg = params(result).at(0);
    // Four rules stand side by side, one per entry point. The hard disk rule names index 1, so
    // index 0 can show that the other disks stay readable.
    sim("fail HvxSrvCfg_GetHardDisk 0x80000003 index 1");
    sim("fail HvxSrvCfg_GetNetAdapter 0x80000003 index 0");
    sim("fail HvxSrvCfg_GetOpticalDisk 0x80000003 index 0");
    sim("fail HvxSrvCfg_GetGenericPciDevice 0x80000003 index 0");
    ASSERT_EQ(HvxSrvCfg_GetHardDisk(cfg, 0, &dev), HVX_OK);
    HvxHandle_Free(dev);
    EXPECT_EQ(HvxSrvCfg_GetHardDisk(cfg, 1, &dev), HVX_ERR_INVALID_HANDLE);
    EXPECT_EQ(HvxSrvCfg_GetNetAdapter(cfg, 0, &dev), HVX_ERR_INVALID_HANDLE);
    EXPECT_EQ(HvxSrvCfg_GetOpticalDisk(cfg, 0, &dev), HVX_ERR_INVALID_HANDLE);
    EXPECT_EQ(HvxSrvCfg_GetGenericPciDevice(cfg, 0, &dev), HVX_ERR_INVALID_HANDLE);
    HvxHandle matrix = nullptr, types = nullptr;
    ASSERT_EQ(HvxSrv_GetSupportedOses(server, &matrix), HVX_OK);
    ASSERT_EQ(HvxOsesMatrix_GetSupportedOsesTypes(matrix, &types), HVX_OK);
    // Item 1 is read first to show that the list itself works and that only index 2 is refused.
    sim("fail HvxOpTypeList_GetItem 0x80000002 index 2");
    uint8_t type = 0;
    EXPECT_EQ(HvxOpTypeList_GetItem(types, 1, &type), HVX_OK);
    EXPECT_EQ(HvxOpTypeList_GetItem(types, 2, &type), HVX_ERR_INVALID_ARG);

    sim("silent HvxVmCfg_GetCpuLimitEx once");
    // Marker values: if they are still there after a successful call, the call wrote nothing.
    HvxCpuLimit limit{77, 88};
    EXPECT_EQ(HvxVmCfg_GetCpuLimitEx(vm, &limit), HVX_OK);
    EXPECT_EQ(limit.value, 77u);
    EXPECT_EQ(limit.limit_type, 88u);
    // `once` used up the rule on the first call, so this one writes, and 88 gives way to the real
    // limit type.
    EXPECT_EQ(HvxVmCfg_GetCpuLimitEx(vm, &limit), HVX_OK);
    EXPECT_EQ(limit.limit_type, HVX_CPU_LIMIT_MHZ);
    free_all({types, matrix, cfg, vm});
}

// The library with four callback threads, as a real host may have.
class SimCallbackThreads : public SimTest {
  protected:
    void SetUp() override {
        ::setenv("HVX_SIM_CALLBACK_THREADS", "4", 1);
        // The variable is set before the library is initialised and removed only after it has been
        // shut down, so it holds for the library's whole life here and does not reach later tests.
        SimTest::SetUp();
    }
    void TearDown() override {
        SimTest::TearDown();
        ::unsetenv("HVX_SIM_CALLBACK_THREADS");
    }
};

// The first callback waits inside the hook for a second one. Waiting on `cv` releases `mu`, so the
// other thread can enter and raise `inside` from 1 to 2, which lets both go on.
TEST_F(SimCallbackThreads, CallbacksOfDifferentJobsRunAtTheSameTime) {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool met = false;
    std::set<std::thread::id> threads;
    collector.hook = [&](HvxHandle, const Seen& s) {
        // Events also pass through the hook; counting them would let an event stand in for the
        // second job.
        if (s.type != HVX_HANDLE_TYPE_JOB) {
            return;
        }
        std::unique_lock lock(mu);
        threads.insert(std::this_thread::get_id());
        ++inside;
        cv.notify_all();
        // Two callbacks meet here only if they run at the same time.
        if (cv.wait_for(lock, 5s, [&] { return inside >= 2; })) {
            met = true;
        }
    };
    // Both jobs are started before either is waited for; otherwise the first callback would have
    // no partner to meet.
    HvxHandle first = HvxSrv_GetSrvConfig(server);
    HvxHandle second = HvxSrv_GetSrvConfig(server);
    EXPECT_EQ(run(first), HVX_OK);
    EXPECT_EQ(run(second), HVX_OK);
    // A job's record is stored after its hook returns, so once both runs are over neither job is
    // still using the locals the hook captured.
    collector.hook = nullptr;
    std::lock_guard lock(mu);
    EXPECT_TRUE(met);
    // Two ids for two jobs: each callback had a thread of its own.
    EXPECT_EQ(threads.size(), 2u);
}

// Several workers wait for the earliest delayed step; the first to wake takes it off the queue
// while the others still wait for it.
TEST_F(SimCallbackThreads, DelayedJobsStartedTogetherAllComplete) {
    sim("job get-vm-config delay 50");
    std::vector<HvxHandle> jobs;
    // All 40 jobs are started before the first wait, so that their delayed steps are pending
    // together.
    for (int i = 0; i < 40; ++i) {
        jobs.push_back(HvxSrv_GetVmConfig(server, kStoppedVm.c_str(),
                                          static_cast<uint32_t>(kStoppedVm.size())));
    }
    // Waits in starting order, whatever order the jobs finish in: a job that is already done is
    // found among the stored records.
    for (HvxHandle job : jobs) {
        EXPECT_EQ(run(job), HVX_OK);
    }
}

TEST_F(SimCallbackThreads, AJobsEventsMayComeBeforeItsCallback) {
    // Plays one round: starts the stopped VM, waits until it reports running, and returns the
    // job's callback and the state events as words in the order their records were stored.
    auto order = [&](const std::string& rule) {
        collector.clear();
        if (!rule.empty()) {
            sim(rule);
        }
        HvxHandle vm = vm_config(kStoppedVm);
        // Kept as a number because run() frees the handle, while the scan below still has to
        // recognise the job's record.
        const uintptr_t job = reinterpret_cast<uintptr_t>(HvxVm_Start(vm));
        EXPECT_EQ(run(reinterpret_cast<HvxHandle>(job)), HVX_OK);
        // run() returns on the job's callback, but the running event may come later; without this
        // wait the scan could miss it.
        EXPECT_TRUE(collector.wait([](const std::vector<Seen>& seen) {
            for (const auto& s : seen) {
                if (s.event_type == HVX_EVENT_VM_STATE_CHANGED &&
                    s.ints == std::vector<int32_t>{static_cast<int32_t>(HVX_VMS_RUNNING)}) {
                    return true;
                }
            }
            return false;
        }));
        std::string seen;
        // Used only to read the records under the collector's lock. The predicate returns true at
        // its first call, so it runs once and no word is added twice.
        collector.wait([&](const std::vector<Seen>& all) {
            for (const auto& s : all) {
                if (s.handle == job) {
                    seen += "callback ";
                } else if (s.event_type == HVX_EVENT_VM_STATE_CHANGED && !s.ints.empty()) {
                    // The stop of an earlier round may still report: only this start counts.
                    if (s.ints[0] == static_cast<int32_t>(HVX_VMS_STARTING)) {
                        seen += "starting ";
                    } else if (s.ints[0] == static_cast<int32_t>(HVX_VMS_RUNNING)) {
                        seen += "running ";
                    }
                }
            }
            return true;
        });
        // Back to stopped for the next round.
        EXPECT_EQ(run(HvxVm_StopEx(vm, HVX_STOP_MODE_KILL, HVX_STOP_FLAG_FORCE)), HVX_OK);
        HvxHandle_Free(vm);
        return seen;
    };
    // Without a rule the callback falls between the two state events; with events-first both
    // events come before it.
    EXPECT_EQ(order(""), "starting callback running ");
    EXPECT_EQ(order("job start events-first once"), "starting running callback ");
}

}  // namespace
}  // namespace sim_test
