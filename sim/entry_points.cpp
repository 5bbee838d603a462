// The exported C entry points. Each one is generated from the header's list: it writes the call
// to the journal, answers with an injected fault when a rule says so, and otherwise runs its
// implementation below; no C++ exception leaves the library.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "sim/control.hpp"
#include "sim/hvx_sim_control.h"
#include "sim/sim.hpp"

namespace korb_sim {

namespace {
// Held for the whole of HvxApi_Init and HvxApi_Deinit, so neither can begin while the other is
// still loading a scenario or tearing the simulator down. Where both locks are needed this one
// comes first and g_sim_mu second; taking them the other way round could deadlock the two calls.
std::mutex g_init_mu;  // serialises initialisation and de-initialisation
// Guards the g_sim pointer, not the simulator behind it. HvxApi_Deinit lets go of it before the
// slow teardown, so a call that arrives meanwhile gets an answer at once instead of waiting.
std::mutex g_sim_mu;
// Null stands for "not initialised". Entry points work on their own shared_ptr copy taken through
// current_sim, so resetting this one does not destroy a simulator that a call is still using.
std::shared_ptr<Sim> g_sim;
std::unique_ptr<ControlSocket> g_socket;  // guarded by g_init_mu

// An entry-point fault for a job entry point: the job answers with it instead of running.
thread_local std::optional<HvxResult> t_injected;

// Reads and clears in one go, so a fault set by enter answers one job and cannot leak into the
// next job call on the same thread.
std::optional<HvxResult> take_injected() {
    auto v = t_injected;
    t_injected.reset();
    return v;
}
}  // namespace

// Returns a copy of the pointer, taken under the lock. The caller's copy keeps the Sim object
// alive to the end of its call even if HvxApi_Deinit runs in between, and a null result is what
// callers turn into HVX_ERR_NOT_INITIALIZED or a null job handle.
std::shared_ptr<Sim> current_sim() {
    std::lock_guard lock(g_sim_mu);
    return g_sim;
}

// ---- journal arguments -----------------------------------------------------------------------

namespace {

// The overloads of put_arg decide by parameter type how an argument looks in the journal. Handles
// are written as their pointer value in hex, so a test can follow one handle from line to line.
void put_arg(std::string& s, HvxHandle h) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(h));
    s += buf;
}
// Writes an input text in quotes, escaped so that one call stays on one journal line: a newline
// becomes \x0a, a quote gets a backslash. Bytes from 0x80 up are copied as they stand, so a text
// that is not valid UTF-8 stays that way in the journal.
void put_arg(std::string& s, const char* text) {
    if (text == nullptr) {
        s += "NULL";
        return;
    }
    s += '"';
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p, ++n) {
        // The limit counts bytes of the source text, not of the escaped output. A text of exactly
        // 200 bytes ends the loop at its NUL and is shown whole; one of 201 bytes shows its first
        // 200 followed by the dots.
        if (n == 200) {
            s += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // The longest escape is four characters, such as \x1f, plus the NUL, so eight bytes
            // are enough.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        } else {
            s += static_cast<char>(c);
        }
    }
    s += '"';
}
// A non-const char pointer is a string getter's output buffer. Its content is not yet written when
// the journal line is made, so the line tells just whether the call was a size query (NULL) or a
// fetch.
void put_arg(std::string& s, char* buf) {
    s += buf == nullptr ? "NULL" : "buf";
}
void put_arg(std::string& s, uint32_t v) {
    s += std::to_string(v);
}
void put_arg(std::string& s, int32_t v) {
    s += std::to_string(v);
}
void put_arg(std::string& s, uint16_t v) {
    s += std::to_string(v);
}
// std::to_string promotes the byte to int and writes digits. Appending the value itself would add
// it as a character, so 9 would show up as a tab.
void put_arg(std::string& s, uint8_t v) {
    s += std::to_string(v);
}
void put_arg(std::string& s, void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    s += buf;
}
void put_arg(std::string& s, HvxEventHandler fn) {
    s += fn == nullptr ? "NULL" : "fn";
}
// Shows the first two 32-bit words of a limit or guarantee record, for example {2,50}. The record
// type must be trivially copyable and at least eight bytes long, because the words are taken by
// offset with memcpy rather than through field names.
template <class R>
void put_record(std::string& s, const R* r) {
    if (r == nullptr) {
        s += "NULL";
        return;
    }
    R copy;
    std::memcpy(&copy, r, sizeof copy);
    uint32_t a, b;
    std::memcpy(&a, &copy, 4);
    std::memcpy(&b, reinterpret_cast<const char*>(&copy) + 4, 4);
    s += "{" + std::to_string(a) + "," + std::to_string(b) + "}";
}
void put_arg(std::string& s, const HvxCpuLimit* r) {
    put_record(s, r);
}
void put_arg(std::string& s, const HvxIoLimit* r) {
    put_record(s, r);
}
void put_arg(std::string& s, const HvxMemGuarantee* r) {
    put_record(s, r);
}
// Catches the pointer types that no overload above names. The target is not read, since it may be
// uninitialised before the call; for a string getter's size pointer this means that the capacity
// passed in does not appear in the journal.
template <class T>
void put_arg(std::string& s, T* p) {  // an out-parameter
    s += p == nullptr ? "NULL" : "&";
}

// Joins the arguments with ", " in parameter order. The comma fold runs from left to right, and
// `first` suppresses the separator before the first argument, so 7 and "a" give 7, "a". An entry
// point without parameters gives an empty string.
template <class... A>
std::string summarize(A... args) {
    std::string s;
    // With an empty parameter pack the fold vanishes and nothing reads this variable, hence the
    // attribute.
    [[maybe_unused]] bool first = true;
    ((s += first ? "" : ", ", first = false, put_arg(s, args)), ...);
    return s;
}

// The common path of the exported calls: journal, then fault rules, then the implementation. R is
// either HvxResult or a job handle, and the two differ in how a fault is delivered: a result code
// can be returned directly, while a job call has to return a job that carries the code.
template <class R, class Summary, class Body>
R enter(Ep ep, Summary&& summary, Body&& body) {
    try {
        Control& control = Control::instance();
        // The summary is passed as a callable so that its text is built just when the journal is
        // on. The line is written before the fault check and the body, so refused calls and calls
        // that throw are in the journal too.
        if (control.journal_on()) {
            control.journal(ep, summary());
        }
        // Asked without an index, so a rule that names an index does not fire here. The by-index
        // getters ask a second time with theirs.
        if (auto code = control.take_fault(ep)) {
            if constexpr (std::is_same_v<R, HvxResult>) {
                return *code;
            } else {
                // The body still runs, because a job object is needed to deliver the code.
                // server_job and vm_job pick the value up through take_injected and hand it to
                // start_job.
                t_injected = code;
                R r = body();
                // A body that returns before take_injected, as the job helpers do when the library
                // is not initialised, leaves the value set. Clearing it here keeps it from hitting
                // a later job call on this thread.
                t_injected.reset();
                return r;
            }
        }
        return body();
    } catch (...) {
        // The exception may have come before the body consumed the fault or before the reset
        // above, so the thread's slot is emptied on this path as well.
        t_injected.reset();
        if constexpr (std::is_same_v<R, HvxResult>) {
            return HVX_ERR_UNEXPECTED;
        } else {
            // A job entry point has no result code of its own to return, so a null handle is its
            // sign of failure.
            return nullptr;
        }
    }
}

}  // namespace

// ---- implementations ---------------------------------------------------------------------------

namespace impl {

namespace {

// For code that runs after its caller has already seen an initialised library. It throws when
// HvxApi_Deinit got in between, and enter turns the exception into HVX_ERR_UNEXPECTED.
std::shared_ptr<Sim> sim_or_throw() {
    auto s = current_sim();
    if (!s) {
        throw std::runtime_error("not initialised");
    }
    return s;
}

// Copies a text to a string getter's caller, honouring the text rules of the entry point.
HvxResult put_text(Ep ep, std::string text, char* buf, uint32_t* size) {
    // Size is both input and output: the capacity on a fetch, the needed bytes on return. Without
    // it neither kind of call can be answered, so this is refused before a text rule is consulted.
    if (size == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    // A null buffer makes the call a size query. Callers are expected to call twice: for "web1"
    // the query answers 5, and the fetch with five bytes copies the four characters and the NUL.
    const bool fetch = buf != nullptr;
    // Looked up once and kept, so the whole call acts on a single mode even if a rule is changed
    // by a control command in the meantime.
    const TextMode mode = Control::instance().text_mode(ep);
    switch (mode) {
        case TextMode::InvalidUtf8:
            // 0xC3 opens a two-byte UTF-8 sequence but is followed by an opening parenthesis, and
            // 0xFF cannot occur in UTF-8, so a decoder meets both a broken sequence and an
            // impossible byte.
            text = "bad \xc3\x28 text \xff";
            break;
        case TextMode::Empty:
            text.clear();
            break;
        case TextMode::Long256:
            text.assign(256, 'x');
            break;
        case TextMode::Growing:
            // The query keeps reporting the true size and the fetch sees 20 bytes more. For "web1"
            // the query answers 5, the fetch then needs 25, and a caller with five bytes gets
            // HVX_ERR_BUFFER_TOO_SMALL with 25 in size.
            if (fetch) {
                text += " (changed meanwhile)";
            }
            break;
        case TextMode::Shrinking:
            // The fetch succeeds with less than was announced: "web1" was announced as 5 bytes and
            // arrives as "we" with size 3. A caller that trusts the size of its first query would
            // read stale bytes.
            if (fetch) {
                text.resize(text.size() / 2);
            }
            break;
        default:
            break;
    }
    const auto len = static_cast<uint32_t>(text.size());
    // Here size is taken as the capacity and left unchanged. The caller's buffer is full to its
    // last byte and holds no terminator; the size query in this mode falls through and answers
    // normally.
    if (mode == TextMode::Fill && fetch) {
        std::memset(buf, 'x', *size);
        return HVX_OK;
    }
    // Applies to the query and the fetch alike. The fetch returns HVX_OK without touching the
    // buffer, so the caller finds in it whatever was there before.
    if (mode == TextMode::Size0) {
        *size = 0;
        return HVX_OK;
    }
    // The terminator normally counts towards the size, so an empty text needs one byte. In NoNul
    // mode "web1" needs 4 bytes instead of 5, and the terminator is not written further down
    // either.
    const uint32_t need = mode == TextMode::NoNul ? len : len + 1;
    if (!fetch) {
        *size = need;
        return HVX_OK;
    }
    // Nothing is copied when the buffer is too small, not even a part of the text. The needed size
    // goes back to the caller, who can allocate that much and fetch again.
    if (*size < need) {
        *size = need;
        return HVX_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buf, text.data(), len);
    if (mode != TextMode::NoNul) {
        buf[len] = '\0';
    }
    *size = need;
    return HVX_OK;
}

// Resolves a handle to an object of type T and runs f on it. The local shared pointers keep the
// simulator and the object alive until f returns, even if another thread frees the handle. It
// takes no object lock, so f has to lock whatever can change.
template <class T, class F>
HvxResult with(HvxHandle h, F&& f) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<T> o;
    // HVX_OK is 0, so a non-zero code is an error. This form is used throughout: find_as fills `o`
    // on success, and its own code goes to the caller otherwise.
    if (auto rc = s->registry.find_as(h, o)) {
        return rc;
    }
    return f(*o);
}

// Runs f with the configuration copy locked. The text getters built on it copy the field inside f
// and call put_text after the lock is gone, so the caller's buffer is written without holding it.
template <class F>
HvxResult with_vm(HvxHandle h, F&& f) {
    return with<VmConfigObj>(h, [&](VmConfigObj& o) {
        std::lock_guard lock(o.mu);
        return f(o, o.vm);
    });
}

// A change of the configuration copy: refused for a registered VM outside an edit.
template <class F>
HvxResult change_vm(HvxHandle h, F&& f) {
    // Whether the copy may change is asked under the same lock as the change itself.
    // HvxVm_CommitEx closes an edit under that lock too, so an edit cannot end between the check
    // and the write.
    return with_vm(h, [&](VmConfigObj& o, Vm& vm) -> HvxResult {
        if (auto rc = o.changeable()) {
            return rc;
        }
        return f(o, vm);
    });
}

// Returns a pointer into vm.devices, to be used under the lock of the configuration copy and not
// kept past it, since adding or removing a device may move the entries. Null means that the device
// has been removed.
VmDevice* find_device(Vm& vm, uint64_t uid) {
    for (auto& d : vm.devices) {
        if (d.uid == uid) {
            return &d;
        }
    }
    return nullptr;
}

// kind 0: any device kind. `change`: the call changes the device, which its configuration
// copy must allow.
template <class F>
HvxResult with_dev(HvxHandle h, uint32_t kind, F&& f, bool change = false) {
    // A device handle holds the copy and the device's uid, not a pointer, so the device is looked
    // up again on each call. The checks run in a fixed order: existence, kind, then permission to
    // change. A disk handle passed to a network setter therefore gets HVX_ERR_WRONG_TYPE even
    // outside an edit.
    return with<VmDeviceObj>(h, [&](VmDeviceObj& o) -> HvxResult {
        std::lock_guard lock(o.cfg->mu);
        VmDevice* d = find_device(o.cfg->vm, o.uid);
        if (d == nullptr) {
            return HVX_ERR_DEVICE_NOT_FOUND;
        }
        if (kind != 0 && d->kind != kind) {
            return HVX_ERR_WRONG_TYPE;
        }
        if (change) {
            if (auto rc = o.cfg->changeable()) {
                return rc;
            }
        }
        return f(*d);
    });
}

// Network objects have no edit state, so reads and writes both come through here without a
// permission check. A change stays in the object; the host's list is touched by the jobs that add
// or delete a network.
template <class F>
HvxResult with_vn(HvxHandle h, F&& f) {
    return with<VnObj>(h, [&](VnObj& o) {
        std::lock_guard lock(o.mu);
        return f(o.vn);
    });
}

// Turns an object into a handle for the caller. The null check comes before the registry call, so
// a refused call does not create a handle that nobody could free.
HvxResult hand_out(const std::shared_ptr<Object>& obj, HvxHandle* out) {
    if (out == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    *out = sim_or_throw()->registry.hand_out(obj);
    return HVX_OK;
}

// Maps a device kind to the type that its handle reports. Zero means that the kind is not
// supported, which the callers answer with HVX_ERR_INVALID_ARG before they touch the
// configuration.
uint32_t device_handle_type(uint32_t kind) {
    switch (kind) {
        case HVX_DEV_TYPE_OPTICAL_DISK:
            return HVX_HANDLE_TYPE_VM_CDROM;
        case HVX_DEV_TYPE_HARD_DISK:
            return HVX_HANDLE_TYPE_VM_HARD_DISK;
        case HVX_DEV_TYPE_NET_ADAPTER:
            return HVX_HANDLE_TYPE_VM_NET_ADAPTER;
        case HVX_DEV_TYPE_SOUND:
            return HVX_HANDLE_TYPE_VM_SOUND;
        case HVX_DEV_TYPE_USB:
            return HVX_HANDLE_TYPE_VM_USB;
        default:
            return 0;
    }
}

// A MAC address that no other device of this library instance got.
std::string new_mac() {
    // The counter is set up once per process and advanced atomically, so concurrent calls get
    // different numbers. A value of 0x1A2B3C gives 001C421A2B3C. Only the low 24 bits are used, so
    // addresses repeat after 16,777,216 calls.
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::rand())};
    char mac[16];
    std::snprintf(mac, sizeof mac, "001C42%06X", counter.fetch_add(1) & 0xffffffu);
    return mac;
}

// Uniqueness within the process rests on the counter, which the last group carries in full; the
// random first group just varies the look. The fixed 4 and a sit where a random UUID has its
// version and variant. For n = 1 the result ends in -0001-4000-a001-000000000001}.
std::string new_uuid() {
    static std::atomic<uint64_t> counter{1};
    uint64_t n = counter.fetch_add(1);
    char buf[64];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-4%03x-a%03x-%012" PRIx64 "}",
                  static_cast<uint32_t>(std::rand()), static_cast<uint32_t>(n & 0xffff),
                  static_cast<uint32_t>((n >> 16) & 0xfff), static_cast<uint32_t>(n & 0xfff), n);
    return buf;
}

