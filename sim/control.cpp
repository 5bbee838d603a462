/*
 * Runs text commands that steer a simulated host library: rules that disturb its calls and jobs,
 * edits of the host followed by the matching event, and queries. Commands come from an environment
 * variable when the single Control is first used, or from a Unix socket served by its own thread.
 * Both go through execute(), which turns exceptions into an error reply, and run(), which finds
 * the handler in a table. Rules are kept under mu_ and used up by take_fault(), text_mode() and
 * take_job_faults(). The journal has its own lock, and host edits are made under host_mu, which is
 * released before the event is emitted.
 */
#include "sim/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/control_words.hpp"
#include "sim/sim.hpp"

namespace korb_sim {

namespace {

// ep_name() and ep_by_name() turn a position in this array into an Ep, and back, by a plain cast,
// so the enumerators must run from 0 in the order of the macro's list.
constexpr const char* kEpNames[] = {
#define KORB_SIM_EP_NAME(ret, name, params, args) #name,
    HVX_SDK_ENTRY_POINTS(KORB_SIM_EP_NAME)
#undef KORB_SIM_EP_NAME
};

struct OpName {
    uint32_t op;
    const char* name;
};
// Read in both directions: parse_op() accepts these names in a job rule and job_op_name() prints
// them for the jobs command. An operation not listed here prints as "?" but can still be given by
// number.
constexpr OpName kOps[] = {
    {HVX_JOB_OP_LOGIN_LOCAL, "login-local"},
    {HVX_JOB_OP_LOGIN_REMOTE, "login-remote"},
    {HVX_JOB_OP_LOGOFF, "logoff"},
    {HVX_JOB_OP_GET_SRV_CONFIG, "get-srv-config"},
    {HVX_JOB_OP_GET_VM_LIST, "get-vm-list"},
    {HVX_JOB_OP_GET_CT_TEMPLATE_LIST, "get-ct-template-list"},
    {HVX_JOB_OP_GET_VM_CONFIG, "get-vm-config"},
    {HVX_JOB_OP_GET_VN_LIST, "get-vn-list"},
    {HVX_JOB_OP_ADD_VN, "add-vn"},
    {HVX_JOB_OP_DELETE_VN, "delete-vn"},
    {HVX_JOB_OP_VM_START, "start"},
    {HVX_JOB_OP_VM_RESTART, "restart"},
    {HVX_JOB_OP_VM_STOP, "stop"},
    {HVX_JOB_OP_VM_PAUSE, "pause"},
    {HVX_JOB_OP_VM_RESET, "reset"},
    {HVX_JOB_OP_VM_SUSPEND, "suspend"},
    {HVX_JOB_OP_VM_RESUME, "resume"},
    {HVX_JOB_OP_VM_CLONE, "clone"},
    {HVX_JOB_OP_VM_MIGRATE, "migrate"},
    {HVX_JOB_OP_VM_DELETE, "delete"},
    {HVX_JOB_OP_VM_REGISTER, "register"},
    {HVX_JOB_OP_VM_BEGIN_EDIT, "begin-edit"},
    {HVX_JOB_OP_VM_COMMIT, "commit"},
};

// An event with no parameters. The issuer is not always a VM: announce_server_config() passes the
// server's uuid.
EventSpec vm_event(uint32_t type, const std::string& uuid) {
    EventSpec ev;
    ev.type = type;
    ev.issuer = uuid;
    return ev;
}

EventSpec vm_state_event(const std::string& uuid, uint32_t state) {
    EventSpec ev = vm_event(HVX_EVENT_VM_STATE_CHANGED, uuid);
    // The parameter is a signed 32-bit integer, so a state with the top bit set travels as a
    // negative number with the same bits: 0x80000000 goes out as -2147483648.
    ev.params.push_back({"vm_state", HVX_PARAM_TYPE_INT32, static_cast<int32_t>(state), {}});
    return ev;
}

}  // namespace

const char* ep_name(Ep ep) {
    auto i = static_cast<size_t>(ep);
    return i < std::size(kEpNames) ? kEpNames[i] : "?";
}

std::optional<Ep> ep_by_name(std::string_view name) {
    for (size_t i = 0; i < std::size(kEpNames); ++i) {
        if (name == kEpNames[i]) {
            return static_cast<Ep>(i);
        }
    }
    return std::nullopt;
}

const char* job_op_name(uint32_t op) {
    for (const auto& o : kOps) {
        if (o.op == op) {
            return o.name;
        }
    }
    return "?";
}

Control& Control::instance() {
    // The static is initialised once even if several threads make the first call; the others wait
    // until the lambda has returned. Code in the lambda works on c, because calling instance()
    // from here would re-enter an initialisation that is still in progress.
    static Control* control = [] {
        auto* c = new Control();  // never destroyed: used until the process ends
        // Benchmarks of the agent can switch the journal off from the start.
        const char* journal = std::getenv("HVX_SIM_JOURNAL");
        // Nothing but the exact word "off" has an effect; any other value leaves the journal as
        // the constructor set it.
        if (journal != nullptr && std::strcmp(journal, "off") == 0) {
            c->journal_on_ = false;
        }
        // Rules that must be in place before the client's first call (a failing first log-in,
        // say), separated by ';'. A refused command is reported on standard error.
        if (const char* init = std::getenv("HVX_SIM_CONTROL_INIT"); init != nullptr) {
            std::string_view rest(init);
            // A ';' splits wherever it stands. "clear;;help" gives "clear", an empty piece that is
            // skipped, and "help". The last piece has no ';', so rest becomes empty and the loop
            // ends.
            while (!rest.empty()) {
                const auto end = rest.find(';');
                const std::string_view command = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                if (command.find_first_not_of(" \t") == std::string_view::npos) {
                    continue;
                }
                const std::string reply = c->execute(command);
                // An error counts only at the start of a line, so the same text in the middle of a
                // data line is not reported.
                if (reply.rfind("error: ", 0) == 0 ||
                    reply.find("\nerror: ") != std::string::npos) {
                    // The command is a slice of the variable without a terminating zero, hence the
                    // explicit length. The format has no newline because the reply brings its own.
                    std::fprintf(stderr, "hvx-sim: HVX_SIM_CONTROL_INIT: %.*s: %s",
                                 static_cast<int>(command.size()), command.data(), reply.c_str());
                }
            }
        }
        return c;
    }();
    return *control;
}

// Decides whether the current call is hit, and uses up the rule's count as it does so; called with
// mu_ held. The skipped calls go first, then the random draw, then the remaining hits. With skip 2
// and remaining 1, calls one and two only lower skip, call three is hit, and from call four on the
// rule is spent. A negative remaining is never lowered and so never runs out.
bool Control::Count::take() {
    if (remaining == 0) {
        return false;
    }
    if (skip > 0) {
        --skip;
        return false;
    }
    if (one_in > 0) {
        // splitmix64: the same seed gives the same sequence of hits.
        uint64_t z = (draws += 0x9e3779b97f4a7c15ull);
        // draws moves by a fixed step on each call that gets this far, hit or miss, so the pattern
        // depends only on its starting value and the number of such calls.
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        // About one draw in one_in is a hit; with one_in 1 each draw is. A miss returns before
        // remaining is lowered, so only hits use up the count.
        if (z % one_in != 0) {
            return false;
        }
    }
    if (remaining > 0) {
        --remaining;
    }
    return true;
}

// To be called with mu_ held after each change of the rule lists. Spent rules stay in their lists,
// so the flag stays set until clear. Relaxed order is enough because the flag only tells whether
// taking the lock is worthwhile; the rules themselves are read under mu_.
void Control::update_any_rules() {
    any_rules_.store(!ep_rules_.empty() || !text_rules_.empty() || !job_rules_.empty(),
                     std::memory_order_relaxed);
}

std::optional<HvxResult> Control::take_fault(Ep ep, std::optional<uint32_t> index) {
    // Without rules a call costs one atomic load and no lock. A call that runs at the same moment
    // as a rule is added may still miss that rule.
    if (!any_rules_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    // Rules are tried in the order they were added and the first hit ends the search. A rule that
    // declines has still counted the call, while rules after the hit do not see it. If the first
    // rule has skip 1 and the second has no limit, call one gets the second rule's code and call
    // two the first's.
    for (auto& r : ep_rules_) {
        if (r.ep != ep || r.count.spent()) {
            continue;
        }
        // Rules naming an index are matched by the by-index entry points themselves (with the
        // call's index), the others once per call on entry: no rule counts a call twice.
        if (r.index.has_value() != index.has_value() || (r.index && *r.index != *index)) {
            continue;
        }
        if (r.count.take()) {
            // HVX_OK, as a silent rule carries it, is a hit like any other code; nullopt alone
            // means that no rule applied.
            return r.code;
        }
    }
    return std::nullopt;
}

TextMode Control::text_mode(Ep ep) {
    if (!any_rules_.load(std::memory_order_relaxed)) {
        return TextMode::Normal;
    }
    std::lock_guard lock(mu_);
    // The first hit decides, as in take_fault(), so a rule with mode Normal hides the rules behind
    // it for as long as it hits.
    for (auto& r : text_rules_) {
        if (r.ep == ep && !r.count.spent() && r.count.take()) {
            return r.mode;
        }
    }
    return TextMode::Normal;
}

// Unlike the two functions above, this one does not stop at the first hit: the rules that apply
// are combined in one JobFaults. A delay of 50 and a hang for the same operation give delay_ms 50
// together with hang. Of two rules with the same action, the later one sets the value.
JobFaults Control::take_job_faults(uint32_t op) {
    JobFaults f;
    if (!any_rules_.load(std::memory_order_relaxed)) {
        return f;
    }
    std::lock_guard lock(mu_);
    for (auto& r : job_rules_) {
        // The operation is compared before take() runs, so a job of another operation does not use
        // up the count. A rule without an operation applies to every job.
        if ((r.op && *r.op != op) || r.count.spent() || !r.count.take()) {
            continue;
        }
        switch (r.action) {
            case JobAction::Rc:
                f.rc = static_cast<HvxResult>(r.value);
                break;
            case JobAction::Delay:
                f.delay_ms = r.value;
                break;
            case JobAction::Hang:
                f.hang = true;
                break;
            case JobAction::Lost:
                f.lost = true;
                break;
            case JobAction::Progress:
                f.progress = true;
                break;
            case JobAction::EventsFirst:
                f.events_first = true;
                break;
            case JobAction::FinishOnStatus:
                f.finish_on_status = r.value;
                break;
            case JobAction::ResultEmpty:
                f.result_empty = true;
                break;
            case JobAction::WrongType:
                f.wrong_type_index = r.value;
                break;
            case JobAction::ReadFirst:
                f.read_first = true;
                break;
        }
    }
    return f;
}

// Stores a line such as "Name(args)", built before the lock is taken to keep the locked part
// short. journal_on_ is not looked at here, so callers that respect the switch must test it
// themselves.
void Control::journal(Ep ep, std::string args) {
    std::string line = ep_name(ep);
    line += '(';
    line += args;
    line += ')';
    std::lock_guard lock(journal_mu_);
    // Dropping the oldest line before adding one keeps the journal at kJournalCapacity lines at
    // most.
    if (journal_.size() >= kJournalCapacity) {
        journal_.pop_front();
    }
    journal_.push_back(std::move(line));
}

// Returns a copy made under the lock, so the caller can print it while other threads go on
// recording.
std::vector<std::string> Control::journal_lines() {
    std::lock_guard lock(journal_mu_);
    return {journal_.begin(), journal_.end()};
}

// The boundary where exceptions end: handlers throw to refuse a command, and the caller gets one
// error line. Data a handler had already written is dropped with run()'s stream, so a reply holds
// either the data and "ok" or just the error.
std::string Control::execute(std::string_view line) {
    try {
        return run(split_words(line));
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what() + "\n";
    }
}

namespace {

// An empty result means every operation. A word that is no known name is read as a number, which
// reaches operations that kOps does not list.
std::optional<uint32_t> parse_op(const std::string& w) {
    if (w == "*") {
        return std::nullopt;
    }
    for (const auto& o : kOps) {
        if (w == o.name) {
            return o.op;
        }
    }
    return parse_u32(w);
}

// Nothing ties this text to kCommands in run(): a command that is added or changed has to be
// edited in both places.
constexpr const char* kHelp =
    "fail <EntryPoint> <code> [always|once|nth N|from N|times K|random N SEED] [index I]\n"
    "silent <EntryPoint> [count] [index I]\n"
    "text <EntryPoint> <normal|invalid-utf8|empty|size0|no-nul|growing|shrinking|long256|fill> "
    "[count]\n"
    "job <op|*> <rc CODE|delay MS|hang|lost|progress|events-first|finish-on-status N|"
    "result-empty|result-wrong-type I|read-first> [count]\n"
    "event <type> [issuer ID] [param NAME VALUE_TYPE VALUE]...\n"
    "disconnect\n"
    "set-state <vm-uuid> <state>\n"
    "start-vm <vm-uuid>\n"
    "add-vm <vm-uuid> <name> [memory MIB]\n"
    "delete-vm <vm-uuid>\n"
    "edit-vm <vm-uuid> [name TEXT] [memory MIB] [add-device disk|cdrom|net] "
    "[remove-device disk|cdrom|net INDEX]...\n"
    "set-vn <vn-id> [description TEXT] [vlan N] [enabled 0|1] [host-ip TEXT] [rename TEXT]...\n"
    "add-vn <vn-id> [duplicate] | delete-vn <vn-id>\n"
    "set-server [hostname TEXT] [cpu-count N] [ram MIB] [cpu-model TEXT]...\n"
    "vms [remote I]\n"
    "vns [remote I]\n"
    "restore\n"
    "handles [type]\n"
    "jobs\n"
    "idle [timeout-ms]\n"
    "journal [clear|on|off]\n"
    "clear | reset\n";

// Takes host_mu itself and returns a copy, so callers must have let go of that lock first.
std::string server_uuid(Sim& sim) {
    std::lock_guard lock(sim.host_mu);
    return sim.host(-1).config.uuid;
}

// The host that a listing's "[remote I]" words name (the local one without them). Called with
// `sim.host_mu` held.
Host& listed_host(Sim& sim, const std::vector<std::string>& words) {
    if (words.size() == 1) {
        return sim.host(-1);
    }
    if (words.size() != 3 || words[1] != "remote") {
        throw CommandError("unexpected word: " + words[1]);
    }
    // Remote hosts count from 0 while -1 selects the local one. The range check before the cast
    // therefore matters: 4294967295 would turn into -1 and name the local host.
    const uint32_t index = parse_u32(words[2]);
    if (index >= sim.remotes().size()) {
        throw CommandError("no remote host " + words[2]);
    }
    return sim.host(static_cast<int>(index));
}

// The VM of that uuid on the local host. Called with `sim.host_mu` held.
Vm& local_vm(Sim& sim, const std::string& uuid) {
    // The reference points into the host's own data, so it is to be used only while host_mu is
    // held and before any VM is added or erased.
    Vm* vm = sim.host(-1).find_vm(uuid);
    if (!vm) {
        throw CommandError("no VM " + uuid);
    }
    return *vm;
}

}  // namespace

// One command being run: its words (the command's name first) and the data lines of its reply.
// Each command of the language has its handler here, in the order of kHelp; run() looks them up
// by name in kCommands.
struct Control::Command {
    struct Entry {
        std::string_view name;
        void (Command::*run)();
    };

    // The words and the stream belong to run(), so a Command lives no longer than the one call
    // that made it.
    Control& control;
    const std::vector<std::string>& words;
    std::ostringstream& out;

    // Refuses a command of fewer than `n` words, its name included.
    void need(size_t n) const {
        // Handlers read words[1], words[2] and so on without further checks, so this must come
        // before them. need(3) covers a name and two arguments.
        if (words.size() < n) {
            throw CommandError("too few arguments for " + words[0]);
        }
    }

    // The library, for a command on the simulated host: refused while it is not initialised,
    // before the command's `n` words are counted.
    std::shared_ptr<Sim> need_library(size_t n = 1) const {
        // Holding the shared pointer keeps the simulator alive until the command ends, even if the
        // library is shut down on another thread in the meantime.
        auto sim = current_sim();
        if (!sim) {
            throw CommandError("the library is not initialised");
        }
        need(n);
        return sim;
    }

    static Ep entry_point(const std::string& name) {
        auto ep = ep_by_name(name);
        if (!ep) {
            throw CommandError("unknown entry point: " + name);
        }
        return *ep;
    }

    // A fail or silent rule, with the count and the index that words[i...] give.
    void add_ep_rule(Ep ep, HvxResult code, size_t i) {
        // parse_count() moves i past the words it used. For "fail X 5 times 2 index 1", i starts
        // at 3, stands at 5 after the count and at 7 after the index, which equals words.size(),
        // so no word is left over.
        EpRule rule{ep, code, std::nullopt, parse_count<Count>(words, i)};
        if (i + 1 < words.size() && words[i] == "index") {
            rule.index = parse_u32(words[i + 1]);
            i += 2;
        }
        if (i != words.size()) {
            throw CommandError("unexpected word: " + words[i]);
        }
        // The lock is taken once the whole command has been parsed, so a refused command adds no
        // rule.
        std::lock_guard lock(control.mu_);
        control.ep_rules_.push_back(rule);
        control.update_any_rules();
    }

    void help() { out << kHelp; }

    void fail() {
        need(3);
        const Ep ep = entry_point(words[1]);
        add_ep_rule(ep, parse_code(words[2]), 3);
    }

    // Success without effect: out-parameters are left as the caller set them.
    void silent() {
        need(2);
        add_ep_rule(entry_point(words[1]), HVX_OK, 2);
    }

    void text() {
        need(3);
        size_t i = 3;
        // The braces evaluate their parts from left to right, so an unknown entry point is refused
        // before the mode and the count are looked at.
        TextRule rule{entry_point(words[1]), parse_text_mode(words[2]),
                      parse_count<Count>(words, i)};
        std::lock_guard lock(control.mu_);
        control.text_rules_.push_back(rule);
        control.update_any_rules();
    }

    void job() {
        need(3);
        JobRule rule;
        rule.op = parse_op(words[1]);
        struct Action {
            std::string_view name;
            JobAction action;
            bool takes_value;  // a number follows the action's word
        };
        // takes_value decides where the count begins. In "job start delay 50 times 2" the value is
        // word 3 and the count starts at word 4; in "job start hang times 2" the count starts at
        // word 3.
        static constexpr Action kActions[] = {
            {"rc", JobAction::Rc, true},
            {"delay", JobAction::Delay, true},
            {"hang", JobAction::Hang, false},
            {"lost", JobAction::Lost, false},
            {"progress", JobAction::Progress, false},
            {"events-first", JobAction::EventsFirst, false},
            {"finish-on-status", JobAction::FinishOnStatus, true},
            {"result-empty", JobAction::ResultEmpty, false},
            {"result-wrong-type", JobAction::WrongType, true},
            {"read-first", JobAction::ReadFirst, false},
        };
        const auto* action = std::find_if(std::begin(kActions), std::end(kActions),
                                          [&](const Action& a) { return a.name == words[2]; });
        if (action == std::end(kActions)) {
            throw CommandError("unknown job action: " + words[2]);
        }
        rule.action = action->action;
        size_t i = 3;
        if (action->takes_value) {
            need(i + 1);
            // The value may be negative, as a result code can be: -1 is kept as 0xffffffff, and
            // take_job_faults() casts it back to HvxResult.
            rule.value = static_cast<uint32_t>(parse_int(words[i++]));
        }
        rule.count = parse_count<Count>(words, i);
        std::lock_guard lock(control.mu_);
        control.job_rules_.push_back(rule);
        control.update_any_rules();
    }

    void event() {
        const auto sim = need_library(2);
        EventSpec ev;
        ev.type = parse_u32(words[1]);
        for (size_t i = 2; i < words.size();) {
            // Each branch also checks that the words it needs are there, so an "issuer" or "param"
            // cut short at the end is refused as unexpected. Parameters keep the order in which
            // they were given, and a later issuer replaces an earlier one.
            if (words[i] == "issuer" && i + 1 < words.size()) {
                ev.issuer = words[i + 1];
                i += 2;
            } else if (words[i] == "param" && i + 3 < words.size()) {
                EventSpec::Param p;
                p.name = words[i + 1];
                p.value_type = parse_u32(words[i + 2]);
                // The numeric type picks the field that is filled: text for the string type, a
                // 32-bit integer for every other type.
                if (p.value_type == HVX_PARAM_TYPE_STRING) {
                    p.text_value = words[i + 3];
                } else {
                    p.int_value = static_cast<int32_t>(parse_int(words[i + 3]));
                }
                ev.params.push_back(std::move(p));
                i += 4;
            } else {
                throw CommandError("unexpected word: " + words[i]);
            }
        }
        sim->inject(std::move(ev));
    }

    void disconnect() { need_library()->disconnect(); }

    void set_state() {
        const auto sim = need_library(3);
        const uint32_t state = parse_u32(words[2]);
        {
            // The state is stored before the event goes out, so a client that queries the VM on
            // receiving the event finds the new value. Any number is accepted; no check is made
            // that the change is a possible one.
            std::lock_guard lock(sim->host_mu);
            local_vm(*sim, words[1]).state = state;
        }
        sim->emit(-1, vm_state_event(words[1], state));
    }

    // Stopped or suspended -> Starting -> Running, one state event per step, as a start job
    // made by another client of the host would show it.
    void start_vm() {
        const auto sim = need_library(2);
        // Kept outside the locked block because the first event depends on the state before the
        // change, which is overwritten there.
        uint32_t from = 0;
        {
            std::lock_guard lock(sim->host_mu);
            Vm& vm = local_vm(*sim, words[1]);
            from = vm.state;
            if (from != HVX_VMS_STOPPED && from != HVX_VMS_SUSPENDED) {
                throw CommandError("VM " + words[1] + " is not stopped or suspended");
            }
            // The stored state goes straight to running. The step in between exists only in the
            // events, so a query never finds it.
            vm.state = HVX_VMS_RUNNING;
            // Port 0 means that none has been assigned. A VM that already has a port keeps it.
            if (vm.wants_vnc_port() && vm.vnc_port == 0) {
                vm.vnc_port = sim->next_vnc_port(-1);
            }
        }
        // A suspended VM shows resuming as its middle step, a stopped one starting.
        sim->emit(-1, vm_state_event(
                          words[1], from == HVX_VMS_STOPPED ? HVX_VMS_STARTING : HVX_VMS_RESUMING));
        sim->emit(-1, vm_state_event(words[1], HVX_VMS_RUNNING));
    }

    void add_vm() {
        const auto sim = need_library(3);
        // Four characters is the shortest form, two of them between the braces: "{ab}" is
        // accepted, "{a}" is not.
        if (words[1].size() < 4 || words[1].front() != '{' || words[1].back() != '}') {
            throw CommandError("a VM uuid is written in curly braces: " + words[1]);
        }
        Vm vm = make_vm(words[1], words[2], HVX_VMS_STOPPED, 9, 0x0901);
        if (words.size() >= 5 && words[3] == "memory") {
            vm.ram_mib = parse_u32(words[4]);
        } else if (words.size() != 3) {
            throw CommandError("unexpected word: " + words[3]);
        }
        {
            std::lock_guard lock(sim->host_mu);
            // The check and the insertion share one lock, so two threads adding the same uuid
            // cannot both succeed.
            if (sim->host(-1).find_vm(words[1])) {
                throw CommandError("VM " + words[1] + " exists");
            }
            sim->host(-1).vms.push_back(std::move(vm));
        }
        sim->emit(-1, vm_event(HVX_EVENT_VM_ADDED, words[1]));
    }

    void delete_vm() {
        const auto sim = need_library(2);
        {
            std::lock_guard lock(sim->host_mu);
            auto& vms = sim->host(-1).vms;
            auto it = std::find_if(vms.begin(), vms.end(),
                                   [&](const Vm& vm) { return vm.uuid == words[1]; });
            if (it == vms.end()) {
                throw CommandError("no VM " + words[1]);
            }
            vms.erase(it);
        }
        sim->emit(-1, vm_event(HVX_EVENT_VM_DELETED, words[1]));
    }

    void edit_vm() {
        const auto sim = need_library(2);
        {
            std::lock_guard lock(sim->host_mu);
            Vm& vm = local_vm(*sim, words[1]);
            // Applied to a copy: a refused word leaves the VM as it was.
            Vm edited = vm;
            // The callback returns how many words it used, and the walk goes on from there. With
            // "name a remove-device disk 0" starting at word 2, the first option returns 2 and
            // leads to word 4, the second returns 3 and leads to word 7, the end.
            for_each_option(words, 2, [&](const auto& w, size_t i) -> size_t {
                // Gives the k-th word after the option, or refuses the command if the words end
                // before it.
                auto value = [&](size_t k) -> const std::string& {
                    if (i + k >= w.size()) {
                        throw CommandError("too few arguments for " + w[i]);
                    }
                    return w[i + k];
                };
                if (w[i] == "name") {
                    edited.name = value(1);
                    return 2;
                }
                if (w[i] == "memory") {
                    edited.ram_mib = parse_u32(value(1));
                    return 2;
                }
                if (w[i] == "add-device") {
                    VmDevice& d = edited.add_device(parse_device_kind(value(1)));
                    if (d.kind == HVX_DEV_TYPE_HARD_DISK) {
                        d.disk_size_mib = 1024;
                        // The path uses the name as edited so far. After "name b add-device disk"
                        // it lies under b, whereas with the two options swapped it keeps the old
                        // name.
                        d.image_path = "/qz/vmprivate/" + edited.name + "/disk" +
                                       std::to_string(d.index) + ".hdd";
                    }
                    return 2;
                }
                if (w[i] == "remove-device") {
                    const uint32_t kind = parse_device_kind(value(1));
                    const uint32_t index = parse_u32(value(2));
                    auto& devs = edited.devices;
                    // A device is identified by kind and index together. Erasing one leaves the
                    // index of the others as it was, so later commands can still name them by it.
                    auto it = std::find_if(devs.begin(), devs.end(), [&](const VmDevice& d) {
                        return d.kind == kind && d.index == index;
                    });
                    if (it == devs.end()) {
                        throw CommandError("no such device: " + w[i + 1] + " " + w[i + 2]);
                    }
                    devs.erase(it);
                    return 3;
                }
                throw CommandError("unexpected word: " + w[i]);
            });
            // Reached only when every option was accepted. One event then covers the whole
            // command, and it is sent even if no option was given.
            vm = std::move(edited);
        }
        sim->emit(-1, vm_event(HVX_EVENT_VM_CONFIG_CHANGED, words[1]));
    }

    // A change of the host's networks (set-vn, add-vn, delete-vn) or of its hardware
    // (set-server) is announced as a change of the server's configuration.
    static void announce_server_config(Sim& sim) {
        sim.emit(-1, vm_event(HVX_EVENT_SERVER_CONFIG_CHANGED, server_uuid(sim)));
    }

    void set_vn() {
        const auto sim = need_library(2);
        {
            std::lock_guard lock(sim->host_mu);
            Host& host = sim->host(-1);
            Vn* vn = host.find_vn(words[1]);
            if (!vn) {
                throw CommandError("no VN " + words[1]);
            }
            // Edited as a copy for the same reason as in edit_vm(): an option refused halfway
            // leaves the stored network untouched.
            Vn edited = *vn;
            for_each_option(words, 2, [&](const auto& w, size_t i) -> size_t {
                if (i + 1 >= w.size()) {
                    throw CommandError("too few arguments for " + w[i]);
                }
                const std::string& v = w[i + 1];
                if (w[i] == "description") {
                    edited.description = v;
                } else if (w[i] == "vlan") {
                    edited.vlan = static_cast<uint16_t>(parse_u32(v));
                } else if (w[i] == "enabled") {
                    edited.enabled = parse_u32(v);
                } else if (w[i] == "host-ip") {
                    edited.host_ip = v;
                } else if (w[i] == "rename") {
                    // The search covers the host's stored networks, in which this one still has
                    // its old identifier, so renaming a network to its present name is refused
                    // too.
                    if (host.find_vn(v)) {
                        throw CommandError("VN " + v + " exists");
                    }
                    edited.id = v;
                } else {
                    throw CommandError("unexpected word: " + w[i]);
                }
                return 2;
            });
            *vn = std::move(edited);
        }
        announce_server_config(*sim);
    }

    void add_vn() {
        const auto sim = need_library(2);
        {
            std::lock_guard lock(sim->host_mu);
            Host& host = sim->host(-1);
            // `duplicate`: a second network of an identifier in use, as a host that lists two
            // networks of one name shows them.
            const bool duplicate = words.size() == 3 && words[2] == "duplicate";
            if (words.size() != 2 && !duplicate) {
                throw CommandError("unexpected word: " + words[2]);
            }
            // With duplicate the check is skipped altogether, so the command also works when the
            // identifier is not yet in use.
            if (!duplicate && host.find_vn(words[1])) {
                throw CommandError("VN " + words[1] + " exists");
            }
            Vn vn;
            vn.id = words[1];
            host.vns.push_back(std::move(vn));
        }
        announce_server_config(*sim);
    }

    void delete_vn() {
        const auto sim = need_library(2);
        {
            std::lock_guard lock(sim->host_mu);
            auto& vns = sim->host(-1).vns;
            // Only the first network with the identifier is removed. Where add-vn made a
            // duplicate, a second delete-vn is needed for the other.
            auto it = std::find_if(vns.begin(), vns.end(),
                                   [&](const Vn& vn) { return vn.id == words[1]; });
            if (it == vns.end()) {
                throw CommandError("no VN " + words[1]);
            }
            vns.erase(it);
        }
        announce_server_config(*sim);
    }

    void set_server() {
        // No argument is required: a bare set-server changes nothing but still announces a
        // configuration change.
        const auto sim = need_library();
        {
            std::lock_guard lock(sim->host_mu);
            HostConfig edited = sim->host(-1).config;
            for_each_option(words, 1, [&](const auto& w, size_t i) -> size_t {
                if (i + 1 >= w.size()) {
                    throw CommandError("too few arguments for " + w[i]);
                }
                const std::string& v = w[i + 1];
                if (w[i] == "hostname") {
                    edited.hostname = v;
                } else if (w[i] == "cpu-count") {
                    edited.cpu_count = parse_u32(v);
                } else if (w[i] == "ram") {
                    edited.ram_mib = parse_u32(v);
                } else if (w[i] == "cpu-model") {
                    edited.cpu_model = v;
                } else {
                    throw CommandError("unexpected word: " + w[i]);
                }
                return 2;
            });
            sim->host(-1).config = std::move(edited);
        }
        announce_server_config(*sim);
    }

    void vms() {
        const auto sim = need_library();
        // listed_host() returns a reference into the simulator's data, so the lock is held until
        // the last line has been written.
        std::lock_guard lock(sim->host_mu);
        for (const auto& vm : listed_host(*sim, words).vms) {
            // "0x", eight hexadecimal digits and the terminating zero take 11 bytes, so 16 are
            // enough for any 32-bit state.
            char state[16];
            std::snprintf(state, sizeof state, "0x%08x", vm.state);
            out << vm.uuid << ' ' << state << ' ' << vm.name;
            if (!vm.home_path.empty()) {
                out << " home " << vm.home_path;
            }
            out << '\n';
        }
    }

    void vns() {
        const auto sim = need_library();
        std::lock_guard lock(sim->host_mu);
        // One line per network, so an identifier used twice is listed twice.
        for (const auto& vn : listed_host(*sim, words).vns) {
            out << vn.id << '\n';
        }
    }

    void restore() { need_library()->restore_hosts(); }

    void handles() {
        const auto sim = need_library();
        out << sim->registry.count(words.size() > 1 ? parse_u32(words[1]) : 0) << '\n';
    }

    // The jobs the client holds that have not finished, and whether each one's start step has
    // run. A job's lock is taken only after the registry's was let go.
    void jobs() {
        const auto sim = need_library();
        for (const auto& obj : sim->registry.held(HVX_HANDLE_TYPE_JOB)) {
            // The cast relies on held() having been asked for job handles alone.
            auto& job = static_cast<JobObj&>(*obj);
            std::lock_guard lock(job.mu);
            if (!job.finalized) {
                out << job_op_name(job.op) << (job.started ? " started" : " queued") << '\n';
            }
        }
    }

    // The barrier of tests: nothing queued, no callback running.
    void idle() {
        const auto sim = need_library();
        // A callback runs on the worker thread, so waiting there for all callbacks to end would
        // mean waiting for itself until the time limit.
        if (sim->on_worker_thread()) {
            throw CommandError("idle cannot be awaited from a callback");
        }
        // The limit is one minute unless the command gives another.
        const auto limit =
            std::chrono::milliseconds(words.size() > 1 ? parse_u32(words[1]) : 60000);
        if (!sim->wait_idle(limit)) {
            throw CommandError("still busy after " + std::to_string(limit.count()) + " ms");
        }
    }

    void journal() {
        if (words.size() > 1 && words[1] == "clear") {
            std::lock_guard lock(control.journal_mu_);
            control.journal_.clear();
        } else if (words.size() > 1 && (words[1] == "on" || words[1] == "off")) {
            // Switching the journal off keeps the lines recorded so far; they can still be listed
            // until a clear or reset.
            control.journal_on_ = words[1] == "on";
        } else {
            for (const auto& l : control.journal_lines()) {
                out << l << '\n';
            }
        }
    }

    // The three lists are emptied under one lock, so no call sees some rules gone and others left.
    // A job that has already taken its JobFaults keeps them, since they were handed out by value.
    void clear() {
        std::lock_guard lock(control.mu_);
        control.ep_rules_.clear();
        control.text_rules_.clear();
        control.job_rules_.clear();
        control.update_any_rules();
    }

    // clear, then the journal emptied and switched on.
    void reset() {
        // clear() has released mu_ by the time the journal's lock is taken, so the two are not
        // held together here. The simulated host is left as it is; restore is the command for
        // that.
        clear();
        std::lock_guard lock(control.journal_mu_);
        control.journal_.clear();
        control.journal_on_ = true;
    }
};

std::string Control::run(const std::vector<std::string>& words) {
    // The command language, in the order of kHelp: each command's name and its handler.
    static constexpr Command::Entry kCommands[] = {
        {"help", &Command::help},
        {"fail", &Command::fail},
        {"silent", &Command::silent},
        {"text", &Command::text},
        {"job", &Command::job},
        {"event", &Command::event},
        {"disconnect", &Command::disconnect},
        {"set-state", &Command::set_state},
        {"start-vm", &Command::start_vm},
        {"add-vm", &Command::add_vm},
        {"delete-vm", &Command::delete_vm},
        {"edit-vm", &Command::edit_vm},
        {"set-vn", &Command::set_vn},
        {"add-vn", &Command::add_vn},
        {"delete-vn", &Command::delete_vn},
        {"set-server", &Command::set_server},
        {"vms", &Command::vms},
        {"vns", &Command::vns},
        {"restore", &Command::restore},
        {"handles", &Command::handles},
        {"jobs", &Command::jobs},
        {"idle", &Command::idle},
        {"journal", &Command::journal},
        {"clear", &Command::clear},
        {"reset", &Command::reset},
    };
    // Must come first, since everything below reads words[0]. A blank line sent to the socket ends
    // here.
    if (words.empty()) {
        throw CommandError("empty command");
    }
    std::ostringstream out;
    Command command{*this, words, out};
    const auto* entry = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&](const Command::Entry& e) { return e.name == words[0]; });
    if (entry == std::end(kCommands)) {
        // A word that names no command is taken for a command on the host: refused as such
        // while the library is not initialised.
        command.need_library();
        throw CommandError("unknown command: " + words[0]);
    }
    (command.*entry->run)();
    // Written only when the handler returned without throwing, so a last line "ok" tells the
    // client that the command took effect and the reply is complete.
    out << "ok\n";
    return out.str();
}

