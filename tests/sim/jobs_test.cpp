// Units: the job, event, server, VM and virtual-network entry points of sim/entry_points/
// (job.cpp, event.cpp, server.cpp, vm_jobs.cpp, virt_net.cpp) over sim/model.hpp.
// The simulated SDK's jobs and events through its C interface: completion order and routing,
// log-in state, the VM state machine, edits, registration, migration, networks and job faults.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/sim/sim_support.hpp"

namespace sim_test {
namespace {

class SimJobs : public SimTest {};

TEST_F(SimJobs, JobIsCompleteBeforeItsCallbackAndReportedToItsOwnServer) {
    Collector other;
    HvxHandle second = new_server(other);
    login(second, &other);

    // Inside the callback the job is already finished, with code and result set.
    std::vector<std::string> problems;
    std::mutex problems_mu;
    // Runs inside the callback, so what it finds is collected under a lock and judged later on the
    // test's thread. Progress reports would show a running status; no rule asks for them here, so
    // a running job counts as a problem.
    collector.hook = [&](HvxHandle h, const Seen& s) {
        if (s.type != HVX_HANDLE_TYPE_JOB) {
            return;
        }
        HvxHandle result = nullptr;
        uint32_t count = 0;
        std::lock_guard lock(problems_mu);
        if (s.status != HVX_JOB_STATUS_FINISHED) {
            problems.push_back("status still running");
        }
        if (HvxJob_GetResult(h, &result) != HVX_OK) {
            problems.push_back("no result");
        } else {
            HvxResult_GetParamsCount(result, &count);
            HvxHandle_Free(result);
        }
    };
    HvxHandle vm = vm_config(kStoppedVm);  // a copy that came from `server`
    // HvxVm_Start receives no server handle. The job finds the server to report to through the
    // configuration, which was read from server and not from second.
    HvxHandle job = HvxVm_Start(vm);
    Seen s = collector.wait_job(job);
    // An equal handle value is what lets a client match a callback to the job it started.
    EXPECT_EQ(s.handle, reinterpret_cast<uintptr_t>(job)) << "callback gets the job's own handle";
    EXPECT_EQ(s.op, HVX_JOB_OP_VM_START);
    EXPECT_EQ(s.rc, HVX_OK);
    EXPECT_EQ(run(job), HVX_OK);
    // The other server object was never told about this job.
    sim("idle");
    // After idle no callback is outstanding, so one look without any waiting time is enough to
    // show that the job is absent from the other server's list.
    EXPECT_TRUE(other.wait(
        [&](const std::vector<Seen>& seen) {
            for (const auto& x : seen) {
                if (x.handle == s.handle) {
                    return false;
                }
            }
            return true;
        },
        0ms));
    // The hook refers to local variables of this test and must be gone before they are.
    collector.hook = nullptr;
    {
        std::lock_guard lock(problems_mu);
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    // other lives on the stack, so its registration is removed before the function ends;
    // unregistration also waits for a callback that is still running.
    ASSERT_EQ(HvxSrv_UnregEventHandler(second, &Collector::callback, &other), HVX_OK);
    HvxHandle_Free(second);
    HvxHandle_Free(vm);
}

TEST_F(SimJobs, LogInStateGatesServerJobs) {
    HvxHandle srv = nullptr;
    Collector c;
    srv = new_server(c);
    // The missing log-in does not stop the call from returning a job. The refusal arrives as that
    // job's return code.
    EXPECT_EQ(run(HvxSrv_GetSrvConfig(srv), &c), HVX_ERR_NOT_LOGGED_IN);
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxSrv_LoginLocal(srv, "", 0, 2), &c, &result), HVX_OK);
    auto p = params(result);
    ASSERT_EQ(p.size(), 1u);
    uint32_t type = 0;
    HvxHandle_GetType(p[0], &type);
    EXPECT_EQ(type, HVX_HANDLE_TYPE_LOGIN_RESPONSE);
    free_all(p);
    // Logging in twice is an error and leaves the first connection in place, as the disconnect
    // that follows needs it.
    EXPECT_EQ(run(HvxSrv_LoginLocal(srv, "", 0, 2), &c), HVX_ERR_ALREADY_CONNECTED);

