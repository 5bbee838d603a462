// HvxSrv_: the server object, its session and its jobs.
#include <algorithm>
#include <cstring>

#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

namespace {

// The session check runs as the job's first step, so a disconnect while the job waits counts.
JobStep checked(const std::shared_ptr<ServerObj>& srv, JobStep step) {
    // The step owns a reference to the server object, so the object outlives the wait even if the
    // caller frees its handle. A non-zero session code ends the step before the wrapped one runs;
    // a null step makes this a check and nothing more.
    return [srv, step = std::move(step)](Sim& s) {
        if (auto rc = session_state(*srv)) {
            return JobOutcome{rc, {}, {}};
        }
        return step ? step(s) : JobOutcome{};
    };
}

// Shared path of the server jobs: resolve the handle, then queue finish with the server object
// bound to it. A null handle comes back only when the library is not initialised; a bad server
// handle still yields a job, one that carries the error code.
HvxHandle server_job(HvxHandle h, uint32_t op, bool needs_session,
                     std::function<JobOutcome(Sim&, const std::shared_ptr<ServerObj>&)> finish) {
    auto s = current_sim();
    if (!s) {
        return nullptr;
    }
    // Taken before the handle lookup, because taking clears it: if the lookup fails, the fault
    // must not linger on this thread and hit the next job.
    auto injected = take_injected();
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(h, srv)) {
        return s->refused_job(nullptr, op, rc);
    }
    // Binds srv by value, so finish gets the object that was resolved at the call, not whatever
    // the handle means when the job runs.
    JobStep step = [srv, finish = std::move(finish)](Sim& sim) { return finish(sim, srv); };
    // The null step means that start only tests the session and the real work stays in finish.
    // Login and logoff pass false, since they must run without a session.
    JobStep start = needs_session ? checked(srv, nullptr) : nullptr;
    return s->start_job(srv, op, std::move(start), std::move(step), injected);
}

}  // namespace

HvxResult HvxSrv_Create(HvxHandle* server) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    if (server == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    auto srv = std::make_shared<ServerObj>();
    s->track(srv);
    *server = s->registry.hand_out(srv);
    return HVX_OK;
}

// Nothing looks for an equal entry, so registering the same handler and user_data twice leaves two
// registrations in the list.
HvxResult HvxSrv_RegEventHandler(HvxHandle server, HvxEventHandler handler, void* user_data) {
    if (handler == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    return with<ServerObj>(server, [&](ServerObj& srv) {
        auto reg = std::make_shared<Registration>();
        reg->handler = handler;
        reg->user_data = user_data;
        // The registration is built before the lock is taken, so the lock covers only the change
        // to the list.
        std::lock_guard lock(srv.mu);
        srv.regs.push_back(std::move(reg));
        return HVX_OK;
    });
}

HvxResult HvxSrv_UnregEventHandler(HvxHandle server, HvxEventHandler handler, void* user_data) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(server, srv)) {
        return rc;
    }
    return s->unregister(srv, handler, user_data);
}

// A login job that picks a simulated remote host by address and port. It fails in a fixed order:
// wrong credentials, then unknown host, then an existing session.
HvxHandle HvxSrv_LoginEx(HvxHandle server, const char* host, const char* user, const char* key,
                         const char*, uint32_t port, uint32_t, uint32_t, uint32_t) {
    // The strings are copied now because the job may run after this call has returned and the
    // caller has released its buffers.
    std::string host_text = host ? host : "";
    std::string user_text = user ? user : "";
    // Only the presence of a key is recorded. A null key and an empty one both count as no key,
    // and the text itself is not compared with anything.
    bool has_key = key != nullptr && *key != '\0';
    return server_job(server, HVX_JOB_OP_LOGIN_REMOTE, false,
                      [=](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          int index = -1;
                          {
                              // This block ends before srv->mu is taken, so the two locks are not
                              // held together. Keep it that way when adding steps.
                              std::lock_guard lock(s.host_mu);
                              for (size_t i = 0; i < s.remotes().size(); ++i) {
                                  const auto& r = s.remotes()[i];
                                  // Both address and port must match. With two remotes of one
                                  // address on different ports, a login to the port of the second
                                  // gives index 1. The loop runs on after a match, so among equal
                                  // entries the last one sets the index.
                                  if (r.address == host_text && r.port == port) {
                                      index = static_cast<int>(i);
                                      // An empty user name is refused on any matching host, a
                                      // missing key only where the host requires one.
                                      if (user_text.empty() || (r.require_key && !has_key)) {
                                          return {HVX_ERR_AUTH_FAILED, {}, {}};
                                      }
                                  }
                              }
                          }
                          if (index < 0) {
                              return {HVX_ERR_HOST_UNREACHABLE, {}, {}};
                          }
                          std::lock_guard lock(srv->mu);
                          // A lost session does not count as connected, so this login can replace
                          // it without a logoff first.
                          if (srv->logged_in && !srv->disconnected) {
                              return {HVX_ERR_ALREADY_CONNECTED, {}, {}};
                          }
                          srv->logged_in = true;
                          srv->disconnected = false;
                          srv->host_index = index;
                          return {HVX_OK, {std::make_shared<LoginResponseObj>()}, {}};
                      });
}

