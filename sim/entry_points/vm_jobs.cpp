// HvxVm_: the jobs on a VM.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

namespace {

// Runs VM operations (power changes, clone, migrate, delete, register, edit) as two-step jobs on a
// simulated host. vm_job turns a handle into a configuration copy and wraps a start and a finish
// step; state_job builds on it for run-state changes, with a planner choosing the states. Steps
// find the host's VM again by the identity stored in the copy, since it may have changed or gone
// between them. The host's VM list is guarded by host_mu; where both locks are held, host_mu is
// taken before the copy's mu. Outcomes carry a result code, returned objects and events.
std::string new_uuid() {
    static std::atomic<uint64_t> counter{1};
    // The atomic increment gives each call its own n, even when jobs run on several threads.
    uint64_t n = counter.fetch_add(1);
    char buf[64];
    // The fixed 4 and a are the version and variant digits of a random UUID. The counter, not
    // rand(), keeps the values apart: for n = 1 the text after the first group is
    // -0001-4000-a001-000000000001. With braces it takes 38 characters, well within buf.
    std::snprintf(buf, sizeof buf, "{%08x-%04x-4%03x-a%03x-%012" PRIx64 "}",
                  static_cast<uint32_t>(std::rand()), static_cast<uint32_t>(n & 0xffff),
                  static_cast<uint32_t>((n >> 16) & 0xfff), static_cast<uint32_t>(n & 0xfff), n);
    return buf;
}

// The VM's uuid goes in as the issuer, which is how a listener tells which VM an event concerns.
EventSpec vm_event(uint32_t type, const std::string& uuid) {
    EventSpec ev;
    ev.type = type;
    ev.issuer = uuid;
    return ev;
}

EventSpec state_event(const std::string& uuid, uint32_t state) {
    EventSpec ev = vm_event(HVX_EVENT_VM_STATE_CHANGED, uuid);
    ev.params.push_back({"vm_state", HVX_PARAM_TYPE_INT32, static_cast<int32_t>(state), {}});
    return ev;
}

// A job on a VM configuration copy: reported to the server object the copy came from.
using VmStep = std::function<JobOutcome(Sim&, int host, const std::shared_ptr<VmConfigObj>&)>;
// Returns null only when there is no current simulator. A bad handle still yields a job, one that
// reports the error, so callers handle most failures in one place.
HvxHandle vm_job(HvxHandle h, uint32_t op, VmStep start, VmStep finish) {
    auto s = current_sim();
    if (!s) {
        return nullptr;
    }
    // Taken before the handle is checked, so a call that ends in refused_job has consumed it too.
    auto injected = take_injected();
    std::shared_ptr<VmConfigObj> cfg;
    if (auto rc = s->registry.find_as(h, cfg)) {
        return s->refused_job(nullptr, op, rc);
    }
    auto srv = cfg->origin;
    // The lambdas hold shared pointers to the server object and the copy, so both outlive the
    // caller's handles until the job is done.
    JobStep first = [srv, cfg, start = std::move(start)](Sim& sim) {
        // The session is checked when the step runs, not when the job is requested, so a session
        // lost in between is noticed.
        if (auto rc = session_state(*srv)) {
            return JobOutcome{rc, {}, {}};
        }
        // A null start means the operation has nothing to check or show early; the empty outcome
        // counts as success and all the work is left to finish.
        return start ? start(sim, host_of(*srv), cfg) : JobOutcome{};
    };
    JobStep second = [srv, cfg, finish = std::move(finish)](Sim& sim) {
        return finish(sim, host_of(*srv), cfg);
    };
    return s->start_job(srv, op, std::move(first), std::move(second), injected);
}

// The host's identity of the VM the copy stands for.
std::string uuid_of(VmConfigObj& cfg) {
    // This returns host_id and not vm.uuid, because an open edit may already have changed the
    // latter. The lock is released on return, so callers can take host_mu next without reversing
    // the lock order. Code that already holds cfg.mu reads the field directly.
    std::lock_guard lock(cfg.mu);
    return cfg.host_id;
}

bool registered(VmConfigObj& cfg) {
    std::lock_guard lock(cfg.mu);
    return cfg.registered;
}

// The caller must hold host_mu, since vm is the host's own entry. One event is added for each
// state entered, in order, so a job that passes through two states reports both.
void set_state(Sim& s, int host, Vm& vm, uint32_t state, JobOutcome& out) {
    vm.state = state;
    // A port is given out only when the VM has none. Pausing and continuing therefore keeps the
    // same port, and so does a restart, which never enters HVX_VMS_STOPPED.
    if (state == HVX_VMS_RUNNING && vm.vnc_port == 0 && vm.wants_vnc_port()) {
        vm.vnc_port = s.next_vnc_port(host);
    } else if (state == HVX_VMS_STOPPED || state == HVX_VMS_SUSPENDED) {
        // A stopped or suspended VM gives up its port, so the next start may get a different one.
        vm.vnc_port = 0;
    }
    out.events.push_back({host, state_event(vm.uuid, state)});
}

// A run-state change: `plan` maps the current state to the intermediate states entered when
// the job starts and the states entered when it ends; no plan means the change is refused.
struct Plan {
    // May be empty: the VM then keeps its old state, and no event is sent, until the job ends.
    std::vector<uint32_t> begin;
    // The last entry is the state the VM rests in after the job.
    std::vector<uint32_t> end;
};
using Planner = std::function<std::optional<Plan>(uint32_t state)>;

HvxHandle state_job(HvxHandle h, uint32_t op, Planner planner) {
    // Shared by both steps. The plan has to be made in the first step, because by the second the
    // VM is in an intermediate state such as HVX_VMS_STARTING, for which the planner would give no
    // plan.
    auto end_states = std::make_shared<std::vector<uint32_t>>();
    VmStep start = [planner = std::move(planner), end_states](
                       Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) {
        if (!registered(*cfg)) {
            return JobOutcome{HVX_ERR_NOT_REGISTERED, {}, {}};
        }
        auto uuid = uuid_of(*cfg);
        std::lock_guard lock(s.host_mu);
        // The pointer is valid only under host_mu, so neither step keeps it for later.
        Vm* vm = s.host(host).find_vm(uuid);
        if (vm == nullptr) {
            return JobOutcome{HVX_ERR_VM_NOT_FOUND, {}, {}};
        }
        auto plan = planner(vm->state);
        if (!plan) {
            return JobOutcome{HVX_ERR_INVALID_VM_STATE, {}, {}};
        }
        JobOutcome out;
        // These states are visible to other callers while the job runs, which is what makes a
        // second start of a starting VM fail with HVX_ERR_INVALID_VM_STATE.
        for (uint32_t st : plan->begin) {
            set_state(s, host, *vm, st, out);
        }
        *end_states = plan->end;
        return out;
    };
    VmStep finish = [end_states](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) {
        auto uuid = uuid_of(*cfg);
        std::lock_guard lock(s.host_mu);
        // host_mu was free between the steps, so the VM is looked up again and may have been
        // removed by another job.
        Vm* vm = s.host(host).find_vm(uuid);
        if (vm == nullptr) {
            return JobOutcome{HVX_ERR_VM_NOT_FOUND, {}, {}};
        }
        JobOutcome out;
        for (uint32_t st : *end_states) {
            set_state(s, host, *vm, st, out);
        }
        return out;
    };
    return vm_job(h, op, std::move(start), std::move(finish));
}

bool is_one_of(uint32_t v, std::initializer_list<uint32_t> set) {
    for (uint32_t x : set) {
        if (x == v) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A suspended VM passes through resuming instead of starting. Any other state, including running,
// is refused.
HvxHandle HvxVm_Start(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_START, [](uint32_t st) -> std::optional<Plan> {
        if (st == HVX_VMS_STOPPED) {
            return Plan{{HVX_VMS_STARTING}, {HVX_VMS_RUNNING}};
        }
        if (st == HVX_VMS_SUSPENDED) {
            return Plan{{HVX_VMS_RESUMING}, {HVX_VMS_RUNNING}};
        }
        return std::nullopt;
    });
}

// Both starting and running are entered at the end of the job, so listeners see three state
// events: stopping, starting, running. A paused VM is refused.
HvxHandle HvxVm_Restart(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_RESTART, [](uint32_t st) -> std::optional<Plan> {
        if (st == HVX_VMS_RUNNING) {
            return Plan{{HVX_VMS_STOPPING}, {HVX_VMS_STARTING, HVX_VMS_RUNNING}};
        }
        return std::nullopt;
    });
}

// The two unnamed arguments have no effect. A suspended VM has no running guest to shut down, so
// it goes straight to stopped when the job ends.
HvxHandle HvxVm_StopEx(HvxHandle vm, uint32_t, uint32_t) {
    return state_job(vm, HVX_JOB_OP_VM_STOP, [](uint32_t st) -> std::optional<Plan> {
        if (is_one_of(st, {HVX_VMS_RUNNING, HVX_VMS_PAUSED})) {
            return Plan{{HVX_VMS_STOPPING}, {HVX_VMS_STOPPED}};
        }
        if (st == HVX_VMS_SUSPENDED) {
            return Plan{{}, {HVX_VMS_STOPPED}};
        }
        return std::nullopt;
    });
}

HvxHandle HvxVm_Pause(HvxHandle vm, uint32_t) {
    return state_job(vm, HVX_JOB_OP_VM_PAUSE, [](uint32_t st) -> std::optional<Plan> {
        if (st == HVX_VMS_RUNNING) {
            return Plan{{HVX_VMS_PAUSING}, {HVX_VMS_PAUSED}};
        }
        return std::nullopt;
    });
}

// A paused VM may be reset too, and it ends up running, not paused.
HvxHandle HvxVm_Reset(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_RESET, [](uint32_t st) -> std::optional<Plan> {
        if (is_one_of(st, {HVX_VMS_RUNNING, HVX_VMS_PAUSED})) {
            return Plan{{HVX_VMS_RESETTING}, {HVX_VMS_RUNNING}};
        }
        return std::nullopt;
    });
}