    // A lost connection: the event, then refusals until log-off and a new log-in.
    sim("disconnect");
    // Once the event has been seen the server object counts as disconnected, so the refusals below
    // do not depend on timing.
    ASSERT_TRUE(c.wait_event(HVX_EVENT_CONNECTION_LOST));
    EXPECT_EQ(run(HvxSrv_GetVmListEx(srv, HVX_VM_LIST_FLAGS), &c), HVX_ERR_CONNECTION_LOST);
    // A new log-in alone does not repair a lost connection. HvxSrv_Logoff is accepted in this
    // state and has to come first.
    EXPECT_EQ(run(HvxSrv_LoginLocal(srv, "", 0, 2), &c), HVX_ERR_CONNECTION_LOST);
    EXPECT_EQ(run(HvxSrv_Logoff(srv), &c), HVX_OK);
    login(srv, &c);
    EXPECT_EQ(run(HvxSrv_GetVmListEx(srv, HVX_VM_LIST_FLAGS), &c), HVX_OK);
    HvxSrv_UnregEventHandler(srv, &Collector::callback, &c);
    HvxHandle_Free(srv);
    // The fixture's server was logged in too and got the same event.
    EXPECT_TRUE(collector.wait_event(HVX_EVENT_CONNECTION_LOST));
    // Brings the fixture's server back to a logged-in state by the same two steps, because the
    // disconnect hit it as well.
    EXPECT_EQ(run(HvxSrv_Logoff(server)), HVX_OK);
    login(server);
}

TEST_F(SimJobs, VmStateMachine) {
    using Job = HvxHandle (*)(HvxHandle);
    // One row applies one operation to a VM in a known state. An accepted operation announces a
    // transitional state and then the final one, and restart passes through two on its way. A
    // refused operation announces nothing and leaves the state alone.
    struct Case {
        const char* what;
        std::string vm;
        Job op;
        HvxResult rc;
        std::vector<int32_t> states;  // state-changed events, in order
        uint32_t final_state;
        // In the table a running or paused VM has a port, while a stopped or suspended one reports
        // 0.
        bool vnc;  // a VNC port afterwards
    };
    // HvxVm_StopEx and HvxVm_Pause take more arguments than the function pointer type Job allows.
    // A lambda without captures converts to that type and fills in the rest.
    auto stop = [](HvxHandle v) {
        return HvxVm_StopEx(v, HVX_STOP_MODE_KILL, HVX_STOP_FLAG_FORCE);
    };
    auto pause = [](HvxHandle v) { return HvxVm_Pause(v, 0); };
    const auto S = [](uint32_t s) { return static_cast<int32_t>(s); };
    const Case cases[] = {
        {"start stopped",
         kStoppedVm,
         HvxVm_Start,
         HVX_OK,
         {S(HVX_VMS_STARTING), S(HVX_VMS_RUNNING)},
         HVX_VMS_RUNNING,
         true},
        {"start suspended",
         kSuspendedVm,
         HvxVm_Start,
         HVX_OK,
         {S(HVX_VMS_RESUMING), S(HVX_VMS_RUNNING)},
         HVX_VMS_RUNNING,
         true},
        {"stop running",
         kRunningVm,
         stop,
         HVX_OK,
         {S(HVX_VMS_STOPPING), S(HVX_VMS_STOPPED)},
         HVX_VMS_STOPPED,
         false},
        {"pause running",
         kRunningVm,
         pause,
         HVX_OK,
         {S(HVX_VMS_PAUSING), S(HVX_VMS_PAUSED)},
         HVX_VMS_PAUSED,
         true},
        {"resume paused",
         kPausedVm,
         HvxVm_Resume,
         HVX_OK,
         {S(HVX_VMS_CONTINUING), S(HVX_VMS_RUNNING)},
         HVX_VMS_RUNNING,
         true},
        {"suspend running",
         kRunningVm,
         HvxVm_Suspend,
         HVX_OK,
         {S(HVX_VMS_SUSPENDING), S(HVX_VMS_SUSPENDED)},
         HVX_VMS_SUSPENDED,
         false},
        {"reset running",
         kRunningVm,
         HvxVm_Reset,
         HVX_OK,
         {S(HVX_VMS_RESETTING), S(HVX_VMS_RUNNING)},
         HVX_VMS_RUNNING,
         true},
        {"restart running",
         kRunningVm,
         HvxVm_Restart,
         HVX_OK,
         {S(HVX_VMS_STOPPING), S(HVX_VMS_STARTING), S(HVX_VMS_RUNNING)},
         HVX_VMS_RUNNING,
         true},
        {"start running",
         kRunningVm,
         HvxVm_Start,
         HVX_ERR_INVALID_VM_STATE,
         {},
         HVX_VMS_RUNNING,
         true},
        {"pause stopped", kStoppedVm, pause, HVX_ERR_INVALID_VM_STATE, {}, HVX_VMS_STOPPED, false},
        {"resume running",
         kRunningVm,
         HvxVm_Resume,
         HVX_ERR_INVALID_VM_STATE,
         {},
         HVX_VMS_RUNNING,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the built-in host.
        TearDown();
        // Cleared between tear-down and set-up, when the old library instance can no longer call
        // back, so that no event of the previous row is counted for this one.
        collector.clear();
        SetUp();
        HvxHandle vm = vm_config(c.vm);
        EXPECT_EQ(run(c.op(vm)), c.rc);
        // A refused operation gives nothing to wait for; its event list is compared with the empty
        // one as it stands.
        if (!c.states.empty()) {
            ASSERT_TRUE(collector.wait_event(HVX_EVENT_VM_STATE_CHANGED, c.states.size()));
        }
        std::vector<int32_t> states;
        for (const auto& e : collector.events(HVX_EVENT_VM_STATE_CHANGED)) {
            EXPECT_EQ(e.issuer, c.vm);
            ASSERT_EQ(e.ints.size(), 1u);
            states.push_back(e.ints[0]);
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(vm_state(c.vm), c.final_state);
        // Reads the configuration again, because the copy in vm was taken before the operation and
        // does not follow the host.
        HvxHandle fresh = vm_config(c.vm);
        uint32_t port = 0;
        ASSERT_EQ(HvxVmCfg_GetVNCWebSocketPort(fresh, &port), HVX_OK);
        EXPECT_EQ(port != 0, c.vnc);
        free_all({fresh, vm});
    }
}

TEST_F(SimJobs, EditIsACopyUntilCommitted) {
    HvxHandle vm = vm_config(kStoppedVm);
    // A commit needs an edit opened by HvxVm_BeginEdit first. Without one the job runs and fails.
    EXPECT_EQ(run(HvxVm_CommitEx(vm, 0)), HVX_ERR_NO_EDIT_OPEN);
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxVm_BeginEdit(vm), nullptr, &result), HVX_OK);
    // The job of HvxVm_BeginEdit returns a configuration of its own. The change and the commit
    // both go through this handle and not through vm.
    HvxHandle edit = params(result).at(0);
    ASSERT_EQ(HvxVmCfg_SetRamSize(edit, 8192), HVX_OK);
    // Read after the change to edit but before its commit, so it must still show the host's 2048.
    // It is kept to show later that the commit does not reach copies already handed out.
    HvxHandle other = vm_config(kStoppedVm);
    uint32_t ram = 0;
    HvxVmCfg_GetRamSize(other, &ram);
    EXPECT_EQ(ram, 2048u) << "the host changed before the commit";
    ASSERT_EQ(run(HvxVm_CommitEx(edit, 0), nullptr, &result), HVX_OK);
    auto committed = params(result);
    ASSERT_EQ(committed.size(), 1u);
    uint32_t type = 0;
    HvxHandle_GetType(committed[0], &type);
    EXPECT_EQ(type, HVX_HANDLE_TYPE_VM_CONFIG);
    ASSERT_TRUE(collector.wait_event(HVX_EVENT_VM_CONFIG_CHANGED));
    EXPECT_EQ(collector.events(HVX_EVENT_VM_CONFIG_CHANGED)[0].issuer, kStoppedVm);
    HvxHandle fresh = vm_config(kStoppedVm);
    HvxVmCfg_GetRamSize(fresh, &ram);
    EXPECT_EQ(ram, 8192u);
    HvxVmCfg_GetRamSize(other, &ram);
    EXPECT_EQ(ram, 2048u) << "an older copy stays as it was read";
    free_all({fresh, other, edit, vm});
    free_all(committed);
}

TEST_F(SimJobs, CreateRegisterCloneDelete) {
    // The last argument is the length of the UUID text without its terminator: 6 for "{nope}", and
    // 38 further down for 36 characters and two braces.
    EXPECT_EQ(run(HvxSrv_GetVmConfig(server, "{nope}", 6)), HVX_ERR_VM_CONFIG_UNREADABLE);

    HvxHandle vm = nullptr;
    // Creation gives the configuration directly, without a job. The host does not hold the VM
    // until HvxVm_RegEx has succeeded, which is when the added event is sent.
    ASSERT_EQ(HvxSrv_CreateVm(server, &vm), HVX_OK);
    ASSERT_EQ(HvxVmCfg_SetName(vm, "fresh"), HVX_OK);
    ASSERT_EQ(HvxVmCfg_SetUuid(vm, "{00000000-0000-4000-8000-00000000f00d}"), HVX_OK);
    ASSERT_EQ(run(HvxVm_RegEx(vm, "/qz/vmprivate", 0)), HVX_OK);
    ASSERT_TRUE(collector.wait_event(HVX_EVENT_VM_ADDED));
    EXPECT_EQ(collector.events(HVX_EVENT_VM_ADDED)[0].issuer,
              "{00000000-0000-4000-8000-00000000f00d}");
    // The handle still works after registration, but its VM is now on the host, so registering it
    // again collides with itself.
    EXPECT_EQ(run(HvxVm_RegEx(vm, "/qz/vmprivate", 0)), HVX_ERR_VM_ALREADY_EXISTS);

    HvxHandle tmpl = vm_config(kTemplateVm);
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxVm_CloneWithUuid(tmpl, "clone-1", "{00000000-0000-4000-8000-00000000c10e}",
                                      "/qz/vmprivate", 0),
                  nullptr, &result),
              HVX_OK);
    HvxHandle clone = params(result).at(0);
    EXPECT_EQ(text_of(HvxVmCfg_GetName, clone), "clone-1");
    // Starts at 1 so that the expected 0 has to come from the call: a clone of a template is an
    // ordinary VM.
    uint32_t is_template = 1;
    HvxVmCfg_IsTemplate(clone, &is_template);
    EXPECT_EQ(is_template, 0u);
    // Asks for two events because registering the first VM has already sent one.
    ASSERT_TRUE(collector.wait_event(HVX_EVENT_VM_ADDED, 2));

    // A job on the clone's configuration is reported to the server it came from.
    EXPECT_EQ(run(HvxVm_Delete(clone, nullptr)), HVX_OK);
    ASSERT_TRUE(collector.wait_event(HVX_EVENT_VM_DELETED));
    // The deletion took effect on the host, so the UUID can no longer be looked up although the
    // clone handle is still held.
    EXPECT_EQ(run(HvxSrv_GetVmConfig(server, "{00000000-0000-4000-8000-00000000c10e}", 38)),
              HVX_ERR_VM_CONFIG_UNREADABLE);
    // A running VM is not deleted.
    HvxHandle running = vm_config(kRunningVm);
    EXPECT_EQ(run(HvxVm_Delete(running, nullptr)), HVX_ERR_INVALID_VM_STATE);
    free_all({running, clone, tmpl, vm});
}