// The login to the local host, which is stored as host index -1. It checks no credentials and
// differs from the remote login in how it treats a lost session.
HvxHandle HvxSrv_LoginLocal(HvxHandle server, const char*, uint32_t, uint32_t) {
    return server_job(server, HVX_JOB_OP_LOGIN_LOCAL, false,
                      [](Sim&, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          std::lock_guard lock(srv->mu);
                          // Must come before the logged_in test: a lost session can still have
                          // logged_in set, and would otherwise be reported as already connected.
                          if (srv->disconnected) {
                              return {HVX_ERR_CONNECTION_LOST, {}, {}};  // log off first
                          }
                          if (srv->logged_in) {
                              return {HVX_ERR_ALREADY_CONNECTED, {}, {}};
                          }
                          srv->logged_in = true;
                          srv->host_index = -1;
                          return {HVX_OK, {std::make_shared<LoginResponseObj>()}, {}};
                      });
}

// Succeeds in any state, even without a login. Clearing disconnected is what lets a local login
// work again after a lost connection.
HvxHandle HvxSrv_Logoff(HvxHandle server) {
    return server_job(server, HVX_JOB_OP_LOGOFF, false,
                      [](Sim&, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          std::lock_guard lock(srv->mu);
                          srv->logged_in = false;
                          srv->disconnected = false;
                          srv->host_index = -1;
                          return {};
                      });
}

HvxHandle HvxSrv_GetSrvConfig(HvxHandle server) {
    return server_job(
        server, HVX_JOB_OP_GET_SRV_CONFIG, true,
        [](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
            // host_of takes and releases srv->mu by itself. Calling it before locking host_mu
            // keeps the two locks from nesting; the other jobs here follow the same order.
            int host = host_of(*srv);
            std::lock_guard lock(s.host_mu);
            return {HVX_OK, {std::make_shared<SrvConfigObj>(s.host(host).config)}, {}};
        });
}

// Answers directly instead of through a job, so session errors are the return value. A null info
// is noticed last, by hand_out, after the handle and session checks.
HvxResult HvxSrv_GetServerInfo(HvxHandle server, HvxHandle* info) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(server, srv)) {
        return rc;
    }
    if (auto rc = session_state(*srv)) {
        return rc;
    }
    int host = host_of(*srv);
    std::shared_ptr<SrvInfoObj> obj;
    {
        // The lock covers reading the configuration; the new object is handed out after it is
        // released.
        std::lock_guard lock(s->host_mu);
        const auto& cfg = s->host(host).config;
        obj = std::make_shared<SrvInfoObj>(cfg.uuid, cfg.hostname);
    }
    return hand_out(obj, info);
}

// Needs a valid server handle but no session, since nothing is read from a host.
HvxResult HvxSrv_CreateVm(HvxHandle server, HvxHandle* vm) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(server, srv)) {
        return rc;
    }
    // The false sets this blank configuration apart from those built for VMs found on a host,
    // which pass true.
    return hand_out(std::make_shared<VmConfigObj>(Vm{}, false, srv), vm);
}

// Returns one configuration object per VM, in the host's order. A host without VMs gives a job
// that succeeds with no parameters.
HvxHandle HvxSrv_GetVmListEx(HvxHandle server, uint32_t) {
    return server_job(server, HVX_JOB_OP_GET_VM_LIST, true,
                      [](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          int host = host_of(*srv);
                          JobOutcome out;
                          // Held for the whole loop, because vms refers to the host's own list and
                          // a change to it would upset the iteration.
                          std::lock_guard lock(s.host_mu);
                          const auto& vms = s.host(host).vms;
                          out.params.reserve(vms.size());
                          for (const auto& vm : vms) {
                              out.params.push_back(std::make_shared<VmConfigObj>(vm, true, srv));
                          }
                          return out;
                      });
}

HvxHandle HvxSrv_GetCtTemplateList(HvxHandle server, uint32_t) {
    return server_job(server, HVX_JOB_OP_GET_CT_TEMPLATE_LIST, true,
                      [](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          int host = host_of(*srv);
                          JobOutcome out;
                          std::lock_guard lock(s.host_mu);
                          for (const auto& t : s.host(host).templates) {
                              out.params.push_back(std::make_shared<CtTemplateObj>(t));
                          }
                          return out;
                      });
}