// Entering suspended clears the VNC port, unlike pausing.
HvxHandle HvxVm_Suspend(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_SUSPEND, [](uint32_t st) -> std::optional<Plan> {
        if (is_one_of(st, {HVX_VMS_RUNNING, HVX_VMS_PAUSED})) {
            return Plan{{HVX_VMS_SUSPENDING}, {HVX_VMS_SUSPENDED}};
        }
        return std::nullopt;
    });
}

// Handles both kinds of halted VM: a paused one continues with the port it had, while a suspended
// one resumes as in HvxVm_Start and is given a port again if it wants one.
HvxHandle HvxVm_Resume(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_RESUME, [](uint32_t st) -> std::optional<Plan> {
        if (st == HVX_VMS_PAUSED) {
            return Plan{{HVX_VMS_CONTINUING}, {HVX_VMS_RUNNING}};
        }
        if (st == HVX_VMS_SUSPENDED) {
            return Plan{{HVX_VMS_RESUMING}, {HVX_VMS_RUNNING}};
        }
        return std::nullopt;
    });
}

HvxHandle HvxVm_CloneWithUuid(HvxHandle vm, const char* name, const char* uuid, const char*,
                              uint32_t) {
    // The strings are copied now because the job runs later, when the caller's pointers may be
    // gone. A null or empty name leaves this unset, and the job itself then fails with
    // HVX_ERR_INVALID_ARG.
    std::optional<std::string> new_name;
    if (name != nullptr && *name != '\0') {
        new_name = name;
    }
    std::string new_id = uuid != nullptr ? uuid : "";
    return vm_job(vm, HVX_JOB_OP_VM_CLONE, nullptr,
                  [new_name, new_id](Sim& s, int host,
                                     const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
                      if (!new_name) {
                          return {HVX_ERR_INVALID_ARG, {}, {}};
                      }
                      if (!registered(*cfg)) {
                          return {HVX_ERR_NOT_REGISTERED, {}, {}};
                      }
                      auto source_id = uuid_of(*cfg);
                      std::lock_guard lock(s.host_mu);
                      Host& h = s.host(host);
                      Vm* source = h.find_vm(source_id);
                      if (source == nullptr) {
                          return {HVX_ERR_VM_NOT_FOUND, {}, {}};
                      }
                      // A uuid from the caller is used as it is; null or empty asks for a
                      // generated one. Either way it must not already be on the host.
                      std::string id = new_id.empty() ? new_uuid() : new_id;
                      if (h.find_vm(id) != nullptr) {
                          return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
                      }
                      // A full copy is made before the list grows, since push_back may move the
                      // entries and leave source dangling.
                      Vm clone = *source;
                      clone.uuid = id;
                      clone.name = *new_name;
                      clone.is_template = 0;
                      // A clone starts out stopped and without a port, even when its source is
                      // running, because run-time values are not inherited.
                      clone.state = HVX_VMS_STOPPED;
                      clone.vnc_port = 0;
                      // Adapters of a clone never share the source's addresses.
                      for (auto& d : clone.devices) {
                          if (d.kind == HVX_DEV_TYPE_NET_ADAPTER) {
                              d.mac = new_mac();
                          }
                      }
                      h.vms.push_back(clone);
                      // The job returns a new configuration copy for the clone, tied to the same
                      // server object as the source's copy.
                      return {HVX_OK,
                              {std::make_shared<VmConfigObj>(clone, true, cfg->origin)},
                              {{host, vm_event(HVX_EVENT_VM_ADDED, id)}}};
                  });
}