TEST_F(SimJobs, MigrationMovesTheVmToTheRemoteHost) {
    Collector remote_events;
    HvxHandle target = new_server(remote_events);
    EXPECT_EQ(run(HvxSrv_LoginEx(target, "198.51.100.20", "root", "", nullptr, 64000, 0, 2,
                                 HVX_LOGIN_EX_FLAGS),
                  &remote_events),
              HVX_ERR_AUTH_FAILED);
    EXPECT_EQ(run(HvxSrv_LoginEx(target, "203.0.113.1", "root", "ssh-rsa AAAA\n", nullptr, 64000, 0,
                                 2, HVX_LOGIN_EX_FLAGS),
                  &remote_events),
              HVX_ERR_HOST_UNREACHABLE);
    HvxHandle result = nullptr;
    // The two failed attempts left no connection behind. Otherwise this call on the same server
    // object would be answered with HVX_ERR_ALREADY_CONNECTED.
    ASSERT_EQ(run(HvxSrv_LoginEx(target, "198.51.100.20", "root", "ssh-rsa AAAA\n", nullptr, 64000,
                                 0, 2, HVX_LOGIN_EX_FLAGS),
                  &remote_events, &result),
              HVX_OK);
    HvxHandle_Free(result);

    HvxHandle vm = vm_config(kRunningVm);
    ASSERT_EQ(run(HvxVm_MigrateWithRename(vm, target, "moved", "/vz/moved", 2, 0, 1)), HVX_OK);
    // Each side tells its own clients: the source server reports the VM as deleted and the target
    // reports it as added. The lookups that follow confirm the same on both hosts, with the UUID
    // unchanged.
    ASSERT_TRUE(collector.wait_event(HVX_EVENT_VM_DELETED));
    EXPECT_EQ(collector.events(HVX_EVENT_VM_DELETED)[0].issuer, kRunningVm);
    ASSERT_TRUE(remote_events.wait_event(HVX_EVENT_VM_ADDED));
    EXPECT_EQ(run(HvxSrv_GetVmConfig(server, kRunningVm.c_str(), 38)),
              HVX_ERR_VM_CONFIG_UNREADABLE);
    EXPECT_EQ(run(HvxSrv_GetVmConfig(target, kRunningVm.c_str(), 38), &remote_events, &result),
              HVX_OK);
    auto moved = params(result);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(text_of(HvxVmCfg_GetName, moved[0]), "moved");
    free_all(moved);
    // The listing shows UUID, state, name and home. The VM was running before the move and is
    // listed as running on the remote host.
    EXPECT_EQ(sim().raw("vms remote 0"), kRunningVm + " 0x30000004 moved home /vz/moved\nok\n");

    // The target holds a VM named "moved" now: a second VM arriving under that name, or under
    // its own name when that is taken, is refused and stays here unchanged.
    HvxHandle stopped = vm_config(kStoppedVm);
    EXPECT_EQ(run(HvxVm_MigrateWithRename(stopped, target, "moved", "", 2, 0, 1)),
              HVX_ERR_VM_ALREADY_EXISTS);
    // stopped was read before this rename and stays as it was, so the clash that follows comes
    // from the name the host holds now.
    sim("edit-vm " + kStoppedVm + " name moved");
    EXPECT_EQ(run(HvxVm_MigrateWithRename(stopped, target, "", "", 2, 0, 1)),
              HVX_ERR_VM_ALREADY_EXISTS);
    EXPECT_EQ(vm_state(kStoppedVm), HVX_VMS_STOPPED);
    // The same listing as before, so neither refused migration left anything on the target.
    EXPECT_EQ(sim().raw("vms remote 0"), kRunningVm + " 0x30000004 moved home /vz/moved\nok\n");
    EXPECT_EQ(sim().raw("vms remote 1"), "error: no remote host 1\n");
    HvxHandle_Free(stopped);
    HvxHandle_Free(vm);
    // remote_events is a local variable, so the registration that points to it goes first.
    HvxSrv_UnregEventHandler(target, &Collector::callback, &remote_events);
    HvxHandle_Free(target);
}