// The issuer of a VM event is the VM's uuid. Network changes, in contrast, name the host's uuid as
// their issuer.
EventSpec vm_event(uint32_t type, const std::string& uuid) {
    EventSpec ev;
    ev.type = type;
    ev.issuer = uuid;
    return ev;
}

// Adds the new state as a parameter, so a listener can read it from the event with
// HvxEvtPrm_ToInt32 and need not query the VM, which may have moved on to another state by then.
EventSpec state_event(const std::string& uuid, uint32_t state) {
    EventSpec ev = vm_event(HVX_EVENT_VM_STATE_CHANGED, uuid);
    ev.params.push_back({"vm_state", HVX_PARAM_TYPE_INT32, static_cast<int32_t>(state), {}});
    return ev;
}

// Why a server object cannot run a job now, or HVX_OK.
HvxResult session_state(ServerObj& srv) {
    // The lost connection is tested first because logged_in can still be set after a disconnect.
    // Such a session reports HVX_ERR_CONNECTION_LOST rather than HVX_ERR_NOT_LOGGED_IN, so a
    // caller can tell a dropped session from one that was not opened.
    std::lock_guard lock(srv.mu);
    if (srv.disconnected) {
        return HVX_ERR_CONNECTION_LOST;
    }
    return srv.logged_in ? HVX_OK : HVX_ERR_NOT_LOGGED_IN;
}

// The index is -1 for the local host and otherwise a position in the simulator's list of remotes.
// It is returned by value, so a later login or logoff does not change what the caller holds.
int host_of(ServerObj& srv) {
    std::lock_guard lock(srv.mu);
    return srv.host_index;
}

// The session check runs as the job's first step, so a disconnect while the job waits counts.
JobStep checked(const std::shared_ptr<ServerObj>& srv, JobStep step) {
    // The closure owns a reference to the server object, so the caller may free the handle while
    // the job waits. A null step is allowed and means that the session check is the whole step.
    return [srv, step = std::move(step)](Sim& s) {
        if (auto rc = session_state(*srv)) {
            return JobOutcome{rc, {}, {}};
        }
        return step ? step(s) : JobOutcome{};
    };
}

// Builds a job on a server handle. A null return means that the library is not initialised; a bad
// handle still gives a job, one that was refused with the lookup's code. Login and logoff pass
// false for needs_session, as they are the jobs that open and close sessions.
HvxHandle server_job(HvxHandle h, uint32_t op, bool needs_session,
                     std::function<JobOutcome(Sim&, const std::shared_ptr<ServerObj>&)> finish) {
    auto s = current_sim();
    if (!s) {
        return nullptr;
    }
    // Taken before the handle lookup, so the fault is consumed on each path from here on. With a
    // bad handle the lookup's code wins and the fault is dropped.
    auto injected = take_injected();
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(h, srv)) {
        return s->refused_job(nullptr, op, rc);
    }
    // The real work sits in the second step and the session check in the first. The session is not
    // checked again before `finish`, so a disconnect after the first step has passed does not stop
    // the work here.
    JobStep step = [srv, finish = std::move(finish)](Sim& sim) { return finish(sim, srv); };
    JobStep start = needs_session ? checked(srv, nullptr) : nullptr;
    return s->start_job(srv, op, std::move(start), std::move(step), injected);
}

// A job on a VM configuration copy: reported to the server object the copy came from.
using VmStep = std::function<JobOutcome(Sim&, int host, const std::shared_ptr<VmConfigObj>&)>;
// Like server_job, but for a configuration handle: the job belongs to the server object that the
// copy was obtained from, whose session and host decide where it acts. `start` may be null,
// `finish` may not.
HvxHandle vm_job(HvxHandle h, uint32_t op, VmStep start, VmStep finish) {
    auto s = current_sim();
    if (!s) {
        return nullptr;
    }
    auto injected = take_injected();
    std::shared_ptr<VmConfigObj> cfg;
    if (auto rc = s->registry.find_as(h, cfg)) {
        return s->refused_job(nullptr, op, rc);
    }
    auto srv = cfg->origin;
    // The session check comes first for each VM job. Jobs without a start of their own, such as
    // register and commit, have nothing more to do in this step.
    JobStep first = [srv, cfg, start = std::move(start)](Sim& sim) {
        if (auto rc = session_state(*srv)) {
            return JobOutcome{rc, {}, {}};
        }
        return start ? start(sim, host_of(*srv), cfg) : JobOutcome{};
    };
    // The host is looked up again when this step runs instead of being remembered from the first
    // one, so it is the host the server object is on at that moment.
    JobStep second = [srv, cfg, finish = std::move(finish)](Sim& sim) {
        return finish(sim, host_of(*srv), cfg);
    };
    return s->start_job(srv, op, std::move(first), std::move(second), injected);
}

// The host's identity of the VM the copy stands for.
std::string uuid_of(VmConfigObj& cfg) {
    std::lock_guard lock(cfg.mu);
    // This differs from vm.uuid while an edit that sets a new uuid is open: the host still lists
    // the VM under the old one until HvxVm_CommitEx. Lookups on the host must therefore use
    // host_id.
    return cfg.host_id;
}

bool registered(VmConfigObj& cfg) {
    std::lock_guard lock(cfg.mu);
    return cfg.registered;
}

// Moves a VM into one state and queues the event for it. The caller holds host_mu, since the VM is
// the host's own entry. Calling it once per state makes listeners see the intermediate states, in
// order.
void set_state(Sim& s, int host, Vm& vm, uint32_t state, JobOutcome& out) {
    vm.state = state;
    // A port is given on reaching RUNNING if the VM wants one and has none. STOPPED and SUSPENDED
    // take it away, while the other states leave it alone, so a VM that is paused and resumed
    // keeps its port number.
    if (state == HVX_VMS_RUNNING && vm.vnc_port == 0 && vm.wants_vnc_port()) {
        vm.vnc_port = s.next_vnc_port(host);
    } else if (state == HVX_VMS_STOPPED || state == HVX_VMS_SUSPENDED) {
        vm.vnc_port = 0;
    }
    out.events.push_back({host, state_event(vm.uuid, state)});
}

// A run-state change: `plan` maps the current state to the intermediate states entered when
// the job starts and the states entered when it ends; no plan means the change is refused.
struct Plan {
    // May be empty: stopping a suspended VM has no intermediate state, so its job starts without a
    // change or an event.
    std::vector<uint32_t> begin;
    // May hold several states, entered one after the other when the job ends. A restart uses this
    // to report STARTING and then RUNNING.
    std::vector<uint32_t> end;
};
using Planner = std::function<std::optional<Plan>(uint32_t state)>;

// The two steps of a run-state job. The planner sees the state the VM has when the job starts, not
// the one at the time of the call, so the decision accounts for whatever other jobs did in
// between.
HvxHandle state_job(HvxHandle h, uint32_t op, Planner planner) {
    // Shared between the two closures: the first step stores the planned end states and the second
    // one enters them. A plain captured vector would give each closure its own copy, and the
    // second would find it empty.
    auto end_states = std::make_shared<std::vector<uint32_t>>();
    VmStep start = [planner = std::move(planner), end_states](
                       Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) {
        if (!registered(*cfg)) {
            return JobOutcome{HVX_ERR_NOT_REGISTERED, {}, {}};
        }
        // The copy's lock is taken and released inside uuid_of before host_mu is locked. Jobs that
        // need both at once lock host_mu first, so holding the copy's lock here while waiting for
        // host_mu would risk a deadlock.
        auto uuid = uuid_of(*cfg);
        std::lock_guard lock(s.host_mu);
        Vm* vm = s.host(host).find_vm(uuid);
        if (vm == nullptr) {
            return JobOutcome{HVX_ERR_VM_NOT_FOUND, {}, {}};
        }
        // For a stopped VM and HvxVm_Start the plan is {STARTING} now and {RUNNING} at the end. A
        // state that the planner does not accept ends the job before anything has changed or an
        // event was queued.
        auto plan = planner(vm->state);
        if (!plan) {
            return JobOutcome{HVX_ERR_INVALID_VM_STATE, {}, {}};
        }
        JobOutcome out;
        for (uint32_t st : plan->begin) {
            set_state(s, host, *vm, st, out);
        }
        *end_states = plan->end;
        return out;
    };
    VmStep finish = [end_states](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) {
        auto uuid = uuid_of(*cfg);
        std::lock_guard lock(s.host_mu);
        // host_mu was free between the two steps, so the VM may have been deleted and its entry
        // may have moved. It is looked up anew by uuid; a pointer kept from the first step could
        // dangle.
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

// Last step of the plain value getters, which gives them the same answer to a null out-pointer. It
// runs after the handle has been resolved, so a bad handle is reported ahead of a null pointer.
template <class T>
HvxResult put(T* out, T value) {
    if (out == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    *out = value;
    return HVX_OK;
}

}  // namespace

// ---- HvxApi_ -----------------------------------------------------------------------------------

HvxResult HvxApi_Init(uint32_t version) {
    std::lock_guard lock(g_init_mu);
    // Initialisation is not counted. A second call succeeds at once, without looking at its
    // version or reading a scenario, and a single HvxApi_Deinit ends the library however often
    // this was called.
    if (current_sim()) {
        return HVX_OK;
    }
    if (version != HVX_API_VERSION_CURRENT && version != HVX_API_VERSION_LEGACY) {
        return HVX_ERR_UNSUPPORTED_VERSION;
    }
    Scenario scenario;
    const char* path = std::getenv("HVX_SIM_SCENARIO");
    // An empty variable counts as unset and selects the built-in scenario. A path that cannot be
    // read is an error rather than a silent fall-back, so a test does not run against the wrong
    // hosts.
    if (path != nullptr && *path != '\0') {
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "hvx-sim: cannot read the scenario file %s\n", path);
            return HVX_ERR_INVALID_ARG;
        }
        std::stringstream text;
        text << in.rdbuf();
        // Caught here so that the reason reaches stderr and the caller gets HVX_ERR_INVALID_ARG.
        // Left to enter, the exception would become HVX_ERR_UNEXPECTED and its text would be lost.
        try {
            scenario = parse_scenario(text.str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "hvx-sim: bad scenario file %s: %s\n", path, e.what());
            return HVX_ERR_INVALID_ARG;
        }
    } else {
        scenario = default_scenario();
    }
    {
        // The lock covers the construction, so another thread sees either no simulator or a
        // complete one. A failure in the steps before leaves g_sim null, and initialisation can be
        // tried again.
        std::lock_guard sim_lock(g_sim_mu);
        g_sim = std::make_shared<Sim>(std::move(scenario));
    }
    // Started last, so that g_sim is already set by the time the socket can receive a command.
    g_socket = ControlSocket::start_from_env();
    return HVX_OK;
}

