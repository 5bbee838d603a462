// The library's objects, each behind a client handle. Configuration objects are client-side
// copies of the host's data: setters change the copy, a commit writes it back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/include/hvx_sdk.h"
#include "sim/model.hpp"

namespace korb_sim {

class Object {
  public:
    explicit Object(uint32_t type) : type_(type) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    uint32_t type() const { return type_; }

    // Handle value of this object; 0 until it is first handed out. Guarded by the registry.
    uintptr_t id = 0;

  private:
    uint32_t type_;
};

// A callback registered on a server object. `inflight` counts deliveries under way; an
// unregistration waits for it to drop to zero.
struct Registration {
    HvxEventHandler handler = nullptr;
    void* user_data = nullptr;
    bool active = true;  // guarded by the server's mutex
    int inflight = 0;    // guarded by the server's mutex
};

class ServerObj : public Object {
  public:
    ServerObj() : Object(HVX_HANDLE_TYPE_SERVER) {}

    std::mutex mu;
    std::condition_variable idle;  // signalled when a delivery ends
    std::vector<std::shared_ptr<Registration>> regs;
    bool logged_in = false;
    bool disconnected = false;
    // The host this server object is logged in to: -1 the local host, else a remote's index.
    int host_index = -1;
};

class SrvConfigObj : public Object {
  public:
    explicit SrvConfigObj(HostConfig c)
        : Object(HVX_HANDLE_TYPE_SERVER_CONFIG), cfg(std::move(c)) {}
    const HostConfig cfg;
};

class SrvInfoObj : public Object {
  public:
    SrvInfoObj(std::string u, std::string h)
        : Object(HVX_HANDLE_TYPE_SERVER_INFO), uuid(std::move(u)), hostname(std::move(h)) {}
    const std::string uuid;
    const std::string hostname;
};

// One host device; which fields mean something depends on the handle type.
class SrvDeviceObj : public Object {
  public:
    explicit SrvDeviceObj(uint32_t type) : Object(type) {}
    std::string name, dev_id, mac;
    uint64_t size = 0;
    uint16_t vlan = 0;
    std::vector<std::string> addresses;
    uint32_t pci_type = 0, state = 0, connected = 0;
};

class StringsListObj : public Object {
  public:
    StringsListObj() : Object(HVX_HANDLE_TYPE_STRINGS_LIST) {}
    explicit StringsListObj(std::vector<std::string> v)
        : Object(HVX_HANDLE_TYPE_STRINGS_LIST), items(std::move(v)) {}
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return items;
    }
    std::mutex mu;
    std::vector<std::string> items;
};

class OpTypeListObj : public Object {
  public:
    OpTypeListObj(uint32_t w, std::vector<uint16_t> v)
        : Object(HVX_HANDLE_TYPE_OP_TYPE_LIST), width(w), items(std::move(v)) {}
    const uint32_t width;  // bytes per item: 1 or 2
    const std::vector<uint16_t> items;
};

class OsesMatrixObj : public Object {
  public:
    explicit OsesMatrixObj(std::vector<OsType> o)
        : Object(HVX_HANDLE_TYPE_OSES_MATRIX), oses(std::move(o)) {}
    const std::vector<OsType> oses;
};

// A registered VM's copy changes only inside an edit: begin-edit refreshes it from the host and
// opens the edit, commit writes it back, and the client's last release of an open edit
// abandons it. Outside an edit its setters, and those of its devices, are refused.
class VmConfigObj : public Object {
  public:
    VmConfigObj(Vm v, bool reg, std::shared_ptr<ServerObj> srv)
        : Object(HVX_HANDLE_TYPE_VM_CONFIG),
          vm(std::move(v)),
          registered(reg),
          host_id(reg ? vm.uuid : std::string()),
          origin(std::move(srv)) {}

    template <class F>
    auto locked(F&& f) {
        std::lock_guard lock(mu);
        return f(*this);
    }

    // Why the copy cannot be changed now (a registered VM outside an edit), or HVX_OK. Called
    // with `mu` held.
    HvxResult changeable() const { return registered && !editing ? HVX_ERR_NO_EDIT_OPEN : HVX_OK; }

    std::mutex mu;
    Vm vm;
    bool registered;
    bool editing = false;
    // The identity of the host's VM that this copy stands for (empty before registration); an
    // edit may change `vm.uuid`, and its commit moves the host's VM to the new identity.
    std::string host_id;
    const std::shared_ptr<ServerObj> origin;  // jobs on this configuration report here
};