TEST_F(SimJobs, NetworkJobsKeepTheirOwnReferenceAndEventsNameTheServer) {
    HvxHandle vn = nullptr;
    ASSERT_EQ(HvxVirtNet_Create(&vn), HVX_OK);
    ASSERT_EQ(HvxVirtNet_SetNetworkId(vn, "lab"), HVX_OK);
    ASSERT_EQ(HvxVirtNet_SetVlanTag(vn, 42), HVX_OK);
    HvxHandle job = HvxSrv_AddVirtualNetwork(server, vn, 0);
    HvxHandle_Free(vn);  // the caller lets go at once; the job holds its own reference
    EXPECT_EQ(run(job), HVX_OK);
    ASSERT_TRUE(collector.wait_event(HVX_EVENT_SERVER_CONFIG_CHANGED));
    EXPECT_EQ(collector.events(HVX_EVENT_SERVER_CONFIG_CHANGED)[0].server,
              reinterpret_cast<uintptr_t>(server));

    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxSrv_GetVirtualNetworkList(server, 0), nullptr, &result), HVX_OK);
    auto vns = params(result);
    // The host comes with two networks and the new one is appended: index 2 is lab, and index 1 is
    // the network with the NAT server.
    ASSERT_EQ(vns.size(), 3u);
    EXPECT_EQ(text_of(HvxVirtNet_GetNetworkId, vns[2]), "lab");
    uint16_t vlan = 0;
    HvxVirtNet_GetVlanTag(vns[2], &vlan);
    EXPECT_EQ(vlan, 42);
    // 9 is neither yes nor no, so a 1 afterwards must have been written by the call.
    uint32_t nat = 9;
    ASSERT_EQ(HvxVirtNet_IsNATServerEnabled(vns[1], &nat), HVX_OK);
    EXPECT_EQ(nat, 1u);
    EXPECT_EQ(run(HvxSrv_AddVirtualNetwork(server, vns[2], 0)), HVX_ERR_VN_ALREADY_EXISTS);
    // vns[2] is the client's copy and outlives the network it describes. The second deletion can
    // therefore use the same handle and fails because the host has no such network any more.
    EXPECT_EQ(run(HvxSrv_DeleteVirtualNetwork(server, vns[2], 0)), HVX_OK);
    EXPECT_EQ(run(HvxSrv_DeleteVirtualNetwork(server, vns[2], 0)), HVX_ERR_VN_NOT_FOUND);
    free_all(vns);
}