HvxResult HvxApi_Deinit() {
    std::lock_guard lock(g_init_mu);
    // Declared outside the inner block so that the teardown below can use the simulator after
    // g_sim_mu has been released.
    std::shared_ptr<Sim> sim;
    {
        std::lock_guard sim_lock(g_sim_mu);
        if (!g_sim) {
            return HVX_ERR_NOT_INITIALIZED;
        }
        if (g_sim->on_worker_thread()) {
            return HVX_ERR_UNEXPECTED;  // a callback cannot wait for its own thread to end
        }
        // From here on other calls find the library not initialised. Because the lock ends with
        // this block, a callback that enters the library during shutdown gets that answer instead
        // of blocking on g_sim_mu.
        sim.swap(g_sim);
    }
    // The teardown reverses the set-up: the control socket goes first, then the simulator is shut
    // down, and the handles are dropped last. Calls still in progress keep their own shared_ptr,
    // so the Sim object itself may outlive this function.
    g_socket.reset();
    sim->shutdown();
    sim->registry.clear();
    return HVX_OK;
}

HvxResult HvxApi_SwitchConsoleLogging(uint32_t) {
    return HVX_OK;  // the simulated library writes no console log
}

HvxResult HvxApi_CreateStringsList(HvxHandle* list) {
    if (!current_sim()) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    return hand_out(std::make_shared<StringsListObj>(), list);
}

HvxResult HvxApi_GuestToString(uint32_t code, char* buf, uint32_t* size) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    // The name is copied while host_mu is held and written to the caller after the lock is
    // released. It comes from the local host (index -1), whichever server the caller is logged in
    // to.
    std::optional<std::string> name;
    {
        std::lock_guard lock(s->host_mu);
        name = s->host(-1).guest_name(code);
    }
    // An unknown code is an error and not an empty text, so callers can tell a missing name from a
    // blank one.
    if (!name) {
        return HVX_ERR_INVALID_ARG;
    }
    return put_text(Ep::HvxApi_GuestToString, *name, buf, size);
}

// ---- HvxHandle_ --------------------------------------------------------------------------------

HvxResult HvxHandle_AddRef(HvxHandle h) {
    auto s = current_sim();
    return s ? s->registry.add_ref(h) : HVX_ERR_NOT_INITIALIZED;
}

HvxResult HvxHandle_Free(HvxHandle h) {
    auto s = current_sim();
    return s ? s->registry.release(h) : HVX_ERR_NOT_INITIALIZED;
}

HvxResult HvxHandle_GetType(HvxHandle h, uint32_t* type) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    // Uses find instead of find_as because a handle of whatever type is acceptable here; the
    // question is which type it has.
    auto obj = s->registry.find(h);
    if (!obj) {
        return HVX_ERR_INVALID_HANDLE;
    }
    return put(type, obj->type());
}

// ---- HvxStrList_, HvxOpTypeList_ ---------------------------------------------------------------

HvxResult HvxStrList_GetItemsCount(HvxHandle list, uint32_t* count) {
    return with<StringsListObj>(list, [&](StringsListObj& o) {
        std::lock_guard lock(o.mu);
        return put(count, static_cast<uint32_t>(o.items.size()));
    });
}

HvxResult HvxStrList_AddItem(HvxHandle list, const char* text) {
    if (text == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    return with<StringsListObj>(list, [&](StringsListObj& o) {
        std::lock_guard lock(o.mu);
        // Makes a copy of the text, so the caller may free or reuse its own at once.
        o.items.emplace_back(text);
        return HVX_OK;
    });
}

HvxResult HvxStrList_GetItem(HvxHandle list, uint32_t index, char* buf, uint32_t* size) {
    // This check is for rules that name an index, and it runs before the handle or the index is
    // validated. A rule can thus fail item 2 of a list while items 0 and 1 are still read
    // normally.
    if (auto code = Control::instance().take_fault(Ep::HvxStrList_GetItem, index)) {
        return *code;
    }
    std::string text;
    // The item is copied under the list's lock and delivered by put_text after it is released.
    // Items may be added between a caller's count and its fetch; an index past the end gives
    // HVX_ERR_INVALID_ARG.
    auto rc = with<StringsListObj>(list, [&](StringsListObj& o) {
        std::lock_guard lock(o.mu);
        if (index >= o.items.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        text = o.items[index];
        return HVX_OK;
    });
    return rc ? rc : put_text(Ep::HvxStrList_GetItem, std::move(text), buf, size);
}

HvxResult HvxOpTypeList_GetItemsCount(HvxHandle list, uint32_t* count) {
    return with<OpTypeListObj>(
        list, [&](OpTypeListObj& o) { return put(count, static_cast<uint32_t>(o.items.size())); });
}

HvxResult HvxOpTypeList_GetItem(HvxHandle list, uint32_t index, void* item) {
    if (auto code = Control::instance().take_fault(Ep::HvxOpTypeList_GetItem, index)) {
        return *code;
    }
    return with<OpTypeListObj>(list, [&](OpTypeListObj& o) {
        if (item == nullptr || index >= o.items.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        // The untyped item pointer takes one or two bytes depending on the list. Lists of OS types
        // have width 1 and lists of OS versions width 2, so the caller must pass a matching
        // variable: a one-byte target for a version list would be overrun.
        if (o.width == 1) {
            auto v = static_cast<uint8_t>(o.items[index]);
            std::memcpy(item, &v, 1);
        } else {
            uint16_t v = o.items[index];
            std::memcpy(item, &v, 2);
        }
        return HVX_OK;
    });
}

// ---- HvxJob_, HvxResult_ -----------------------------------------------------------------------

HvxResult HvxJob_GetStatus(HvxHandle job, uint32_t* status) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<JobObj> j;
    if (auto rc = s->registry.find_as(job, j)) {
        return rc;
    }
    // The status comes from Sim::read_status and not from a field, so this function needs the
    // simulator and the job's shared pointer and does not go through `with`.
    return put(status, s->read_status(j));
}

// Two codes are involved: the return value says whether the query worked, and the one written to
// `code` is the job's own outcome. HVX_OK returned here does not mean that the job succeeded.
HvxResult HvxJob_GetRetCode(HvxHandle job, HvxResult* code) {
    return with<JobObj>(job, [&](JobObj& j) {
        std::lock_guard lock(j.mu);
        return put(code, j.rc);
    });
}

HvxResult HvxJob_GetResult(HvxHandle job, HvxHandle* result) {
    std::shared_ptr<ResultObj> r;
    // Picks up the result under the job's lock and makes the handle after it is released. A job
    // without a result object answers HVX_ERR_NO_DATA.
    auto rc = with<JobObj>(job, [&](JobObj& j) {
        std::lock_guard lock(j.mu);
        r = j.result;
        return r ? HVX_OK : HVX_ERR_NO_DATA;
    });
    return rc ? rc : hand_out(r, result);
}

HvxResult HvxJob_GetOpCode(HvxHandle job, uint32_t* op) {
    return with<JobObj>(job, [&](JobObj& j) { return put(op, j.op); });
}

HvxResult HvxJob_Wait(HvxHandle job, uint32_t timeout_ms) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    if (s->on_worker_thread()) {
        return HVX_ERR_INVALID_ARG;  // the job could only end on this very thread
    }
    return with<JobObj>(job, [&](JobObj& j) {
        std::unique_lock lock(j.mu);
        // The predicate guards against spurious wake-ups and returns at once for a job that has
        // already ended, so a timeout of 0 works as a poll. The job's lock is released while
        // waiting, which lets the job finish. HVX_OK says that the job ended, not that it
        // succeeded.
        bool done = j.done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return j.finalized; });
        return done ? HVX_OK : HVX_ERR_TIMEOUT;
    });
}

HvxResult HvxJob_Cancel(HvxHandle job) {
    // Looks the handle up although nothing is cancelled, so a bad handle is still reported as such
    // and a valid job gets HVX_ERR_UNIMPLEMENTED.
    return with<JobObj>(job, [](JobObj&) { return HVX_ERR_UNIMPLEMENTED; });
}

HvxResult HvxResult_GetParamsCount(HvxHandle result, uint32_t* count) {
    return with<ResultObj>(
        result, [&](ResultObj& r) { return put(count, static_cast<uint32_t>(r.params.size())); });
}