HvxHandle HvxVm_MigrateWithRename(HvxHandle vm, HvxHandle target, const char* name,
                                  const char* path, uint32_t, uint32_t, uint32_t) {
    auto s = current_sim();
    std::shared_ptr<ServerObj> target_srv;
    // A bad target handle is not reported here but remembered as null, so that the start step can
    // report it through the job.
    if (s && s->registry.find_as(target, target_srv) != HVX_OK) {
        target_srv = nullptr;
    }
    std::string new_name = name != nullptr ? name : "";
    std::string new_path = path != nullptr ? path : "";
    // Holds the run state from before the migration. The start step overwrites the VM's state with
    // HVX_VMS_MIGRATING, so finish could not recover it otherwise.
    auto saved_state = std::make_shared<uint32_t>(HVX_VMS_STOPPED);
    VmStep start = [target_srv, saved_state, new_name](
                       Sim& sim, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
        if (!target_srv) {
            return {HVX_ERR_INVALID_HANDLE, {}, {}};
        }
        if (auto rc = session_state(*target_srv)) {
            return {rc, {}, {}};
        }
        if (host_of(*target_srv) == host) {
            return {HVX_ERR_INVALID_ARG, {}, {}};  // already on that host
        }
        auto id = uuid_of(*cfg);
        // One lock covers the VM lists of both hosts, so the source lookup and the check on the
        // target see the same moment.
        std::lock_guard lock(sim.host_mu);
        Vm* v = sim.host(host).find_vm(id);
        if (v == nullptr) {
            return {HVX_ERR_VM_NOT_FOUND, {}, {}};
        }
        // The target refuses a VM whose identity or name (the new one, else the current one) it
        // already holds.
        const Host& to = sim.host(host_of(*target_srv));
        const std::string& arriving_name = new_name.empty() ? v->name : new_name;
        // For example, a VM named web with no new name is refused if the target has a web; renamed
        // to web2 it passes, provided that name and its uuid are free there.
        for (const Vm& there : to.vms) {
            if (there.uuid == id || there.name == arriving_name) {
                return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
            }
        }
        *saved_state = v->state;
        JobOutcome out;
        set_state(sim, host, *v, HVX_VMS_MIGRATING, out);
        return out;
    };
    VmStep finish = [target_srv, new_name, new_path, saved_state](
                        Sim& sim, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
        int target_host = host_of(*target_srv);
        auto id = uuid_of(*cfg);
        std::lock_guard lock(sim.host_mu);
        Host& from = sim.host(host);
        Vm* v = from.find_vm(id);
        if (v == nullptr) {
            return {HVX_ERR_VM_NOT_FOUND, {}, {}};
        }
        // The copy must come before the erase, which destroys the entry v points to.
        Vm moved = *v;
        std::erase_if(from.vms, [&](const Vm& x) { return x.uuid == id; });
        moved.state = *saved_state;
        // The old port belonged to the source host. A VM that was running or paused gets one from
        // the target host if it wants one; otherwise the port stays zero.
        moved.vnc_port = 0;
        if ((moved.state == HVX_VMS_RUNNING || moved.state == HVX_VMS_PAUSED) &&
            moved.wants_vnc_port()) {
            moved.vnc_port = sim.next_vnc_port(target_host);
        }
        if (!new_name.empty()) {
            moved.name = new_name;
        }
        if (!new_path.empty()) {
            moved.home_path = new_path;
        }
        // The VM lands in its earlier state without a state event: listeners see a deletion on the
        // source and an addition on the target.
        sim.host(target_host).vms.push_back(moved);
        {
            std::lock_guard cfg_lock(cfg->mu);
            // This copy belongs to the source's server object, where the VM no longer exists, so
            // later power jobs through it return HVX_ERR_NOT_REGISTERED.
            cfg->registered = false;
        }
        return {HVX_OK,
                {},
                {{host, vm_event(HVX_EVENT_VM_DELETED, id)},
                 {target_host, vm_event(HVX_EVENT_VM_ADDED, id)}}};
    };
    return vm_job(vm, HVX_JOB_OP_VM_MIGRATE, std::move(start), std::move(finish));
}