TEST_F(SimJobs, InjectedEventsReachEveryRegistrationWithTheirParameters) {
    Collector second;
    // The same function is registered twice on one server with different user data. The two count
    // as separate registrations, and each gets the event.
    ASSERT_EQ(HvxSrv_RegEventHandler(server, &Collector::callback, &second), HVX_OK);
    sim("event 100001 issuer {abc} param state 2 -7 param note 5 text");
    for (Collector* c : {&collector, &second}) {
        ASSERT_TRUE(c->wait_event(HVX_EVENT_VM_STATE_CHANGED));
        auto e = c->events(HVX_EVENT_VM_STATE_CHANGED)[0];
        EXPECT_EQ(e.issuer, "{abc}");
        EXPECT_EQ(e.ints, std::vector<int32_t>{-7});  // the text parameter is not an i32
    }
    sim("event 424242");
    // Events arrive in order, so once second has the marker it has had the earlier event too and
    // can be taken off the server.
    ASSERT_TRUE(second.wait_event(424242));
    ASSERT_EQ(HvxSrv_UnregEventHandler(server, &Collector::callback, &second), HVX_OK);
}

TEST_F(SimJobs, JobEntryPointsAlwaysReturnAJob) {
    // Unknown objects: the job exists, has already failed, and its status says so at once.
    const HvxHandle bogus = reinterpret_cast<HvxHandle>(uintptr_t{0x4242});
    // Each entry hands a job function a handle that is null, unknown or of the wrong kind. They
    // are wrapped in std::function because the lambdas capture bogus and server.
    const std::vector<std::function<HvxHandle()>> starts = {
        [&] { return HvxSrv_LoginLocal(bogus, "", 0, 2); },
        [&] { return HvxSrv_GetVmListEx(nullptr, HVX_VM_LIST_FLAGS); },
        [&] { return HvxSrv_AddVirtualNetwork(server, bogus, 0); },
        [&] { return HvxVm_Start(bogus); },
        [&] { return HvxVm_StopEx(nullptr, 0, HVX_STOP_FLAG_FORCE); },
        [&] { return HvxVm_CommitEx(server, 0); },  // a server is no VM configuration
        [&] { return HvxVm_MigrateWithRename(bogus, bogus, "", "", 2, 0, 1); },
    };
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        HvxHandle job = starts[i]();
        ASSERT_NE(job, nullptr);
        uint32_t status = 0;
        HvxResult rc = HVX_OK;
        // Read without waiting: a job that has no valid object to work on is already finished when
        // the call returns, and the client learns of the failure from the handle.
        ASSERT_EQ(HvxJob_GetStatus(job, &status), HVX_OK);
        ASSERT_EQ(HvxJob_GetRetCode(job, &rc), HVX_OK);
        HvxHandle_Free(job);
        // How far this job has come at the moment of the read depends on the worker, so its status
        // and code are not compared.
        if (i == 2) {
            // A valid server: reported through its callback, failing for the unknown network.
            continue;
        }
        EXPECT_EQ(status, HVX_JOB_STATUS_FINISHED);
        EXPECT_NE(rc, HVX_OK);
    }
    // Gives the callback of the one job with a valid server time to arrive before the fixture is
    // torn down; the outcome is not checked.
    collector.wait([](const std::vector<Seen>& s) { return s.size() >= 2; });
}