// Returns a handle to one entry of a job's result, for instance one VM of a VM list. An index past
// the end is HVX_ERR_INVALID_ARG, whereas HvxResult_GetParam, which takes no index, answers
// HVX_ERR_NO_DATA for an empty result.
HvxResult HvxResult_GetParamByIndex(HvxHandle result, uint32_t index, HvxHandle* out) {
    if (auto code = Control::instance().take_fault(Ep::HvxResult_GetParamByIndex, index)) {
        return *code;
    }
    std::shared_ptr<Object> p;
    auto rc = with<ResultObj>(result, [&](ResultObj& r) {
        if (index >= r.params.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        p = r.params[index];
        return HVX_OK;
    });
    return rc ? rc : hand_out(p, out);
}

// Shortcut for jobs with a single result, such as HvxSrv_GetVmConfig: it hands out the first entry
// and ignores the others.
HvxResult HvxResult_GetParam(HvxHandle result, HvxHandle* out) {
    std::shared_ptr<Object> p;
    auto rc = with<ResultObj>(result, [&](ResultObj& r) {
        if (r.params.empty()) {
            return HVX_ERR_NO_DATA;
        }
        p = r.params.front();
        return HVX_OK;
    });
    return rc ? rc : hand_out(p, out);
}

// ---- HvxEvent_, HvxEvtPrm_ ---------------------------------------------------------------------

HvxResult HvxEvent_GetType(HvxHandle event, uint32_t* type) {
    return with<EventObj>(event, [&](EventObj& e) { return put(type, e.event_type); });
}

HvxResult HvxEvent_GetServer(HvxHandle event, HvxHandle* server) {
    // The event refers to the server object itself, so the handle given out leads to the same
    // session that the event belongs to, not to a new one.
    std::shared_ptr<ServerObj> srv;
    auto rc = with<EventObj>(event, [&](EventObj& e) {
        srv = e.server;
        return HVX_OK;
    });
    return rc ? rc : hand_out(srv, server);
}

HvxResult HvxEvent_GetParamsCount(HvxHandle event, uint32_t* count) {
    return with<EventObj>(
        event, [&](EventObj& e) { return put(count, static_cast<uint32_t>(e.params.size())); });
}

HvxResult HvxEvent_GetParam(HvxHandle event, uint32_t index, HvxHandle* param) {
    if (auto code = Control::instance().take_fault(Ep::HvxEvent_GetParam, index)) {
        return *code;
    }
    std::shared_ptr<Object> p;
    auto rc = with<EventObj>(event, [&](EventObj& e) {
        if (index >= e.params.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        p = e.params[index];
        return HVX_OK;
    });
    return rc ? rc : hand_out(p, param);
}

HvxResult HvxEvent_GetIssuerId(HvxHandle event, char* buf, uint32_t* size) {
    std::string text;
    auto rc = with<EventObj>(event, [&](EventObj& e) {
        text = e.issuer;
        return HVX_OK;
    });
    return rc ? rc : put_text(Ep::HvxEvent_GetIssuerId, std::move(text), buf, size);
}

HvxResult HvxEvtPrm_GetName(HvxHandle param, char* buf, uint32_t* size) {
    std::string text;
    auto rc = with<EventParamObj>(param, [&](EventParamObj& p) {
        text = p.name;
        return HVX_OK;
    });
    return rc ? rc : put_text(Ep::HvxEvtPrm_GetName, std::move(text), buf, size);
}

HvxResult HvxEvtPrm_GetType(HvxHandle param, uint32_t* type) {
    return with<EventParamObj>(param, [&](EventParamObj& p) { return put(type, p.value_type); });
}

HvxResult HvxEvtPrm_ToInt32(HvxHandle param, int32_t* value) {
    return with<EventParamObj>(param, [&](EventParamObj& p) {
        // Signed and unsigned 32-bit parameters share int_value, so both can be read here. Other
        // types are refused before the out-pointer is looked at.
        if (p.value_type != HVX_PARAM_TYPE_INT32 && p.value_type != HVX_PARAM_TYPE_UINT32) {
            return HVX_ERR_WRONG_TYPE;
        }
        return put(value, p.int_value);
    });
}

// ---- HvxDbg_ -----------------------------------------------------------------------------------

namespace {
// One row of a lookup table. The texts are string literals, and their address is what callers
// receive, so it stays valid without being freed.
struct CodeText {
    uint32_t code;
    const char* text;
};
// Codes are kept as unsigned values because their top bit is set; the lookup casts its HvxResult
// to uint32_t to match. As a signed 32-bit number 0x80000252 reads -2147483054.
constexpr CodeText kResultTexts[] = {
    {0, "HVX_OK"},
    {0x80000001u, "HVX_ERR_UNEXPECTED"},
    {0x80000002u, "HVX_ERR_INVALID_ARG"},
    {0x80000003u, "HVX_ERR_INVALID_HANDLE"},
    {0x80000004u, "HVX_ERR_BUFFER_TOO_SMALL"},
    {0x80000005u, "HVX_ERR_OUT_OF_MEMORY"},
    {0x80000006u, "HVX_ERR_NOT_INITIALIZED"},
    {0x80000007u, "HVX_ERR_UNIMPLEMENTED"},
    {0x80000008u, "HVX_ERR_NO_DATA"},
    {0x80000009u, "HVX_ERR_SSH_KEY_UNREADABLE"},
    {0x8000000Au, "HVX_ERR_WRONG_TYPE"},
    {0x8000000Bu, "HVX_ERR_NOT_REGISTERED"},
    {0x80000100u, "HVX_ERR_NOT_LOGGED_IN"},
    {0x80000101u, "HVX_ERR_CONNECTION_LOST"},
    {0x80000102u, "HVX_ERR_HOST_UNREACHABLE"},
    {0x80000103u, "HVX_ERR_VM_NOT_FOUND"},
    {0x80000104u, "HVX_ERR_VM_ALREADY_EXISTS"},
    {0x80000105u, "HVX_ERR_VM_CONFIG_UNREADABLE"},
    {0x80000106u, "HVX_ERR_INVALID_VM_STATE"},
    {0x80000107u, "HVX_ERR_NO_EDIT_OPEN"},
    {0x80000108u, "HVX_ERR_VN_NOT_FOUND"},
    {0x80000109u, "HVX_ERR_VN_ALREADY_EXISTS"},
    {0x8000010Au, "HVX_ERR_NOT_A_TEMPLATE"},
    {0x8000010Bu, "HVX_ERR_DEVICE_NOT_FOUND"},
    {0x8000010Cu, "HVX_ERR_AUTH_FAILED"},
    {0x8000010Du, "HVX_ERR_CANCELLED"},
    {0x8000010Eu, "HVX_ERR_TIMEOUT"},
    {0x80000252u, "HVX_ERR_ALREADY_CONNECTED"},
    {0x80000422u, "HVX_ERR_UNSUPPORTED_VERSION"},
};
// The texts say HVX_HANDLE_ where the constants say HVX_HANDLE_TYPE_, so they must not be
// generated from the constants' names.
constexpr CodeText kHandleTypeTexts[] = {
    {HVX_HANDLE_TYPE_SERVER, "HVX_HANDLE_SERVER"},
    {HVX_HANDLE_TYPE_SERVER_CONFIG, "HVX_HANDLE_SERVER_CONFIG"},
    {HVX_HANDLE_TYPE_SERVER_INFO, "HVX_HANDLE_SERVER_INFO"},
    {HVX_HANDLE_TYPE_SRV_HARD_DISK, "HVX_HANDLE_SRV_HARD_DISK"},
    {HVX_HANDLE_TYPE_VM_CONFIG, "HVX_HANDLE_VM_CONFIG"},
    {HVX_HANDLE_TYPE_VM_INFO, "HVX_HANDLE_VM_INFO"},
    {HVX_HANDLE_TYPE_SRV_OPTICAL_DISK, "HVX_HANDLE_SRV_OPTICAL_DISK"},
    {HVX_HANDLE_TYPE_SRV_NET_ADAPTER, "HVX_HANDLE_SRV_NET_ADAPTER"},
    {HVX_HANDLE_TYPE_SRV_PCI_DEVICE, "HVX_HANDLE_SRV_PCI_DEVICE"},
    {HVX_HANDLE_TYPE_VM_HARD_DISK, "HVX_HANDLE_VM_HARD_DISK"},
    {HVX_HANDLE_TYPE_VM_NET_ADAPTER, "HVX_HANDLE_VM_NET_ADAPTER"},
    {HVX_HANDLE_TYPE_VM_SOUND, "HVX_HANDLE_VM_SOUND"},
    {HVX_HANDLE_TYPE_VM_USB, "HVX_HANDLE_VM_USB"},
    {HVX_HANDLE_TYPE_VM_CDROM, "HVX_HANDLE_VM_CDROM"},
    {HVX_HANDLE_TYPE_JOB, "HVX_HANDLE_JOB"},
    {HVX_HANDLE_TYPE_EVENT, "HVX_HANDLE_EVENT"},
    {HVX_HANDLE_TYPE_EVENT_PARAM, "HVX_HANDLE_EVENT_PARAM"},
    {HVX_HANDLE_TYPE_RESULT, "HVX_HANDLE_RESULT"},
    {HVX_HANDLE_TYPE_STRINGS_LIST, "HVX_HANDLE_STRINGS_LIST"},
    {HVX_HANDLE_TYPE_OP_TYPE_LIST, "HVX_HANDLE_OP_TYPE_LIST"},
    {HVX_HANDLE_TYPE_OSES_MATRIX, "HVX_HANDLE_OSES_MATRIX"},
    {HVX_HANDLE_TYPE_LOGIN_RESPONSE, "HVX_HANDLE_LOGIN_RESPONSE"},
    {HVX_HANDLE_TYPE_VN_CONFIG, "HVX_HANDLE_VN_CONFIG"},
    {HVX_HANDLE_TYPE_CT_TEMPLATE, "HVX_HANDLE_CT_TEMPLATE"},
};
constexpr CodeText kEventTexts[] = {
    {HVX_EVENT_VM_STATE_CHANGED, "HVX_EVENT_VM_STATE_CHANGED"},
    {HVX_EVENT_VM_CONFIG_CHANGED, "HVX_EVENT_VM_CONFIG_CHANGED"},
    {HVX_EVENT_VM_ADDED, "HVX_EVENT_VM_ADDED"},
    {HVX_EVENT_VM_DELETED, "HVX_EVENT_VM_DELETED"},
    {HVX_EVENT_SERVER_CONFIG_CHANGED, "HVX_EVENT_SERVER_CONFIG_CHANGED"},
    {HVX_EVENT_CONNECTION_LOST, "HVX_EVENT_CONNECTION_LOST"},
};
// Broken in the same two ways as the InvalidUtf8 text of put_text, but static, because the
// functions below return a pointer instead of filling a buffer.
constexpr const char* kInvalidUtf8Text = "HVX_\xc3\x28_\xff";

// Finds the text of a code by linear search and returns a pointer to static storage. `fallback`
// decides about unknown codes: with a text the call succeeds and returns that, with null it fails
// and leaves the out-pointer unwritten.
template <size_t N>
HvxResult code_text(Ep ep, const CodeText (&table)[N], uint32_t code, const char* fallback,
                    const char** text) {
    if (text == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    // InvalidUtf8 is the one text mode honoured here. The others are ignored, so a rule that
    // changes sizes or terminators has no effect on these three functions.
    if (Control::instance().text_mode(ep) == TextMode::InvalidUtf8) {
        *text = kInvalidUtf8Text;
        return HVX_OK;
    }
    for (const auto& e : table) {
        if (e.code == code) {
            *text = e.text;
            return HVX_OK;
        }
    }
    if (fallback == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    *text = fallback;
    return HVX_OK;
}
}  // namespace

HvxResult HvxDbg_GetHandlesNum(uint32_t* count, uint32_t type) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    return put(count, s->registry.count(type));
}

HvxResult HvxDbg_HvxResultToString(HvxResult code, const char** text) {
    // An unknown code has no text: the caller shows its own.
    return code_text(Ep::HvxDbg_HvxResultToString, kResultTexts, static_cast<uint32_t>(code),
                     nullptr, text);
}

HvxResult HvxDbg_HandleTypeToString(uint32_t type, const char** text) {
    return code_text(Ep::HvxDbg_HandleTypeToString, kHandleTypeTexts, type, "HVX_HANDLE_UNKNOWN",
                     text);
}

HvxResult HvxDbg_EventTypeToString(uint32_t type, const char** text) {
    return code_text(Ep::HvxDbg_EventTypeToString, kEventTexts, type, "HVX_EVENT_UNKNOWN", text);
}

// ---- HvxSrv_ -----------------------------------------------------------------------------------

HvxResult HvxSrv_Create(HvxHandle* server) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    // Checked before the object is created and tracked, so that a refused call leaves no server
    // object behind in the simulator.
    if (server == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    auto srv = std::make_shared<ServerObj>();
    // The simulator has to know the object as well as the registry, so it is tracked before its
    // handle goes out.
    s->track(srv);
    *server = s->registry.hand_out(srv);
    return HVX_OK;
}

HvxResult HvxSrv_RegEventHandler(HvxHandle server, HvxEventHandler handler, void* user_data) {
    if (handler == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    return with<ServerObj>(server, [&](ServerObj& srv) {
        // A registration is the pair of handler and user_data. Duplicates are not filtered, so
        // registering the same pair twice adds two entries. user_data is stored as given and not
        // looked into.
        auto reg = std::make_shared<Registration>();
        reg->handler = handler;
        reg->user_data = user_data;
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
    // Removal needs the same handler and user_data that were registered, and it is left to the
    // simulator instead of being done on srv.regs here.
    return s->unregister(srv, handler, user_data);
}

HvxHandle HvxSrv_LoginEx(HvxHandle server, const char* host, const char* user, const char* key,
                         const char*, uint32_t port, uint32_t, uint32_t, uint32_t) {
    // The job runs after this function may have returned, so the texts are copied now and captured
    // by value. A null host or user becomes an empty text.
    std::string host_text = host ? host : "";
    std::string user_text = user ? user : "";
    // What matters is whether a key was given. Its content is neither checked nor kept.
    bool has_key = key != nullptr && *key != '\0';
    return server_job(server, HVX_JOB_OP_LOGIN_REMOTE, false,
                      [=](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          int index = -1;
                          {
                              // The remotes are searched under host_mu, which is released before
                              // the server object is locked, so the two locks are not nested here.
                              std::lock_guard lock(s.host_mu);
                              for (size_t i = 0; i < s.remotes().size(); ++i) {
                                  const auto& r = s.remotes()[i];
                                  // Address and port must both match; an address with a different
                                  // port counts as unreachable. The position found becomes
                                  // host_index, so a match on the second remote gives 1.
                                  if (r.address == host_text && r.port == port) {
                                      index = static_cast<int>(i);
                                      // Credentials are judged as soon as a remote matches, so a
                                      // wrong address gives HVX_ERR_HOST_UNREACHABLE and a known
                                      // one with an empty user, or without a key where one is
                                      // required, gives HVX_ERR_AUTH_FAILED.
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
                          // A session whose connection was lost may log in again directly, which
                          // clears the disconnected flag. HvxSrv_LoginLocal differs: it insists on
                          // a logoff first.
                          if (srv->logged_in && !srv->disconnected) {
                              return {HVX_ERR_ALREADY_CONNECTED, {}, {}};
                          }
                          srv->logged_in = true;
                          srv->disconnected = false;
                          srv->host_index = index;
                          return {HVX_OK, {std::make_shared<LoginResponseObj>()}, {}};
                      });
}

HvxHandle HvxSrv_LoginLocal(HvxHandle server, const char*, uint32_t, uint32_t) {
    return server_job(server, HVX_JOB_OP_LOGIN_LOCAL, false,
                      [](Sim&, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          std::lock_guard lock(srv->mu);
                          if (srv->disconnected) {
                              return {HVX_ERR_CONNECTION_LOST, {}, {}};  // log off first
                          }
                          if (srv->logged_in) {
                              return {HVX_ERR_ALREADY_CONNECTED, {}, {}};
                          }
                          srv->logged_in = true;
                          // Index -1 selects the local host wherever host_of feeds Sim::host.
                          srv->host_index = -1;
                          return {HVX_OK, {std::make_shared<LoginResponseObj>()}, {}};
                      });
}

HvxHandle HvxSrv_Logoff(HvxHandle server) {
    return server_job(server, HVX_JOB_OP_LOGOFF, false,
                      [](Sim&, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          // Resets the three session fields together and succeeds without a
                          // session too. Clearing `disconnected` is what makes HvxSrv_LoginLocal
                          // possible again after a lost connection.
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
            // Read before host_mu is taken, because host_of locks the server object. The other
            // list jobs on a server keep the same order.
            int host = host_of(*srv);
            std::lock_guard lock(s.host_mu);
            return {HVX_OK, {std::make_shared<SrvConfigObj>(s.host(host).config)}, {}};
        });
}

HvxResult HvxSrv_GetServerInfo(HvxHandle server, HvxHandle* info) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(server, srv)) {
        return rc;
    }
    // There is no job here, so the session check that server_job puts into a job's first step is
    // made directly, and its code is the call's own result.
    if (auto rc = session_state(*srv)) {
        return rc;
    }
    int host = host_of(*srv);
    std::shared_ptr<SrvInfoObj> obj;
    {
        std::lock_guard lock(s->host_mu);
        const auto& cfg = s->host(host).config;
        obj = std::make_shared<SrvInfoObj>(cfg.uuid, cfg.hostname);
    }
    return hand_out(obj, info);
}

HvxResult HvxSrv_CreateVm(HvxHandle server, HvxHandle* vm) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(server, srv)) {
        return rc;
    }
    // An empty copy marked as not registered. No host knows the VM yet and no session is needed;
    // the caller fills the copy in and HvxVm_RegEx puts it on the host.
    return hand_out(std::make_shared<VmConfigObj>(Vm{}, false, srv), vm);
}

HvxHandle HvxSrv_GetVmListEx(HvxHandle server, uint32_t) {
    return server_job(server, HVX_JOB_OP_GET_VM_LIST, true,
                      [](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          int host = host_of(*srv);
                          JobOutcome out;
                          std::lock_guard lock(s.host_mu);
                          const auto& vms = s.host(host).vms;
                          out.params.reserve(vms.size());
                          for (const auto& vm : vms) {
                              // One configuration copy per VM, marked as registered and tied to
                              // this server object, which later VM jobs on the copy will use.
                              // Changes made on the host afterwards do not show in it until an
                              // edit is begun.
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

HvxHandle HvxSrv_GetVmConfig(HvxHandle server, const char* id, uint32_t id_len) {
    std::optional<std::string> key;
    if (id != nullptr) {
        // Reads at most id_len bytes and stops earlier at a NUL, so the id need not be terminated:
        // "web1" with a length of 3 is looked up as "web". The copy is needed because the lookup
        // happens later, in the job.
        key = std::string(id, strnlen(id, id_len));
    }
    return server_job(server, HVX_JOB_OP_GET_VM_CONFIG, true,
                      [key](Sim& s, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          // A null id is reported through the job, so the caller handles it like
                          // other failures of this operation instead of getting a null handle.
                          if (!key) {
                              return {HVX_ERR_INVALID_ARG, {}, {}};
                          }
                          int host = host_of(*srv);
                          std::lock_guard lock(s.host_mu);
                          Vm* vm = s.host(host).find_vm(*key);
                          if (vm == nullptr) {
                              // An unknown id is answered with HVX_ERR_VM_CONFIG_UNREADABLE here,
                              // not with the HVX_ERR_VM_NOT_FOUND that the run-state jobs use.
                              // Callers that look for a missing VM must expect both.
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
    auto s = current_sim();
    std::shared_ptr<VnObj> vn;
    // A bad network handle is remembered as null and reported by the job. That way the caller gets
    // a job with HVX_ERR_INVALID_HANDLE, as it does for a bad server handle.
    if (s && s->registry.find_as(vn_handle, vn) != HVX_OK) {
        vn = nullptr;
    }
    return server_job(server, op, true,
                      [vn, add](Sim& sim, const std::shared_ptr<ServerObj>& srv) -> JobOutcome {
                          if (!vn) {
                              return {HVX_ERR_INVALID_HANDLE, {}, {}};
                          }
                          // The fields are copied when the job runs, not when it is requested, so
                          // a change made to the object in between is included. The object's lock
                          // is released again before host_mu is taken.
                          Vn data = vn->locked([](Vn& v) { return v; });
                          if (data.id.empty()) {
                              return {HVX_ERR_INVALID_ARG, {}, {}};
                          }
                          int host = host_of(*srv);
                          std::lock_guard lock(sim.host_mu);
                          Host& h = sim.host(host);
                          Vn* existing = h.find_vn(data.id);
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
                              // Example: a host lists "lan" with VLAN 10 and again with VLAN 20.
                              // An object read from the second equals just that entry, which is
                              // then the one erased. If the object was edited after it was read,
                              // nothing is equal and the identifier decides.
                              if (it == h.vns.end()) {
                                  it = std::find_if(h.vns.begin(), h.vns.end(),
                                                    [&](const Vn& v) { return v.id == data.id; });
                              }
                              h.vns.erase(it);
                          }
                          EventSpec ev;
                          ev.type = HVX_EVENT_SERVER_CONFIG_CHANGED;
                          ev.issuer = h.config.uuid;
                          // No result objects, one event. It goes out for the host that changed
                          // and names that host's uuid as issuer, since a network has no event
                          // type of its own.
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

HvxResult HvxSrv_GetSupportedOses(HvxHandle server, HvxHandle* matrix) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<ServerObj> srv;
    if (auto rc = s->registry.find_as(server, srv)) {
        return rc;
    }
    // No session check is made, so this also answers on a server object that has logged off;
    // logoff sets the index to -1, which is the local host.
    int host = host_of(*srv);
    std::shared_ptr<OsesMatrixObj> obj;
    {
        std::lock_guard lock(s->host_mu);
        obj = std::make_shared<OsesMatrixObj>(s->host(host).oses);
    }
    return hand_out(obj, matrix);
}

// ---- HvxSrvCfg_, HvxSrvInfo_, host devices -----------------------------------------------------

#define KORB_SIM_TEXT(NAME, T, EXPR)                                     \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with<T>(h, [&](T& o) {                                 \
            text = (EXPR);                                               \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
// Defines a getter for one value. VT is given to put explicitly because the expression may have
// another type than the out-parameter, in which case template deduction would fail.
#define KORB_SIM_VALUE(NAME, T, VT, EXPR)                              \
    HvxResult NAME(HvxHandle h, VT* out) {                             \
        return with<T>(h, [&](T& o) { return put<VT>(out, (EXPR)); }); \
    }

// The getters made by this macro and by KORB_SIM_TEXT take no lock on the object, so they suit
// objects that stay unchanged once handed out. Configuration copies and networks, which have
// setters, use their own macros that lock.
KORB_SIM_VALUE(HvxSrvCfg_GetHostRamSize, SrvConfigObj, uint32_t, o.cfg.ram_mib)
KORB_SIM_TEXT(HvxSrvCfg_GetCpuModel, SrvConfigObj, o.cfg.cpu_model)
KORB_SIM_VALUE(HvxSrvCfg_GetCpuCount, SrvConfigObj, uint32_t, o.cfg.cpu_count)
KORB_SIM_VALUE(HvxSrvCfg_GetCpuSpeed, SrvConfigObj, uint32_t, o.cfg.cpu_speed_mhz)
KORB_SIM_TEXT(HvxSrvCfg_GetHostOsStrPresentation, SrvConfigObj, o.cfg.os_text)
KORB_SIM_TEXT(HvxSrvCfg_GetHostname, SrvConfigObj, o.cfg.hostname)
KORB_SIM_VALUE(HvxSrvCfg_GetOpticalDisksCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.optical_disks.size()))
KORB_SIM_VALUE(HvxSrvCfg_GetHardDisksCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.hard_disks.size()))
KORB_SIM_VALUE(HvxSrvCfg_GetNetAdaptersCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.net_adapters.size()))
KORB_SIM_VALUE(HvxSrvCfg_GetGenericPciDevicesCount, SrvConfigObj, uint32_t,
               static_cast<uint32_t>(o.cfg.pci_devices.size()))

namespace {
// Shared body of the four host-device getters. `make` builds the object for an index, or returns
// null when the index is out of range, which becomes HVX_ERR_INVALID_ARG. The object is built
// inside `with` and handed out afterwards.
template <class Make>
HvxResult host_device(Ep ep, HvxHandle cfg, uint32_t index, HvxHandle* out, Make&& make) {
    if (auto code = Control::instance().take_fault(ep, index)) {
        return *code;
    }
    std::shared_ptr<SrvDeviceObj> dev;
    auto rc = with<SrvConfigObj>(cfg, [&](SrvConfigObj& o) {
        dev = make(o.cfg, index);
        return dev ? HVX_OK : HVX_ERR_INVALID_ARG;
    });
    return rc ? rc : hand_out(dev, out);
}
}  // namespace

HvxResult HvxSrvCfg_GetOpticalDisk(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetOpticalDisk, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           if (i < c.optical_disks.size()) {
                               // One class stands for the four kinds of host device; the type
                               // passed here is what tells their handles apart. Each getter fills
                               // in the fields that its kind has and leaves the rest at their
                               // defaults.
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_OPTICAL_DISK);
                               d->name = c.optical_disks[i].name;
                               d->dev_id = c.optical_disks[i].id;
                           }
                           return d;
                       });
}

HvxResult HvxSrvCfg_GetHardDisk(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetHardDisk, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           if (i < c.hard_disks.size()) {
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_HARD_DISK);
                               d->name = c.hard_disks[i].name;
                               d->dev_id = c.hard_disks[i].id;
                               d->size = c.hard_disks[i].size;
                           }
                           return d;
                       });
}

HvxResult HvxSrvCfg_GetNetAdapter(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetNetAdapter, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           if (i < c.net_adapters.size()) {
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_NET_ADAPTER);
                               d->name = c.net_adapters[i].name;
                               d->dev_id = c.net_adapters[i].id;
                               d->mac = c.net_adapters[i].mac;
                               d->vlan = c.net_adapters[i].vlan;
                               d->addresses = c.net_adapters[i].addresses;
                           }
                           return d;
                       });
}

HvxResult HvxSrvCfg_GetGenericPciDevice(HvxHandle cfg, uint32_t index, HvxHandle* dev) {
    return host_device(Ep::HvxSrvCfg_GetGenericPciDevice, cfg, index, dev,
                       [](const HostConfig& c, uint32_t i) {
                           std::shared_ptr<SrvDeviceObj> d;
                           if (i < c.pci_devices.size()) {
                               d = std::make_shared<SrvDeviceObj>(HVX_HANDLE_TYPE_SRV_PCI_DEVICE);
                               d->name = c.pci_devices[i].name;
                               d->dev_id = c.pci_devices[i].id;
                               d->pci_type = c.pci_devices[i].type;
                               d->state = c.pci_devices[i].state;
                               d->connected = c.pci_devices[i].connected;
                           }
                           return d;
                       });
}

KORB_SIM_TEXT(HvxSrvInfo_GetHostName, SrvInfoObj, o.hostname)
KORB_SIM_TEXT(HvxSrvInfo_GetServerUuid, SrvInfoObj, o.uuid)
KORB_SIM_TEXT(HvxSrvCfgDev_GetName, SrvDeviceObj, o.name)
KORB_SIM_TEXT(HvxSrvCfgDev_GetId, SrvDeviceObj, o.dev_id)
KORB_SIM_VALUE(HvxSrvCfgDev_GetType, SrvDeviceObj, uint32_t, o.pci_type)
KORB_SIM_VALUE(HvxSrvCfgDev_IsConnectedToVm, SrvDeviceObj, uint32_t, o.connected)
KORB_SIM_VALUE(HvxSrvCfgDev_GetDeviceState, SrvDeviceObj, uint32_t, o.state)
KORB_SIM_TEXT(HvxSrvCfgHdd_GetDevName, SrvDeviceObj, o.name)
KORB_SIM_TEXT(HvxSrvCfgHdd_GetDevId, SrvDeviceObj, o.dev_id)
KORB_SIM_VALUE(HvxSrvCfgHdd_GetDevSize, SrvDeviceObj, uint64_t, o.size)
KORB_SIM_TEXT(HvxSrvCfgNet_GetMacAddress, SrvDeviceObj, o.mac)
KORB_SIM_VALUE(HvxSrvCfgNet_GetVlanTag, SrvDeviceObj, uint16_t, o.vlan)

HvxResult HvxSrvCfgNet_GetNetAddresses(HvxHandle dev, HvxHandle* list) {
    std::vector<std::string> items;
    auto rc = with<SrvDeviceObj>(dev, [&](SrvDeviceObj& o) {
        items = o.addresses;
        return HVX_OK;
    });
    // The caller gets a new list made from a copy of the addresses, so adding items to it does not
    // change the adapter.
    return rc ? rc : hand_out(std::make_shared<StringsListObj>(std::move(items)), list);
}

// ---- HvxOsesMatrix_ ----------------------------------------------------------------------------

HvxResult HvxOsesMatrix_GetSupportedOsesTypes(HvxHandle matrix, HvxHandle* list) {
    std::vector<uint16_t> codes;
    auto rc = with<OsesMatrixObj>(matrix, [&](OsesMatrixObj& m) {
        for (const auto& t : m.oses) {
            codes.push_back(t.code);
        }
        return HVX_OK;
    });
    // Width 1, because an OS type is a uint8_t in the calls that take one. HvxOpTypeList_GetItem
    // therefore writes a single byte per item of this list.
    return rc ? rc : hand_out(std::make_shared<OpTypeListObj>(1, std::move(codes)), list);
}

HvxResult HvxOsesMatrix_GetSupportedOsesVersions(HvxHandle matrix, uint8_t os_type,
                                                 HvxHandle* list) {
    std::vector<uint16_t> codes;
    auto rc = with<OsesMatrixObj>(matrix, [&](OsesMatrixObj& m) {
        for (const auto& t : m.oses) {
            if (t.code == os_type) {
                for (const auto& v : t.versions) {
                    codes.push_back(v.code);
                }
                // A known type without versions succeeds with an empty list. HVX_ERR_INVALID_ARG
                // is kept for a type that the matrix does not have.
                return HVX_OK;
            }
        }
        return HVX_ERR_INVALID_ARG;
    });
    // Width 2, matching the uint16_t version parameter of HvxOsesMatrix_GetSupportType.
    return rc ? rc : hand_out(std::make_shared<OpTypeListObj>(2, std::move(codes)), list);
}

HvxResult HvxOsesMatrix_GetSupportType(HvxHandle matrix, uint8_t os_type, uint16_t os_version,
                                       uint32_t* support) {
    return with<OsesMatrixObj>(matrix, [&](OsesMatrixObj& m) {
        for (const auto& t : m.oses) {
            if (t.code != os_type) {
                continue;
            }
            // A type without this version does not end the search; later entries are still looked
            // at. If no entry has the pair, the call fails and `support` stays unwritten.
            for (const auto& v : t.versions) {
                if (v.code == os_version) {
                    return put(support, v.support);
                }
            }
        }
        return HVX_ERR_INVALID_ARG;
    });
}

// ---- HvxVm_ (jobs) -----------------------------------------------------------------------------

HvxHandle HvxVm_Start(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_START, [](uint32_t st) -> std::optional<Plan> {
        // Both accepted states end in RUNNING but pass through different ones, so listeners can
        // tell a boot from a resume. From other states, a paused VM included, the start is refused
        // with HVX_ERR_INVALID_VM_STATE.
        if (st == HVX_VMS_STOPPED) {
            return Plan{{HVX_VMS_STARTING}, {HVX_VMS_RUNNING}};
        }
        if (st == HVX_VMS_SUSPENDED) {
            return Plan{{HVX_VMS_RESUMING}, {HVX_VMS_RUNNING}};
        }
        return std::nullopt;
    });
}