HvxHandle HvxVm_Delete(HvxHandle vm, HvxHandle) {
    return vm_job(
        vm, HVX_JOB_OP_VM_DELETE,
        [](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
            if (!registered(*cfg)) {
                return {HVX_ERR_NOT_REGISTERED, {}, {}};
            }
            auto id = uuid_of(*cfg);
            std::lock_guard lock(s.host_mu);
            Vm* v = s.host(host).find_vm(id);
            if (v == nullptr) {
                return {HVX_ERR_VM_NOT_FOUND, {}, {}};
            }
            // A suspended VM can be deleted without being stopped first; one that is running,
            // paused or in transition cannot.
            if (!is_one_of(v->state, {HVX_VMS_STOPPED, HVX_VMS_SUSPENDED})) {
                return {HVX_ERR_INVALID_VM_STATE, {}, {}};
            }
            return {};
        },
        [](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
            auto id = uuid_of(*cfg);
            std::lock_guard lock(s.host_mu);
            auto& vms = s.host(host).vms;
            // The erase doubles as the lookup: a count of zero means another job removed the VM
            // after the start step.
            if (std::erase_if(vms, [&](const Vm& x) { return x.uuid == id; }) == 0) {
                return {HVX_ERR_VM_NOT_FOUND, {}, {}};
            }
            {
                std::lock_guard cfg_lock(cfg->mu);
                // The copy keeps its contents but no longer stands for a VM on the host, so it
                // could be registered again.
                cfg->registered = false;
            }
            return {HVX_OK, {}, {{host, vm_event(HVX_EVENT_VM_DELETED, id)}}};
        });
}