// A device of a VM configuration copy. It keeps its configuration alive and finds its data by
// the device's stable uid, so removing another device does not disturb it.
class VmDeviceObj : public Object {
  public:
    VmDeviceObj(uint32_t type, std::shared_ptr<VmConfigObj> c, uint64_t u)
        : Object(type), cfg(std::move(c)), uid(u) {}
    const std::shared_ptr<VmConfigObj> cfg;
    const uint64_t uid;
};

class VmInfoObj : public Object {
  public:
    explicit VmInfoObj(uint32_t s) : Object(HVX_HANDLE_TYPE_VM_INFO), state(s) {}
    const uint32_t state;
};

class CtTemplateObj : public Object {
  public:
    explicit CtTemplateObj(CtTemplate t)
        : Object(HVX_HANDLE_TYPE_CT_TEMPLATE), tmpl(std::move(t)) {}
    const CtTemplate tmpl;
};

class VnObj : public Object {
  public:
    explicit VnObj(Vn v) : Object(HVX_HANDLE_TYPE_VN_CONFIG), vn(std::move(v)) {}
    template <class F>
    auto locked(F&& f) {
        std::lock_guard lock(mu);
        return f(vn);
    }
    std::mutex mu;
    Vn vn;
};

class LoginResponseObj : public Object {
  public:
    LoginResponseObj() : Object(HVX_HANDLE_TYPE_LOGIN_RESPONSE) {}
};

class ResultObj : public Object {
  public:
    explicit ResultObj(std::vector<std::shared_ptr<Object>> p)
        : Object(HVX_HANDLE_TYPE_RESULT), params(std::move(p)) {}
    const std::vector<std::shared_ptr<Object>> params;
};

class EventParamObj : public Object {
  public:
    EventParamObj(std::string n, uint32_t t, int32_t i, std::string s)
        : Object(HVX_HANDLE_TYPE_EVENT_PARAM),
          name(std::move(n)),
          value_type(t),
          int_value(i),
          text_value(std::move(s)) {}
    const std::string name;
    const uint32_t value_type;
    const int32_t int_value;
    const std::string text_value;
};

// What an event carries, before it is made into one event object per server object.
struct EventSpec {
    uint32_t type = 0;
    std::string issuer;
    struct Param {
        std::string name;
        uint32_t value_type = HVX_PARAM_TYPE_INT32;
        int32_t int_value = 0;
        std::string text_value;
    };
    std::vector<Param> params;
};

class EventObj : public Object {
  public:
    EventObj(const EventSpec& spec, std::shared_ptr<ServerObj> srv);
    const uint32_t event_type;
    const std::string issuer;
    std::vector<std::shared_ptr<EventParamObj>> params;
    const std::shared_ptr<ServerObj> server;
};

// Faults that shape one job's outcome, taken from the control rules when the job starts.
struct JobFaults {
    std::optional<HvxResult> rc;
    std::optional<uint32_t> delay_ms;
    bool hang = false;
    bool lost = false;
    bool progress = false;      // one callback while the job still runs
    bool events_first = false;  // the job's final events go out before its callback
    bool read_first = false;    // the job does its work at its start and reports it at its end
    uint32_t finish_on_status = 0;
    bool result_empty = false;
    std::optional<uint32_t> wrong_type_index;
};

class Sim;

// The effect of a job, applied on the library's worker (or by the status read that finishes
// it). `start` checks and applies the first half (an intermediate state); `finish` the rest.
struct JobOutcome {
    HvxResult rc = HVX_OK;
    std::vector<std::shared_ptr<Object>> params;
    struct Emit {
        int host_index = -1;
        EventSpec event;
    };
    std::vector<Emit> events;
};
using JobStep = std::function<JobOutcome(Sim&)>;

class JobObj : public Object {
  public:
    JobObj(uint32_t op_code, std::shared_ptr<ServerObj> srv)
        : Object(HVX_HANDLE_TYPE_JOB), op(op_code), origin(std::move(srv)) {}

    const uint32_t op;
    const std::shared_ptr<ServerObj> origin;  // null when the call named no usable object

    std::atomic<uint32_t> status{HVX_JOB_STATUS_RUNNING};
    std::atomic<uint32_t> status_reads{0};

    std::mutex mu;
    std::condition_variable done;
    HvxResult rc = HVX_OK;              // guarded by mu
    std::shared_ptr<ResultObj> result;  // guarded by mu
    bool finalized = false;             // guarded by mu
    bool started = false;               // guarded by mu
    JobFaults faults;                   // fixed before the job is queued
    JobStep start;                      // may be empty
    JobStep finish;
    // With read-first: the outcome of the finish step, run right after the start step and
    // handed over when the job finishes. Guarded by mu.
    std::optional<JobOutcome> read_outcome;
};

}  // namespace korb_sim