HvxHandle HvxVm_Restart(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_RESTART, [](uint32_t st) -> std::optional<Plan> {
        if (st == HVX_VMS_RUNNING) {
            // The events are STOPPING when the job starts, then STARTING and RUNNING when it ends.
            // STOPPED is left out, so set_state does not take the VNC port away and the VM comes
            // back with the same number.
            return Plan{{HVX_VMS_STOPPING}, {HVX_VMS_STARTING, HVX_VMS_RUNNING}};
        }
        return std::nullopt;
    });
}

HvxHandle HvxVm_StopEx(HvxHandle vm, uint32_t, uint32_t) {
    return state_job(vm, HVX_JOB_OP_VM_STOP, [](uint32_t st) -> std::optional<Plan> {
        if (is_one_of(st, {HVX_VMS_RUNNING, HVX_VMS_PAUSED})) {
            return Plan{{HVX_VMS_STOPPING}, {HVX_VMS_STOPPED}};
        }
        if (st == HVX_VMS_SUSPENDED) {
            // A suspended VM has nothing to shut down: it goes straight to STOPPED when the job
            // ends. The two flag parameters of the call are not used.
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

HvxHandle HvxVm_Reset(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_RESET, [](uint32_t st) -> std::optional<Plan> {
        // Accepts a paused VM as well, which ends up RUNNING and not paused again.
        if (is_one_of(st, {HVX_VMS_RUNNING, HVX_VMS_PAUSED})) {
            return Plan{{HVX_VMS_RESETTING}, {HVX_VMS_RUNNING}};
        }
        return std::nullopt;
    });
}

HvxHandle HvxVm_Suspend(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_SUSPEND, [](uint32_t st) -> std::optional<Plan> {
        if (is_one_of(st, {HVX_VMS_RUNNING, HVX_VMS_PAUSED})) {
            // Ending in SUSPENDED gives up the VNC port, unlike a pause. A later resume gets one
            // from next_vnc_port, which may be a different number.
            return Plan{{HVX_VMS_SUSPENDING}, {HVX_VMS_SUSPENDED}};
        }
        return std::nullopt;
    });
}

HvxHandle HvxVm_Resume(HvxHandle vm) {
    return state_job(vm, HVX_JOB_OP_VM_RESUME, [](uint32_t st) -> std::optional<Plan> {
        // Handles two kinds of halt: a paused VM continues and a suspended one is resumed. The
        // suspended case has the same plan as in HvxVm_Start, so either call brings such a VM
        // back.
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
    std::optional<std::string> new_name;
    // Null and an empty text both mean that no name was given, and the job refuses that. A name is
    // required, while the uuid below is optional.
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
                      // An empty uuid asks for a generated one. A uuid given by the caller is used
                      // as it is and must not belong to a VM already on the host, or the job ends
                      // with HVX_ERR_VM_ALREADY_EXISTS.
                      std::string id = new_id.empty() ? new_uuid() : new_id;
                      if (h.find_vm(id) != nullptr) {
                          return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
                      }
                      // A full copy of the host's current entry, so edits that the caller has not
                      // committed are not cloned. It is made before the push_back below, after
                      // which `source` must not be used because the entries may have moved.
                      Vm clone = *source;
                      clone.uuid = id;
                      clone.name = *new_name;
                      // Values that must not carry over: the clone of a template is an ordinary
                      // VM, and the clone of a running VM starts out stopped, without a port.
                      clone.is_template = 0;
                      clone.state = HVX_VMS_STOPPED;
                      clone.vnc_port = 0;
                      // Adapters of a clone never share the source's addresses.
                      for (auto& d : clone.devices) {
                          if (d.kind == HVX_DEV_TYPE_NET_ADAPTER) {
                              d.mac = new_mac();
                          }
                      }
                      h.vms.push_back(clone);
                      return {HVX_OK,
                              {std::make_shared<VmConfigObj>(clone, true, cfg->origin)},
                              {{host, vm_event(HVX_EVENT_VM_ADDED, id)}}};
                  });
}

HvxHandle HvxVm_MigrateWithRename(HvxHandle vm, HvxHandle target, const char* name,
                                  const char* path, uint32_t, uint32_t, uint32_t) {
    auto s = current_sim();
    std::shared_ptr<ServerObj> target_srv;
    // A bad target handle is kept as null and reported by the job's first step. Both server
    // references are held by the closures, so the caller may free its handles right after the
    // call.
    if (s && s->registry.find_as(target, target_srv) != HVX_OK) {
        target_srv = nullptr;
    }
    std::string new_name = name != nullptr ? name : "";
    std::string new_path = path != nullptr ? path : "";
    // Carries the VM's state from the first step to the second, because the host's entry reads
    // MIGRATING in between. It is shared for the same reason as end_states in state_job.
    auto saved_state = std::make_shared<uint32_t>(HVX_VMS_STOPPED);
    VmStep start = [target_srv, saved_state, new_name](
                       Sim& sim, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
        // The target's session is checked in addition to the source's, which vm_job has already
        // done. Both have to be usable before the VM is touched.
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
        std::lock_guard lock(sim.host_mu);
        Vm* v = sim.host(host).find_vm(id);
        if (v == nullptr) {
            return {HVX_ERR_VM_NOT_FOUND, {}, {}};
        }
        // The target refuses a VM whose identity or name (the new one, else the current one) it
        // already holds.
        const Host& to = sim.host(host_of(*target_srv));
        // The name that counts is the one the VM will have on arrival. Moving "web1" with the new
        // name "web2" is refused if the target already has a "web2", while a "web1" over there
        // does no harm.
        const std::string& arriving_name = new_name.empty() ? v->name : new_name;
        for (const Vm& there : to.vms) {
            if (there.uuid == id || there.name == arriving_name) {
                return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
            }
        }
        *saved_state = v->state;
        JobOutcome out;
        // Comes last, after the checks and after the state was saved. A refused migration
        // therefore leaves the VM's state as it was and sends no event.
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
        // Copied before the erase, since `v` points into the list that is about to shrink.
        Vm moved = *v;
        std::erase_if(from.vms, [&](const Vm& x) { return x.uuid == id; });
        // Set directly and not through set_state, so no state event follows; listeners learn of
        // the move from the deleted and added events below.
        moved.state = *saved_state;
        moved.vnc_port = 0;
        // Ports are handed out per host, so the old number is dropped and the target assigns its
        // own. A stopped or suspended VM stays without one until it runs again.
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
        sim.host(target_host).vms.push_back(moved);
        {
            std::lock_guard cfg_lock(cfg->mu);
            // The copy refers to the source host, where the VM is gone. Run-state jobs on it now
            // answer HVX_ERR_NOT_REGISTERED; the caller has to fetch a fresh copy from the target
            // server.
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
            // A running or paused VM has to be stopped first. The check is in the first step, so
            // the job fails early, before anything is removed.
            if (!is_one_of(v->state, {HVX_VMS_STOPPED, HVX_VMS_SUSPENDED})) {
                return {HVX_ERR_INVALID_VM_STATE, {}, {}};
            }
            return {};
        },
        [](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
            auto id = uuid_of(*cfg);
            std::lock_guard lock(s.host_mu);
            auto& vms = s.host(host).vms;
            // The number of erased entries doubles as the existence check: zero means that the VM
            // disappeared between the two steps, for example through another delete job.
            if (std::erase_if(vms, [&](const Vm& x) { return x.uuid == id; }) == 0) {
                return {HVX_ERR_VM_NOT_FOUND, {}, {}};
            }
            {
                std::lock_guard cfg_lock(cfg->mu);
                // The handle stays usable as an unregistered copy that keeps its name and uuid, so
                // HvxVm_RegEx can put the same VM back.
                cfg->registered = false;
            }
            return {HVX_OK, {}, {{host, vm_event(HVX_EVENT_VM_DELETED, id)}}};
        });
}

HvxHandle HvxVm_RegEx(HvxHandle vm, const char*, uint32_t) {
    // The storage path is accepted and ignored: the simulated host keeps nothing on disk.
    return vm_job(vm, HVX_JOB_OP_VM_REGISTER, nullptr,
                  [](Sim& s, int host, const std::shared_ptr<VmConfigObj>& cfg) -> JobOutcome {
                      // Both locks are held from the checks to the push_back, so no other job can
                      // take the uuid in between. host_mu comes before the copy's lock here and in
                      // the jobs below; keep that order.
                      std::lock_guard lock(s.host_mu);
                      std::lock_guard cfg_lock(cfg->mu);
                      if (cfg->registered) {
                          return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
                      }
                      if (cfg->vm.name.empty()) {
                          return {HVX_ERR_INVALID_ARG, {}, {}};
                      }
                      // A uuid set by the caller is kept; a missing one is generated and written
                      // into the copy, so HvxVmCfg_GetUuid shows it afterwards.
                      if (cfg->vm.uuid.empty()) {
                          cfg->vm.uuid = new_uuid();
                      }
                      Host& h = s.host(host);
                      if (h.find_vm(cfg->vm.uuid) != nullptr) {
                          return {HVX_ERR_VM_ALREADY_EXISTS, {}, {}};
                      }
                      // Run-time values in the copy are overwritten: a newly registered VM is
                      // stopped and has no port, whatever the copy held before.
                      cfg->vm.state = HVX_VMS_STOPPED;
                      cfg->vm.vnc_port = 0;
                      cfg->registered = true;
                      // Registration closes an edit begun on the unregistered copy. From now on a
                      // change needs HvxVm_BeginEdit first and HvxVm_CommitEx after it.
                      cfg->editing = false;
                      cfg->host_id = cfg->vm.uuid;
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
                          // Replaces the whole copy, so values read earlier may change with this
                          // call. Device handles find their device by uid and keep working as long
                          // as the host's entry has a device with that uid.
                          cfg->vm = *v;
                      }
                      cfg->editing = true;
                      // The result is the same object that the job was started on, not another
                      // copy, so edits through either handle meet in one place.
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
            // Each commit needs its own HvxVm_BeginEdit, because a successful commit closes the
            // edit.
            if (!cfg->editing) {
                return {HVX_ERR_NO_EDIT_OPEN, {}, {}};
            }
            Host& h = s.host(host);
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
            // The state may have changed since the edit began: without taking over both values,
            // committing an edit of a VM that was started meanwhile would set it back to its old
            // state and port.
            cfg->vm.vnc_port = v->vnc_port;
            const bool runs = v->state == HVX_VMS_RUNNING || v->state == HVX_VMS_PAUSED;
            if (!cfg->vm.wants_vnc_port()) {
                // VNC was switched off by this edit, so the port is given up at once, even while
                // the VM runs.
                cfg->vm.vnc_port = 0;
            } else if (runs && cfg->vm.vnc_port == 0) {
                // VNC was switched on while the VM is running or paused, so it gets a port now.
                // For a stopped VM set_state does this when the VM next reaches RUNNING.
                cfg->vm.vnc_port = s.next_vnc_port(host);
            }
            *v = cfg->vm;
            // The host now lists the VM under the edited uuid, and later lookups through uuid_of
            // must use it. This has to follow the write to the host's entry.
            cfg->host_id = cfg->vm.uuid;
            cfg->editing = false;
            return {HVX_OK, {cfg}, {{host, vm_event(HVX_EVENT_VM_CONFIG_CHANGED, cfg->vm.uuid)}}};
        });
}

// ---- HvxVmCfg_ ---------------------------------------------------------------------------------

#define KORB_SIM_VM_TEXT(NAME, FIELD)                                    \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with_vm(h, [&](VmConfigObj&, Vm& vm) {                 \
            text = vm.FIELD;                                             \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
// A null text is refused before the handle is looked at, while an empty one is valid and clears
// the field.
#define KORB_SIM_VM_SET_TEXT(NAME, FIELD)               \
    HvxResult NAME(HvxHandle h, const char* text) {     \
        if (text == nullptr) {                          \
            return HVX_ERR_INVALID_ARG;                 \
        }                                               \
        return change_vm(h, [&](VmConfigObj&, Vm& vm) { \
            vm.FIELD = text;                            \
            return HVX_OK;                              \
        });                                             \
    }
// Getters need no open edit. They answer from the configuration copy, not from the host.
#define KORB_SIM_VM_GET(NAME, FIELD)                                                 \
    HvxResult NAME(HvxHandle h, uint32_t* out) {                                     \
        return with_vm(h, [&](VmConfigObj&, Vm& vm) { return put(out, vm.FIELD); }); \
    }
// The value is stored as given, without a range check; what a commit passes on to the host is
// exactly what was set here.
#define KORB_SIM_VM_SET(NAME, FIELD)                    \
    HvxResult NAME(HvxHandle h, uint32_t value) {       \
        return change_vm(h, [&](VmConfigObj&, Vm& vm) { \
            vm.FIELD = value;                           \
            return HVX_OK;                              \
        });                                             \
    }
// Copies a whole record, so the field must have the layout of T. The null check is needed up front
// because memcpy is used in place of put.
#define KORB_SIM_VM_GET_RECORD(NAME, T, FIELD)        \
    HvxResult NAME(HvxHandle h, T* rec) {             \
        if (rec == nullptr) {                         \
            return HVX_ERR_INVALID_ARG;               \
        }                                             \
        return with_vm(h, [&](VmConfigObj&, Vm& vm) { \
            std::memcpy(rec, &vm.FIELD, sizeof(T));   \
            return HVX_OK;                            \
        });                                           \
    }
// Goes through change_vm like the other setters, and the caller's record is copied, so it may live
// on the caller's stack.
#define KORB_SIM_VM_SET_RECORD(NAME, T, FIELD)          \
    HvxResult NAME(HvxHandle h, const T* rec) {         \
        if (rec == nullptr) {                           \
            return HVX_ERR_INVALID_ARG;                 \
        }                                               \
        return change_vm(h, [&](VmConfigObj&, Vm& vm) { \
            std::memcpy(&vm.FIELD, rec, sizeof(T));     \
            return HVX_OK;                              \
        });                                             \
    }

HvxResult HvxVmCfg_AddDefaultDeviceEx(HvxHandle vm, HvxHandle srv_cfg, uint32_t dev_type,
                                      HvxHandle* dev) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<SrvConfigObj> host_cfg;
    if (auto rc = s->registry.find_as(srv_cfg, host_cfg)) {
        return rc;
    }
    // The kind and the out-pointer are checked before a device is added, so a refused call does
    // not leave a device in the copy that the caller has no handle for.
    const uint32_t handle_type = device_handle_type(dev_type);
    if (handle_type == 0 || dev == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    std::shared_ptr<VmConfigObj> cfg;
    if (auto rc = s->registry.find_as(vm, cfg)) {
        return rc;
    }
    uint64_t uid;
    {
        std::lock_guard lock(cfg->mu);
        if (auto rc = cfg->changeable()) {
            return rc;
        }
        VmDevice& d = cfg->vm.add_device(dev_type);
        // `d` refers into the copy's device list and is good just while the lock is held. The uid
        // is what the handle made below needs to find the device again.
        uid = d.uid;
        if (dev_type == HVX_DEV_TYPE_HARD_DISK) {
            // New disks start at 65536 MiB, which is 64 GiB.
            d.disk_size_mib = 65536;
        } else if (dev_type == HVX_DEV_TYPE_NET_ADAPTER) {
            d.mac = new_mac();
            d.emulated_type = HVX_NET_EMUL_BRIDGED;
            // Bound to the first adapter of the host configuration passed in. If that host has
            // none, the binding keeps the value that add_device gave it.
            if (!host_cfg->cfg.net_adapters.empty()) {
                d.bound_adapter = host_cfg->cfg.net_adapters.front().name;
            }
        }
    }
    *dev = s->registry.hand_out(std::make_shared<VmDeviceObj>(handle_type, cfg, uid));
    return HVX_OK;
}

HvxResult HvxVmCfg_GetDevsCountByType(HvxHandle vm, uint32_t dev_type, uint32_t* count) {
    return with_vm(vm, [&](VmConfigObj&, Vm& v) {
        uint32_t n = 0;
        for (const auto& d : v.devices) {
            n += d.kind == dev_type ? 1 : 0;
        }
        return put(count, n);
    });
}

HvxResult HvxVmCfg_GetDevByType(HvxHandle vm, uint32_t dev_type, uint32_t position,
                                HvxHandle* dev) {
    if (auto code = Control::instance().take_fault(Ep::HvxVmCfg_GetDevByType, position)) {
        return *code;
    }
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<VmConfigObj> cfg;
    if (auto rc = s->registry.find_as(vm, cfg)) {
        return rc;
    }
    const uint32_t handle_type = device_handle_type(dev_type);
    if (handle_type == 0 || dev == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    // Optional rather than a reserved number, so that no uid has to be set aside to mean "not
    // found".
    std::optional<uint64_t> uid;
    {
        std::lock_guard lock(cfg->mu);
        uint32_t seen = 0;
        for (const auto& d : cfg->vm.devices) {
            // `position` counts devices of the requested kind alone, because `seen` is advanced
            // after the kind has matched. With a disk, an adapter and a disk, position 1 among the
            // disks is the third device.
            if (d.kind == dev_type && seen++ == position) {
                uid = d.uid;
                break;
            }
        }
    }
    if (!uid) {
        return HVX_ERR_DEVICE_NOT_FOUND;
    }
    // The device handle keeps the configuration copy alive.
    *dev = s->registry.hand_out(std::make_shared<VmDeviceObj>(handle_type, cfg, *uid));
    return HVX_OK;
}

// The setters in this block need an open edit on a registered VM, and their effect stays in the
// copy until HvxVm_CommitEx writes it to the host.
KORB_SIM_VM_SET(HvxVmCfg_SetAllowSelectBootDevice, allow_boot_select)
KORB_SIM_VM_GET(HvxVmCfg_IsEfiEnabled, efi)
KORB_SIM_VM_SET(HvxVmCfg_SetEfiEnabled, efi)
KORB_SIM_VM_TEXT(HvxVmCfg_GetName, name)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetName, name)
KORB_SIM_VM_TEXT(HvxVmCfg_GetHostname, hostname)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetHostname, hostname)
KORB_SIM_VM_TEXT(HvxVmCfg_GetUuid, uuid)