// Looks up one VM on the session's host. Argument errors come back through the job, not as a null
// handle.
HvxHandle HvxSrv_GetVmConfig(HvxHandle server, const char* id, uint32_t id_len) {
    std::optional<std::string> key;
    if (id != nullptr) {
        // id_len caps the read, so the text needs no terminator: "abc" with a length of 2 gives
        // the key "ab". A terminator inside the limit ends the key earlier.
        key = std::string(id, strnlen(id, id_len));
    }
    return server_job(server, HVX_JOB_OP_GET_VM_CONFIG, true,
                      [key](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          // An absent key means that the caller passed null; an empty key is still
                          // looked up.
                          if (!key) {
                              return {HVX_ERR_INVALID_ARG, {}, {}};
                          }
                          int host = host_of(*srv);
                          std::lock_guard lock(s.host_mu);
                          // The pointer leads to the host's own entry, so it may be used only
                          // while host_mu is held.
                          Vm* vm = s.host(host).find_vm(*key);
                          if (vm == nullptr) {
                              return {HVX_ERR_VM_CONFIG_UNREADABLE, {}, {}};
                          }
                          return {HVX_OK, {std::make_shared<VmConfigObj>(*vm, true, srv)}, {}};
                      });
}

HvxHandle HvxSrv_GetVirtualNetworkList(HvxHandle server, uint32_t) {
    return server_job(server, HVX_JOB_OP_GET_VN_LIST, true,
                      [](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          int host = host_of(*srv);
                          JobOutcome out;
                          std::lock_guard lock(s.host_mu);
                          for (const auto& vn : s.host(host).vns) {
                              out.params.push_back(std::make_shared<VnObj>(vn));
                          }
                          return out;
                      });
}

namespace {
// The job holds its own reference to the network object: the caller may free its handle at once.
HvxHandle vn_job(HvxHandle server, HvxHandle vn_handle, uint32_t op, bool add) {
    // A bad network handle is not reported here. It leaves vn null, and the job then ends with
    // HVX_ERR_INVALID_HANDLE, so a bad server handle or a missing session is reported first.
    auto s = current_sim();
    std::shared_ptr<VnObj> vn;
    if (s && s->registry.find_as(vn_handle, vn) != HVX_OK) {
        vn = nullptr;
    }
    return server_job(server, op, true,
                      [vn, add](Sim& sim, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          if (!vn) {
                              return {HVX_ERR_INVALID_HANDLE, {}, {}};
                          }
                          // The snapshot is taken when the job runs, so edits made to the object
                          // before then are included. It is complete before host_mu is locked,
                          // which keeps these locks apart too.
                          Vn data = vn->locked([](Vn& v) { return v; });
                          if (data.id.empty()) {
                              return {HVX_ERR_INVALID_ARG, {}, {}};
                          }
                          int host = host_of(*srv);
                          std::lock_guard lock(sim.host_mu);
                          Host& h = sim.host(host);
                          Vn* existing = h.find_vn(data.id);
                          // An identifier must be new for an addition and known for a deletion.
                          // Only whether existing is null matters; the pointer is not used after
                          // the list changes.
                          if (add && existing != nullptr) {
                              return {HVX_ERR_VN_ALREADY_EXISTS, {}, {}};
                          }
                          if (!add && existing == nullptr) {
                              return {HVX_ERR_VN_NOT_FOUND, {}, {}};
                          }
                          if (add) {
                              h.vns.push_back(data);
                          } else {
                              // The network the object was read from: the first one equal to
                              // it in every field, else the first of its identifier (a host
                              // listing two of one identifier loses only one).
                              auto it = std::find(h.vns.begin(), h.vns.end(), data);
                              // Example: the host has two networks "net" with VLAN tags 1 and 2.
                              // An object with tag 2 finds the second by equality; one edited to
                              // tag 3 equals neither and falls back to the first "net".
                              if (it == h.vns.end()) {
                                  it = std::find_if(h.vns.begin(), h.vns.end(),
                                                    [&](const Vn& v) { return v.id == data.id; });
                              }
                              // Erasing end() would be undefined; the HVX_ERR_VN_NOT_FOUND check
                              // above is what rules that out.
                              h.vns.erase(it);
                          }
                          // Both addition and deletion announce a change of the host's
                          // configuration. The event goes out with the job's outcome, tied to this
                          // host's index, so failed jobs announce nothing.
                          EventSpec ev;
                          ev.type = HVX_EVENT_SERVER_CONFIG_CHANGED;
                          ev.issuer = h.config.uuid;
                          return {HVX_OK, {}, {{host, ev}}};
                      });
}
}  // namespace

HvxHandle HvxSrv_AddVirtualNetwork(HvxHandle server, HvxHandle vn, uint32_t) {
    return vn_job(server, vn, HVX_JOB_OP_ADD_VN, true);
}

HvxHandle HvxSrv_DeleteVirtualNetwork(HvxHandle server, HvxHandle vn, uint32_t) {
    return vn_job(server, vn, HVX_JOB_OP_DELETE_VN, false);
}

// Works without a session. After a logoff the host index is -1, so the list then comes from the
// local host.
HvxResult HvxSrv_GetSupportedOses(HvxHandle server, HvxHandle* matrix) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(server, srv)) {
        return rc;
    }
    int host = host_of(*srv);
    std::shared_ptr<OsesMatrixObj> obj;
    {
        std::lock_guard lock(s->host_mu);
        obj = std::make_shared<OsesMatrixObj>(s->host(host).oses);
    }
    return hand_out(obj, matrix);
}

}  // namespace korb_sim::impl