// ----------------------------------------------------------------------------------------------

std::unique_ptr<ControlSocket> ControlSocket::start_from_env() {
    const char* path = std::getenv("HVX_SIM_CONTROL_SOCKET");
    // An unset or empty variable means that no socket is wanted, so there is no message in this
    // case.
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    std::string p(path);
    sockaddr_un addr{};
    // The terminating zero has to fit as well, because the memcpy below copies size() + 1 bytes.
    // On Linux sun_path holds 108 bytes, so 107 characters are the most allowed.
    if (p.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "hvx-sim: control socket path too long\n");
        return nullptr;
    }
    // The socket must live in a directory that only this user can enter.
    auto slash = p.rfind('/');
    // "/run/x/s" gives "/run/x", "/s" gives "/", and a bare "s" gives the current directory.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    struct stat st {};
    // lstat() does not follow a link, so a symbolic link to a directory is refused. The mask 077
    // picks out the bits for group and others: mode 0700 leaves 0 and passes, mode 0750 leaves 050
    // and is refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        std::fprintf(stderr,
                     "hvx-sim: control socket not started: %s must be a directory of this user "
                     "with mode 0700\n",
                     dir.c_str());
        return nullptr;
    }
    // bind() fails if the path exists, so an old socket has to go first. Only a socket owned by
    // this user is removed; a path that names a regular file by mistake costs no data.
    if (::lstat(p.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            std::fprintf(stderr, "hvx-sim: control socket not started: %s exists\n", p.c_str());
            return nullptr;
        }
        ::unlink(p.c_str());  // a stale socket of an earlier run
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // The mask makes bind() create the socket file without access for group and others from the
    // start. It belongs to the whole process, which is why it is put back right after the call.
    mode_t old_mask = ::umask(077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    // The order matters: the mode is set before listen(), and no client can connect until then.
    // umask() does not fail, so errno still holds the error of the failing call.
    if (rc != 0 || ::chmod(p.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "hvx-sim: control socket not started: %s\n", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // Lets the destructor wake the thread out of a poll() that has no time limit.
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        ::unlink(p.c_str());
        return nullptr;
    }
    // From here on the object owns both descriptors and the socket file, and its destructor
    // releases them.
    return std::unique_ptr<ControlSocket>(new ControlSocket(fd, wake, p));
}

ControlSocket::ControlSocket(int listen_fd, int wake_fd, std::string path)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), path_(std::move(path)) {
    // Started in the body, once the descriptors are set, because serve() reads them at once. The
    // thread's name has 15 characters, the longest that Linux accepts.
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "hvx-sim-control");
        serve();
    });
}