HvxResult HvxVmCfg_SetUuid(HvxHandle h, const char* text) {
    if (text == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    return with_vm(h, [&](VmConfigObj& o, Vm& vm) {
        // Setting the identity a VM already has is accepted everywhere; a new one only where
        // the copy may change (inside an edit, or before registration).
        if (vm.uuid == text) {
            return HVX_OK;
        }
        if (auto rc = o.changeable()) {
            return rc;
        }
        // Just the copy's own uuid changes. host_id still names the VM on the host, so jobs keep
        // finding it until a commit takes the new identity over.
        vm.uuid = text;
        return HVX_OK;
    });
}

KORB_SIM_VM_GET(HvxVmCfg_GetOsType, os_type)
KORB_SIM_VM_GET(HvxVmCfg_GetOsVersion, os_version)

HvxResult HvxVmCfg_SetOsVersion(HvxHandle h, uint32_t value) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    // The version decides the type: find the type that lists it.
    std::optional<uint32_t> type;
    {
        std::lock_guard lock(s->host_mu);
        for (const auto& t : s->host(-1).oses) {
            for (const auto& v : t.versions) {
                if (v.code == value) {
                    type = t.code;
                }
            }
        }
    }
    return change_vm(h, [&](VmConfigObj&, Vm& vm) {
        vm.os_version = value;
        // A version that no type lists is stored all the same and leaves the type as it was. If
        // type 9 lists version 2305, setting 2305 sets both fields.
        if (type) {
            vm.os_type = *type;
        }
        return HVX_OK;
    });
}