TEST_F(SimJobs, JobFaults) {
    HvxHandle vm = vm_config(kStoppedVm);
    sim("job start rc 0x80000105 once");
    // A job rule is matched by the kind of job and sets the code with which it ends. 0x80000105
    // comes back as HVX_ERR_VM_CONFIG_UNREADABLE, and the VM stays stopped.
    EXPECT_EQ(run(HvxVm_Start(vm)), HVX_ERR_VM_CONFIG_UNREADABLE);
    EXPECT_EQ(vm_state(kStoppedVm), HVX_VMS_STOPPED) << "a failed job has no effect";

    // An entry-point fault on a job entry point still yields a valid job.
    sim("fail HvxVm_Start 5 once");
    HvxHandle job = HvxVm_Start(vm);
    // fail names an entry point and not a kind of job. A function that returns a handle cannot
    // return 5 itself, so the code travels inside the job.
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(run(job), 5);

    // A lost job: its callback comes, with a status that is neither running nor finished.
    sim("job get-vm-list lost once");
    job = HvxSrv_GetVmListEx(server, HVX_VM_LIST_FLAGS);
    Seen s = collector.wait_job(job);
    EXPECT_EQ(s.status, HVX_JOB_STATUS_LOST);
    HvxHandle_Free(job);

    // Result shapes.
    sim("job get-srv-config result-empty once");
    HvxHandle result = nullptr;
    ASSERT_EQ(run(HvxSrv_GetSrvConfig(server), nullptr, &result), HVX_OK);
    // The job reports success and still carries no parameter, so the return code alone does not
    // tell a client that there is something to read.
    EXPECT_TRUE(params(result).empty());
    // The 1 is the index of the parameter to spoil: parameter 0 remains a VM configuration and
    // parameter 1 gets another type.
    sim("job get-vm-list result-wrong-type 1 once");
    ASSERT_EQ(run(HvxSrv_GetVmListEx(server, 0), nullptr, &result), HVX_OK);
    auto list = params(result);
    uint32_t t0 = 0, t1 = 0;
    HvxHandle_GetType(list.at(0), &t0);
    HvxHandle_GetType(list.at(1), &t1);
    EXPECT_EQ(t0, HVX_HANDLE_TYPE_VM_CONFIG);
    EXPECT_NE(t1, HVX_HANDLE_TYPE_VM_CONFIG);
    free_all(list);

    // A delayed job runs at least that long; a hung one never ends.
    sim("job get-srv-config delay 60 once");
    // Taken before the job is started, so the measured time covers the whole delay.
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(run(HvxSrv_GetSrvConfig(server)), HVX_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - t, 60ms);
    sim("job logoff hang once");
    job = HvxSrv_Logoff(server);
    // The timeout ends the wait and not the job, which is still running when its status is read
    // afterwards.
    EXPECT_EQ(HvxJob_Wait(job, 100), HVX_ERR_TIMEOUT);
    uint32_t status = 0;
    HvxJob_GetStatus(job, &status);
    EXPECT_EQ(status, HVX_JOB_STATUS_RUNNING);
    HvxHandle_Free(job);
    HvxHandle_Free(vm);
}