// The thread is woken and joined before the descriptors are closed, since it would otherwise poll
// numbers that may already belong to other files. A command still running is finished first, so
// this can take as long as that command does.
ControlSocket::~ControlSocket() {
    // An eventfd takes writes of eight bytes, hence the 64-bit type.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::unlink(path_.c_str());
}

// One command per connection: the client writes a line, reads the reply to the end.
void ControlSocket::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // A signal that interrupts the wait is no reason to stop serving; any other error ends
            // the thread.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the listening socket, so a shutdown goes ahead of clients that are
        // waiting to connect.
        if (fds[1].revents != 0) {
            return;
        }
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        std::string line;
        char buf[4096];
        // Reading ends at a newline, at end of input, after two seconds of silence or once 65536
        // bytes have come in. The size is tested before each read of up to 4096 bytes, so a line
        // can reach 65535 + 4096 = 69631 bytes.
        while (line.find('\n') == std::string::npos && line.size() < 65536) {
            pollfd pfd{conn, POLLIN, 0};
            if (::poll(&pfd, 1, 2000) <= 0) {
                break;
            }
            ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            line.append(buf, static_cast<size_t>(n));
        }
        // Text after the first newline is dropped, and input that ended without one is run as it
        // stands. The command runs on this thread, so clients are served one after another and a
        // long idle keeps the next one waiting.
        std::string reply = Control::instance().execute(line.substr(0, line.find('\n')));
        size_t off = 0;
        while (off < reply.size()) {
            // send() may take only part of the reply, so off advances by what was accepted.
            // MSG_NOSIGNAL turns a client that has already gone into an error return, where
            // SIGPIPE would by default end the whole process.
            ssize_t n = ::send(conn, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        ::close(conn);
    }
}

}  // namespace korb_sim