KORB_SIM_VM_GET(HvxVmCfg_GetRamSize, ram_mib)
KORB_SIM_VM_SET(HvxVmCfg_SetRamSize, ram_mib)
KORB_SIM_VM_GET(HvxVmCfg_IsRamHotplugEnabled, ram_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetRamHotplugEnabled, ram_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetVideoRamSize, video_ram_mib)
KORB_SIM_VM_GET_RECORD(HvxVmCfg_GetMemGuaranteeSize, HvxMemGuarantee, mem_guarantee)
KORB_SIM_VM_SET_RECORD(HvxVmCfg_SetMemGuaranteeSize, HvxMemGuarantee, mem_guarantee)
KORB_SIM_VM_GET(HvxVmCfg_GetCpuCount, cpu_count)
KORB_SIM_VM_SET(HvxVmCfg_SetCpuCount, cpu_count)
KORB_SIM_VM_GET(HvxVmCfg_IsCpuHotplugEnabled, cpu_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetCpuHotplugEnabled, cpu_hotplug)
KORB_SIM_VM_SET(HvxVmCfg_SetNestedVirtualizationEnabled, nested_virt)
KORB_SIM_VM_SET_RECORD(HvxVmCfg_SetCpuLimitEx, HvxCpuLimit, cpu_limit)
KORB_SIM_VM_GET_RECORD(HvxVmCfg_GetCpuLimitEx, HvxCpuLimit, cpu_limit)
KORB_SIM_VM_SET(HvxVmCfg_SetIoPriority, io_priority)
KORB_SIM_VM_SET_RECORD(HvxVmCfg_SetIoLimit, HvxIoLimit, io_limit)
KORB_SIM_VM_GET_RECORD(HvxVmCfg_GetIoLimit, HvxIoLimit, io_limit)
KORB_SIM_VM_SET(HvxVmCfg_SetIopsLimit, iops_limit)
KORB_SIM_VM_GET(HvxVmCfg_GetIopsLimit, iops_limit)
KORB_SIM_VM_TEXT(HvxVmCfg_GetDescription, description)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetDescription, description)
KORB_SIM_VM_GET(HvxVmCfg_IsTemplate, is_template)
KORB_SIM_VM_SET(HvxVmCfg_SetTemplateSign, is_template)
KORB_SIM_VM_GET(HvxVmCfg_GetAutoStart, autostart)
KORB_SIM_VM_SET(HvxVmCfg_SetAutoStart, autostart)
KORB_SIM_VM_SET(HvxVmCfg_SetAutoStop, autostop)
KORB_SIM_VM_SET(HvxVmCfg_SetVNCMode, vnc_mode)
KORB_SIM_VM_GET(HvxVmCfg_GetVNCWebSocketPort, vnc_port)

HvxResult HvxVmCfg_GetVmInfo(HvxHandle vm, HvxHandle* info) {
    // The state is the one held by the copy, taken when the copy was made or last refreshed by an
    // edit or a commit. Starting or stopping the VM changes the host's entry, so a caller that
    // wants the current state must fetch the configuration again.
    uint32_t state = 0;
    auto rc = with_vm(vm, [&](VmConfigObj&, Vm& v) {
        state = v.state;
        return HVX_OK;
    });
    return rc ? rc : hand_out(std::make_shared<VmInfoObj>(state), info);
}

KORB_SIM_VM_SET(HvxVmCfg_SetVmType, vm_type)
KORB_SIM_VM_GET(HvxVmCfg_GetVmType, vm_type)
KORB_SIM_VM_SET_TEXT(HvxVmCfg_SetOsTemplate, os_template)

KORB_SIM_VALUE(HvxVmInfo_GetState, VmInfoObj, uint32_t, o.state)

// ---- HvxVmDev_, HvxVmDevHd_, HvxVmDevNet_ ------------------------------------------------------

#define KORB_SIM_DEV_GET(NAME, KIND, FIELD)                                       \
    HvxResult NAME(HvxHandle h, uint32_t* out) {                                  \
        return with_dev(h, KIND, [&](VmDevice& d) { return put(out, d.FIELD); }); \
    }
#define KORB_SIM_DEV_SET(NAME, KIND, FIELD)       \
    HvxResult NAME(HvxHandle h, uint32_t value) { \
        return with_dev(                          \
            h, KIND,                              \
            [&](VmDevice& d) {                    \
                d.FIELD = value;                  \
                return HVX_OK;                    \
            },                                    \
            true);                                \
    }
#define KORB_SIM_DEV_TEXT(NAME, KIND, FIELD)                             \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with_dev(h, KIND, [&](VmDevice& d) {                   \
            text = d.FIELD;                                              \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
#define KORB_SIM_DEV_SET_TEXT(NAME, KIND, FIELD)    \
    HvxResult NAME(HvxHandle h, const char* text) { \
        if (text == nullptr) {                      \
            return HVX_ERR_INVALID_ARG;             \
        }                                           \
        return with_dev(                            \
            h, KIND,                                \
            [&](VmDevice& d) {                      \
                d.FIELD = text;                     \
                return HVX_OK;                      \
            },                                      \
            true);                                  \
    }
#define KORB_SIM_DEV_GET_LIST(NAME, FIELD)                                                   \
    HvxResult NAME(HvxHandle h, HvxHandle* list) {                                           \
        std::vector<std::string> items;                                                      \
        auto rc = with_dev(h, HVX_DEV_TYPE_NET_ADAPTER, [&](VmDevice& d) {                   \
            items = d.FIELD;                                                                 \
            return HVX_OK;                                                                   \
        });                                                                                  \
        return rc ? rc : hand_out(std::make_shared<StringsListObj>(std::move(items)), list); \
    }
#define KORB_SIM_DEV_SET_LIST(NAME, FIELD)                                \
    HvxResult NAME(HvxHandle h, HvxHandle list) {                         \
        std::vector<std::string> items;                                   \
        if (auto rc = with<StringsListObj>(list, [&](StringsListObj& l) { \
                items = l.snapshot();                                     \
                return HVX_OK;                                            \
            })) {                                                         \
            return rc;                                                    \
        }                                                                 \
        return with_dev(                                                  \
            h, HVX_DEV_TYPE_NET_ADAPTER,                                  \
            [&](VmDevice& d) {                                            \
                d.FIELD = std::move(items);                               \
                return HVX_OK;                                            \
            },                                                            \
            true);                                                        \
    }