HvxHandle HvxVm_RegEx(HvxHandle vm, const char*, uint32_t) {
    // The storage path is accepted and ignored: the simulated host keeps nothing on disk.
    return vm_job(vm, HVX_JOB_OP_VM_REGISTER, nullptr,
                  [](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
                      // Both locks are held from the checks to the insertion, so two jobs cannot
                      // register the same uuid or the same copy.
                      std::lock_guard lock(s.host_mu);
                      std::lock_guard cfg_lock(cfg->mu);
                      if (cfg->registered) {
                          return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
                      }
                      if (cfg->vm.name.empty()) {
                          return {HVX_ERR_INVALID_ARG, {}, {}};
                      }
                      if (cfg->vm.uuid.empty()) {
                          // The generated uuid is stored in the copy, so the caller can read it
                          // there after the job.
                          cfg->vm.uuid = new_uuid();
                      }
                      Host& h = s.host(host);
                      if (h.find_vm(cfg->vm.uuid) != nullptr) {
                          return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
                      }
                      cfg->vm.state = HVX_VMS_STOPPED;
                      cfg->vm.vnc_port = 0;
                      cfg->registered = true;
                      cfg->editing = false;
                      // From here on, jobs find the VM by this identity, even if an edit changes
                      // vm.uuid.
                      cfg->host_id = cfg->vm.uuid;
                      // The host receives its own copy of the configuration, so later changes to
                      // cfg->vm stay invisible to it until HvxVm_CommitEx.
                      h.vms.push_back(cfg->vm);
                      return {HVX_OK, {}, {{host, vm_event(HVX_EVENT_VM_ADDED, cfg->vm.uuid)}}};
                  });
}