// `jobs`: a job the worker never starts is queued; a finished one, or one the client let go of,
// is not listed.
TEST_F(SimJobs, JobsListsTheUnfinishedJobsTheClientHolds) {
    sim("job get-vm-list hang once");
    HvxHandle hung = HvxSrv_GetVmListEx(server, HVX_VM_LIST_FLAGS);
    HvxHandle done = HvxSrv_GetSrvConfig(server);
    // This job was started after the hung one and still finishes, so a hung job does not hold up
    // those behind it.
    ASSERT_EQ(HvxJob_Wait(done, 5000), HVX_OK);
    EXPECT_EQ(sim().raw("jobs"), "get-vm-list queued\nok\n");
    // The hung job has not ended; it leaves the list because the client's handle is gone.
    free_all({done, hung});
    EXPECT_EQ(sim().raw("jobs"), "ok\n");
}

// A read-first job reads the host when it starts and reports what it read at its end, after its
// delay; without the rule it reads at its end. The host changes in between, from the job's
// progress callback: it comes once the start step has run, and the job's end waits for it.
TEST_F(SimJobs, ReadFirstReportsTheHostAsItWasAtTheJobsStart) {
    struct Case {
        const char* what;
        bool read_first;
        std::string change;
        HvxResult rc;
        uint32_t state;  // of the configuration in the result
    };
    const std::string paused = std::to_string(HVX_VMS_PAUSED);
    // The rows come in pairs with the same change. Read first, the result shows the VM stopped
    // although it is now paused or deleted; read at the end, it shows the paused state or fails
    // because the VM is gone.
    const Case cases[] = {
        {"state, read first", true, "set-state " + kStoppedVm + " " + paused, HVX_OK,
         HVX_VMS_STOPPED},
        {"state, read at the end", false, "set-state " + kStoppedVm + " " + paused, HVX_OK,
         HVX_VMS_PAUSED},
        {"deleted, read first", true, "delete-vm " + kStoppedVm, HVX_OK, HVX_VMS_STOPPED},
        {"deleted, read at the end", false, "delete-vm " + kStoppedVm, HVX_ERR_VM_CONFIG_UNREADABLE,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the change made by the previous row, so that the VM exists and is stopped again.
        sim("restore");
        // Several rules can apply to one job: this one asks for a progress callback, the next for
        // a delay, and the third, if set, for the early read. Each is used up by the single job of
        // this row.
        sim("job get-vm-config progress once");
        sim("job get-vm-config delay 20 once");
        if (c.read_first) {
            sim("job get-vm-config read-first once");
        }
        std::string listed;
        collector.hook = [&](HvxHandle, const Seen& s) {
            // The running status tells the progress callback from the final one, so the change is
            // made once, between the job's two steps.
            if (s.type == HVX_HANDLE_TYPE_JOB && s.status == HVX_JOB_STATUS_RUNNING) {
                listed = sim().raw("jobs");
                sim(c.change);
            }
        };
        HvxHandle job = HvxSrv_GetVmConfig(server, kStoppedVm.c_str(),
                                           static_cast<uint32_t>(kStoppedVm.size()));
        HvxHandle result = nullptr;
        EXPECT_EQ(run(job, nullptr, &result), c.rc);
        // The callback writes listed from outside this thread. After idle it has ended, so the
        // string can be read and the hook removed.
        sim("idle");
        collector.hook = nullptr;
        EXPECT_EQ(listed, "get-vm-config started\nok\n");
        auto vms = params(result);
        if (c.rc != HVX_OK) {
            EXPECT_TRUE(vms.empty());
            continue;
        }
        ASSERT_EQ(vms.size(), 1u);
        EXPECT_EQ(text_of(HvxVmCfg_GetUuid, vms[0]), kStoppedVm);
        HvxHandle info = nullptr;
        uint32_t state = 0;
        EXPECT_EQ(HvxVmCfg_GetVmInfo(vms[0], &info), HVX_OK);
        EXPECT_EQ(HvxVmInfo_GetState(info, &state), HVX_OK);
        EXPECT_EQ(state, c.state);
        free_all({info, vms[0]});
    }
}

TEST_F(SimJobs, FinishOnTheNthStatusReadAndProgressCallback) {
    sim("job get-srv-config finish-on-status 2 once");
    HvxHandle job = HvxSrv_GetSrvConfig(server);
    uint32_t status = 0;
    // The first read counts as 1 and leaves the job running. The second read further down reaches
    // the 2 of the rule and finds it finished.
    ASSERT_EQ(HvxJob_GetStatus(job, &status), HVX_OK);
    EXPECT_EQ(status, HVX_JOB_STATUS_RUNNING);
    // A job held back by its rule is not waited for, so idle returns, and any callback sent too
    // early would be in the list by now.
    sim("idle");
    EXPECT_TRUE(collector.wait(
        [&](const std::vector<Seen>& seen) {
            for (const auto& s : seen) {
                if (s.handle == reinterpret_cast<uintptr_t>(job)) {
                    return false;
                }
            }
            return true;
        },
        0ms))
        << "finished before its second status read";
    ASSERT_EQ(HvxJob_GetStatus(job, &status), HVX_OK);
    EXPECT_EQ(status, HVX_JOB_STATUS_FINISHED);
    EXPECT_EQ(run(job), HVX_OK);  // the callback follows

    sim("job get-srv-config progress once");
    job = HvxSrv_GetSrvConfig(server);
    ASSERT_TRUE(collector.wait([&](const std::vector<Seen>& seen) {
        // Counts the callbacks for this one job. Exactly one progress report and one completion
        // are expected, both with the same handle.
        int running = 0, finished = 0;
        for (const auto& s : seen) {
            if (s.handle == reinterpret_cast<uintptr_t>(job)) {
                running += s.status == HVX_JOB_STATUS_RUNNING;
                finished += s.status == HVX_JOB_STATUS_FINISHED;
            }
        }
        return running == 1 && finished == 1;
    }));
    HvxHandle_Free(job);
}

// The barrier of tests: `idle` returns once every queued step (a delayed one too) has run and
// no callback runs; a job held back by a rule is not waited for, and a callback cannot wait.
TEST_F(SimJobs, IdleWaitsForQueuedWorkAndRunningCallbacks) {
    std::atomic<bool> in_callback{false};
    std::string from_callback;
    // Skips events, so the flag and the reply are set by job callbacks only.
    collector.hook = [&](HvxHandle, const Seen& s) {
        if (s.type != HVX_HANDLE_TYPE_JOB) {
            return;
        }
        in_callback = true;
        // An idle that waited here would wait for the callback it was called from. It is refused
        // with an error, which is kept for the test's thread to compare.
        from_callback = sim().raw("idle 10");
        // A slow callback: `idle` must not return while it runs.
        std::this_thread::sleep_for(20ms);
        in_callback = false;
    };
    struct Case {
        const char* name;
        const char* rule;
    } cases[] = {{"plain", nullptr}, {"delayed", "job get-srv-config delay 80 once"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        collector.clear();
        if (c.rule != nullptr) {
            sim(c.rule);
        }
        HvxHandle job = HvxSrv_GetSrvConfig(server);
        sim("idle");
        // The callback keeps the flag set during its 20 ms sleep, so an idle that returned too
        // early would find it true.
        EXPECT_FALSE(in_callback.load());
        bool seen = false;
        // The predicate returns true at once: the wait serves as a single look at the list, and
        // what it finds is passed out through seen.
        EXPECT_TRUE(collector.wait(
            [&](const std::vector<Seen>& all) {
                for (const auto& x : all) {
                    seen = seen || x.handle == reinterpret_cast<uintptr_t>(job);
                }
                return true;
            },
            0ms));
        EXPECT_TRUE(seen) << "the job's callback has run before idle returned";
        EXPECT_EQ(from_callback, "error: idle cannot be awaited from a callback\n");
        HvxHandle_Free(job);
    }
    collector.hook = nullptr;

    // A hung job is not queued work.
    sim("job logoff hang once");
    HvxHandle hung = HvxSrv_Logoff(server);
    // The number bounds the wait in case the hung job were counted as work after all.
    sim("idle 5000");
    HvxHandle_Free(hung);
}

}  // namespace
}  // namespace sim_test