constexpr uint32_t kAnyKind = 0;
// Passed to with_dev as the required kind: on a handle of another kind, the disk calls and the
// network calls below answer HVX_ERR_WRONG_TYPE.
constexpr uint32_t kHdd = HVX_DEV_TYPE_HARD_DISK;
constexpr uint32_t kNet = HVX_DEV_TYPE_NET_ADAPTER;

// The setter form passes true as the last argument of with_dev, which is what makes it subject to
// the edit rule; the getter form leaves it out.
KORB_SIM_DEV_GET(HvxVmDev_GetIndex, kAnyKind, index)
KORB_SIM_DEV_SET(HvxVmDev_SetIndex, kAnyKind, index)

HvxResult HvxVmDev_Remove(HvxHandle dev) {
    return with<VmDeviceObj>(dev, [&](VmDeviceObj& o) -> HvxResult {
        std::lock_guard lock(o.cfg->mu);
        // The edit rule is applied just while the device exists. A second removal through the same
        // handle therefore answers HVX_ERR_DEVICE_NOT_FOUND, even when no edit is open.
        if (find_device(o.cfg->vm, o.uid) != nullptr) {
            if (auto rc = o.cfg->changeable()) {
                return rc;
            }
        }
        // Removes the device from the copy; the host follows with the next commit. The handle
        // itself stays valid, but calls through it no longer find the device.
        auto removed =
            std::erase_if(o.cfg->vm.devices, [&](const VmDevice& d) { return d.uid == o.uid; });
        return removed != 0 ? HVX_OK : HVX_ERR_DEVICE_NOT_FOUND;
    });
}

// The list setters in this block copy the strings out of the list before they look up the device.
// The caller may free or change the list afterwards without affecting the adapter.
KORB_SIM_DEV_GET(HvxVmDev_IsConnected, kAnyKind, connected)
KORB_SIM_DEV_GET(HvxVmDev_IsEnabled, kAnyKind, enabled)
KORB_SIM_DEV_GET(HvxVmDev_GetEmulatedType, kAnyKind, emulated_type)
KORB_SIM_DEV_SET(HvxVmDev_SetEmulatedType, kAnyKind, emulated_type)
KORB_SIM_DEV_TEXT(HvxVmDev_GetImagePath, kAnyKind, image_path)
KORB_SIM_DEV_SET_TEXT(HvxVmDev_SetImagePath, kAnyKind, image_path)
KORB_SIM_DEV_SET_TEXT(HvxVmDev_SetSysName, kAnyKind, sys_name)
KORB_SIM_DEV_SET_TEXT(HvxVmDev_SetFriendlyName, kAnyKind, friendly_name)
KORB_SIM_DEV_GET(HvxVmDev_GetIfaceType, kAnyKind, iface_type)
KORB_SIM_DEV_SET(HvxVmDev_SetIfaceType, kAnyKind, iface_type)
KORB_SIM_DEV_GET(HvxVmDev_GetStackIndex, kAnyKind, stack_index)
KORB_SIM_DEV_GET(HvxVmDev_IsPassthrough, kAnyKind, passthrough)
KORB_SIM_DEV_GET(HvxVmDevHd_GetDiskSize, kHdd, disk_size_mib)
KORB_SIM_DEV_SET(HvxVmDevHd_SetDiskSize, kHdd, disk_size_mib)
KORB_SIM_DEV_TEXT(HvxVmDevHd_GetSerialNumber, kHdd, serial)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetBoundAdapterName, kNet, bound_adapter)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetMacAddress, kNet, mac)
KORB_SIM_DEV_SET_TEXT(HvxVmDevNet_SetMacAddress, kNet, mac)
KORB_SIM_DEV_GET_LIST(HvxVmDevNet_GetNetAddresses, addresses)
KORB_SIM_DEV_SET_LIST(HvxVmDevNet_SetNetAddresses, addresses)
KORB_SIM_DEV_GET_LIST(HvxVmDevNet_GetDnsServers, dns)
KORB_SIM_DEV_SET_LIST(HvxVmDevNet_SetDnsServers, dns)
KORB_SIM_DEV_GET_LIST(HvxVmDevNet_GetSearchDomains, search_domains)
KORB_SIM_DEV_SET_LIST(HvxVmDevNet_SetSearchDomains, search_domains)
KORB_SIM_DEV_GET(HvxVmDevNet_IsConfigureWithDhcp, kNet, dhcp)
KORB_SIM_DEV_SET(HvxVmDevNet_SetConfigureWithDhcp, kNet, dhcp)
KORB_SIM_DEV_GET(HvxVmDevNet_IsConfigureWithDhcpIPv6, kNet, dhcp6)
KORB_SIM_DEV_SET(HvxVmDevNet_SetConfigureWithDhcpIPv6, kNet, dhcp6)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetDefaultGateway, kNet, gateway)
KORB_SIM_DEV_SET_TEXT(HvxVmDevNet_SetDefaultGateway, kNet, gateway)
KORB_SIM_DEV_TEXT(HvxVmDevNet_GetVirtualNetworkId, kNet, vn_id)
KORB_SIM_DEV_SET_TEXT(HvxVmDevNet_SetVirtualNetworkId, kNet, vn_id)
KORB_SIM_DEV_GET(HvxVmDevNet_IsPktFilterPreventMacSpoof, kNet, prevent_mac_spoof)
KORB_SIM_DEV_SET(HvxVmDevNet_SetPktFilterPreventMacSpoof, kNet, prevent_mac_spoof)
KORB_SIM_DEV_GET(HvxVmDevNet_IsPktFilterPreventPromisc, kNet, prevent_promisc)
KORB_SIM_DEV_SET(HvxVmDevNet_SetPktFilterPreventPromisc, kNet, prevent_promisc)
KORB_SIM_DEV_GET(HvxVmDevNet_IsPktFilterPreventIpSpoof, kNet, prevent_ip_spoof)
KORB_SIM_DEV_SET(HvxVmDevNet_SetPktFilterPreventIpSpoof, kNet, prevent_ip_spoof)

// ---- HvxCtTemplate_ ----------------------------------------------------------------------------

KORB_SIM_TEXT(HvxCtTemplate_GetName, CtTemplateObj, o.tmpl.name)
KORB_SIM_TEXT(HvxCtTemplate_GetDescription, CtTemplateObj, o.tmpl.description)
KORB_SIM_TEXT(HvxCtTemplate_GetOsTemplate, CtTemplateObj, o.tmpl.os_template)
KORB_SIM_VALUE(HvxCtTemplate_GetType, CtTemplateObj, uint32_t, o.tmpl.type)
KORB_SIM_VALUE(HvxCtTemplate_GetOsType, CtTemplateObj, uint32_t, o.tmpl.os_type)
KORB_SIM_VALUE(HvxCtTemplate_GetOsVersion, CtTemplateObj, uint32_t, o.tmpl.os_version)
KORB_SIM_VALUE(HvxCtTemplate_GetCpuMode, CtTemplateObj, uint32_t, o.tmpl.cpu_mode)
KORB_SIM_VALUE(HvxCtTemplate_IsCached, CtTemplateObj, uint32_t, o.tmpl.cached)

// ---- HvxVirtNet_ -------------------------------------------------------------------------------

HvxResult HvxVirtNet_Create(HvxHandle* vn) {
    if (!current_sim()) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    // A blank network, tied to no server. It needs an identifier before HvxSrv_AddVirtualNetwork,
    // whose job refuses an empty one with HVX_ERR_INVALID_ARG.
    return hand_out(std::make_shared<VnObj>(Vn{}), vn);
}

// Copies the field under the network's lock and calls put_text after it is released, as the text
// getters for VMs do.
#define KORB_SIM_VN_TEXT(NAME, FIELD)                                    \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with_vn(h, [&](Vn& n) {                                \
            text = n.FIELD;                                              \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
// Works at all times, as a network object has no edit to open. The change reaches a host when the
// object is added there.
#define KORB_SIM_VN_SET_TEXT(NAME, FIELD)           \
    HvxResult NAME(HvxHandle h, const char* text) { \
        if (text == nullptr) {                      \
            return HVX_ERR_INVALID_ARG;             \
        }                                           \
        return with_vn(h, [&](Vn& n) {              \
            n.FIELD = text;                         \
            return HVX_OK;                          \
        });                                         \
    }
// Names VT for put, since a field's type may differ from that of the out-parameter.
#define KORB_SIM_VN_GET(NAME, VT, FIELD)                                 \
    HvxResult NAME(HvxHandle h, VT* out) {                               \
        return with_vn(h, [&](Vn& n) { return put<VT>(out, n.FIELD); }); \
    }
#define KORB_SIM_VN_SET(NAME, VT, FIELD)    \
    HvxResult NAME(HvxHandle h, VT value) { \
        return with_vn(h, [&](Vn& n) {      \
            n.FIELD = value;                \
            return HVX_OK;                  \
        });                                 \
    }

// The adapter name, the addresses, the masks and the enabled, DHCP and NAT flags have getters and
// no setters. A network made with HvxVirtNet_Create keeps its initial values for them.
KORB_SIM_VN_TEXT(HvxVirtNet_GetNetworkId, id)
KORB_SIM_VN_SET_TEXT(HvxVirtNet_SetNetworkId, id)
KORB_SIM_VN_TEXT(HvxVirtNet_GetDescription, description)
KORB_SIM_VN_SET_TEXT(HvxVirtNet_SetDescription, description)
KORB_SIM_VN_GET(HvxVirtNet_GetNetworkType, uint32_t, type)
KORB_SIM_VN_SET(HvxVirtNet_SetNetworkType, uint32_t, type)
KORB_SIM_VN_TEXT(HvxVirtNet_GetBoundCardMac, bound_mac)
KORB_SIM_VN_SET_TEXT(HvxVirtNet_SetBoundCardMac, bound_mac)
KORB_SIM_VN_TEXT(HvxVirtNet_GetAdapterName, adapter)
KORB_SIM_VN_GET(HvxVirtNet_GetVlanTag, uint16_t, vlan)
KORB_SIM_VN_SET(HvxVirtNet_SetVlanTag, uint16_t, vlan)
KORB_SIM_VN_TEXT(HvxVirtNet_GetHostIPAddress, host_ip)
KORB_SIM_VN_TEXT(HvxVirtNet_GetHostIP6Address, host_ip6)
KORB_SIM_VN_TEXT(HvxVirtNet_GetDhcpIPAddress, dhcp_ip)
KORB_SIM_VN_TEXT(HvxVirtNet_GetDhcpIP6Address, dhcp_ip6)
KORB_SIM_VN_TEXT(HvxVirtNet_GetIPNetMask, netmask)
KORB_SIM_VN_TEXT(HvxVirtNet_GetIP6NetMask, netmask6)
KORB_SIM_VN_GET(HvxVirtNet_IsEnabled, uint32_t, enabled)
KORB_SIM_VN_GET(HvxVirtNet_IsDHCPServerEnabled, uint32_t, dhcp)
KORB_SIM_VN_GET(HvxVirtNet_IsDHCP6ServerEnabled, uint32_t, dhcp6)
KORB_SIM_VN_GET(HvxVirtNet_IsNATServerEnabled, uint32_t, nat)

}  // namespace impl
}  // namespace korb_sim

// ---- exported symbols --------------------------------------------------------------------------

#define KORB_SIM_EXPORT(ret, name, params, args)                            \
    extern "C" HVX_SDK_API ret name params {                                \
        return korb_sim::enter<ret>(                                        \
            korb_sim::Ep::name, [&]() { return korb_sim::summarize args; }, \
            [&]() -> ret { return korb_sim::impl::name args; });            \
    }
// Expands to one exported C function per entry of the header's list. The same list makes the Ep
// enumeration, so a new entry needs an implementation of that name and signature in impl and gets
// its journal line and fault rules without further code. The lambdas capture by reference, which
// is fine because enter calls them before it returns.
HVX_SDK_ENTRY_POINTS(KORB_SIM_EXPORT)

extern "C" HVX_SDK_API char* HvxSim_Control(const char* command) {
    try {
        // Control commands bypass enter, so they are neither journalled nor hit by fault rules,
        // and a test can still remove a rule that makes the entry points fail. A null command is
        // run as an empty line.
        std::string reply = korb_sim::Control::instance().execute(command ? command : "");
        // Allocated with malloc because the reply crosses a C interface. The caller owns it and
        // gives it back through HvxSim_FreeText. The extra byte is the NUL, which c_str provides
        // for the copy.
        char* out = static_cast<char*>(std::malloc(reply.size() + 1));
        if (out != nullptr) {
            std::memcpy(out, reply.c_str(), reply.size() + 1);
        }
        return out;
    } catch (...) {
        // Null stands for a failure to produce a reply, here or when malloc has no memory. A
        // refused command is different: its reply is a text starting with "error:".
        return nullptr;
    }
}

// Frees a reply inside the library that allocated it, since the caller may be linked to another C
// runtime with its own heap. A null pointer is accepted, so the result of HvxSim_Control can be
// passed on unchecked.
extern "C" HVX_SDK_API void HvxSim_FreeText(char* text) {
    std::free(text);
}