HvxHandle HvxVm_BeginEdit(HvxHandle vm) {
    return vm_job(vm, HVX_JOB_OP_VM_BEGIN_EDIT, nullptr,
                  [](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
                      std::lock_guard lock(s.host_mu);
                      std::lock_guard cfg_lock(cfg->mu);
                      if (cfg->registered) {
                          // The edit starts from the host's current configuration.
                          Vm* v = s.host(host).find_vm(cfg->host_id);
                          if (v == nullptr) {
                              return {HVX_ERR_VM_NOT_FOUND, {}, {}};
                          }
                          // Changes from an earlier edit that was never committed are dropped
                          // here. A copy that is not registered skips this and keeps what it has.
                          cfg->vm = *v;
                      }
                      cfg->editing = true;
                      return {HVX_OK, {cfg}, {}};
                  });
}

HvxHandle HvxVm_CommitEx(HvxHandle vm, uint32_t) {
    return vm_job(
        vm, HVX_JOB_OP_VM_COMMIT, nullptr,
        [](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
            std::lock_guard lock(s.host_mu);
            std::lock_guard cfg_lock(cfg->mu);
            if (!cfg->registered) {
                return {HVX_ERR_NOT_REGISTERED, {}, {}};
            }
            if (!cfg->editing) {
                return {HVX_ERR_NO_EDIT_OPEN, {}, {}};
            }
            Host& h = s.host(host);
            // The search uses host_id because vm.uuid may hold a new identity that the host does
            // not know yet.
            Vm* v = h.find_vm(cfg->host_id);
            if (v == nullptr) {
                return {HVX_ERR_VM_NOT_FOUND, {}, {}};
            }
            // An edit that gave the VM a new identity takes one that no other VM has.
            if (cfg->vm.uuid != cfg->host_id && h.find_vm(cfg->vm.uuid) != nullptr) {
                return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
            }
            // Run-time values belong to the host, not to the edited copy.
            cfg->vm.state = v->state;
            cfg->vm.vnc_port = v->vnc_port;
            const bool runs = v->state == HVX_VMS_RUNNING || v->state == HVX_VMS_PAUSED;
            // Turning remote display off drops the port. Turning it on for a running or paused VM
            // assigns one at once; a stopped VM stays at zero until set_state sees it running.
            if (!cfg->vm.wants_vnc_port()) {
                cfg->vm.vnc_port = 0;
            } else if (runs && cfg->vm.vnc_port == 0) {
                cfg->vm.vnc_port = s.next_vnc_port(host);
            }
            *v = cfg->vm;
            // Without this, a changed uuid would make each later job search for the old identity
            // and fail with HVX_ERR_VM_NOT_FOUND.
            cfg->host_id = cfg->vm.uuid;
            // Each commit closes the edit, so another one needs a new HvxVm_BeginEdit first. A
            // commit that fails returns earlier and leaves the edit open.
            cfg->editing = false;
            return {HVX_OK, {cfg}, {{host, vm_event(HVX_EVENT_VM_CONFIG_CHANGED, cfg->vm.uuid)}}};
        });
}

}  // namespace korb_sim::impl
