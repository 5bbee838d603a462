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
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/sim.hpp"

namespace korb_sim {

namespace {

constexpr const char* kEpNames[] = {
#define KORB_SIM_EP_NAME(ret, name, params, args) #name,
    HVX_SDK_ENTRY_POINTS(KORB_SIM_EP_NAME)
#undef KORB_SIM_EP_NAME
};

struct OpName {
    uint32_t op;
    const char* name;
};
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

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string word;
        if (line[i] == '"') {
            // Quoted word; \" and \\ escape, \xHH gives any byte (invalid UTF-8 included).
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    char c = line[i + 1];
                    if (c == 'x' && i + 3 < line.size()) {
                        word.push_back(static_cast<char>(
                            std::stoi(std::string(line.substr(i + 2, 2)), nullptr, 16)));
                        i += 4;
                        continue;
                    }
                    word.push_back(c);
                    i += 2;
                    continue;
                }
                word.push_back(line[i++]);
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '\n') {
                word.push_back(line[i++]);
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int64_t parse_int(const std::string& text) {
    int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    bool negative = false;
    if (begin != end && *begin == '-') {
        negative = true;
        ++begin;
    }
    int base = 10;
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end || begin == end) {
        throw CommandError("not a number: " + text);
    }
    return negative ? -value : value;
}

// Result codes are written either signed or as 32-bit hex (0x80000252).
HvxResult parse_code(const std::string& text) {
    return static_cast<HvxResult>(static_cast<uint32_t>(parse_int(text)));
}

uint32_t parse_u32(const std::string& text) {
    return static_cast<uint32_t>(parse_int(text));
}

uint32_t parse_device_kind(const std::string& word) {
    if (word == "disk") {
        return HVX_DEV_TYPE_HARD_DISK;
    }
    if (word == "cdrom") {
        return HVX_DEV_TYPE_OPTICAL_DISK;
    }
    if (word == "net") {
        return HVX_DEV_TYPE_NET_ADAPTER;
    }
    throw CommandError("unknown device kind: " + word);
}

EventSpec vm_event(uint32_t type, const std::string& uuid) {
    EventSpec ev;
    ev.type = type;
    ev.issuer = uuid;
    return ev;
}

EventSpec vm_state_event(const std::string& uuid, uint32_t state) {
    EventSpec ev = vm_event(HVX_EVENT_VM_STATE_CHANGED, uuid);
    ev.params.push_back({"vm_state", HVX_PARAM_TYPE_INT32, static_cast<int32_t>(state), {}});
    return ev;
}

// Walks the words from `first`: `apply` handles the option at index i and returns how many
// words it took.
template <class F>
void for_each_option(const std::vector<std::string>& words, size_t first, F&& apply) {
    for (size_t i = first; i < words.size();) {
        i += apply(words, i);
    }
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
    static Control* control = [] {
        auto* c = new Control();  // never destroyed: used until the process ends
        // Benchmarks of the agent can switch the journal off from the start.
        const char* journal = std::getenv("HVX_SIM_JOURNAL");
        if (journal != nullptr && std::strcmp(journal, "off") == 0) {
            c->journal_on_ = false;
        }
        // Rules that must be in place before the client's first call (a failing first log-in,
        // say), separated by ';'. A refused command is reported on standard error.
        if (const char* init = std::getenv("HVX_SIM_CONTROL_INIT"); init != nullptr) {
            std::string_view rest(init);
            while (!rest.empty()) {
                const auto end = rest.find(';');
                const std::string_view command = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                if (command.find_first_not_of(" \t") == std::string_view::npos) {
                    continue;
                }
                const std::string reply = c->execute(command);
                if (reply.rfind("error: ", 0) == 0 ||
                    reply.find("\nerror: ") != std::string::npos) {
                    std::fprintf(stderr, "hvx-sim: HVX_SIM_CONTROL_INIT: %.*s: %s",
                                 static_cast<int>(command.size()), command.data(), reply.c_str());
                }
            }
        }
        return c;
    }();
    return *control;
}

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
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        if (z % one_in != 0) {
            return false;
        }
    }
    if (remaining > 0) {
        --remaining;
    }
    return true;
}

void Control::update_any_rules() {
    any_rules_.store(!ep_rules_.empty() || !text_rules_.empty() || !job_rules_.empty(),
                     std::memory_order_relaxed);
}

std::optional<HvxResult> Control::take_fault(Ep ep, std::optional<uint32_t> index) {
    if (!any_rules_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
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
    for (auto& r : text_rules_) {
        if (r.ep == ep && !r.count.spent() && r.count.take()) {
            return r.mode;
        }
    }
    return TextMode::Normal;
}

JobFaults Control::take_job_faults(uint32_t op) {
    JobFaults f;
    if (!any_rules_.load(std::memory_order_relaxed)) {
        return f;
    }
    std::lock_guard lock(mu_);
    for (auto& r : job_rules_) {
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

void Control::journal(Ep ep, std::string args) {
    std::string line = ep_name(ep);
    line += '(';
    line += args;
    line += ')';
    std::lock_guard lock(journal_mu_);
    if (journal_.size() >= kJournalCapacity) {
        journal_.pop_front();
    }
    journal_.push_back(std::move(line));
}

std::vector<std::string> Control::journal_lines() {
    std::lock_guard lock(journal_mu_);
    return {journal_.begin(), journal_.end()};
}

std::string Control::execute(std::string_view line) {
    try {
        return run(split_words(line));
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what() + "\n";
    }
}

namespace {

// Parses the optional count words at words[i...]: always | once | nth N | from N | times K |
// random N SEED.
template <class Count>
Count parse_count(const std::vector<std::string>& words, size_t& i) {
    Count c;
    if (i >= words.size()) {
        return c;
    }
    const std::string& w = words[i];
    if (w == "always") {
        ++i;
    } else if (w == "random" && i + 2 < words.size()) {
        c.one_in = parse_u32(words[i + 1]);
        if (c.one_in == 0) {
            throw CommandError("random needs a number from 1");
        }
        const std::string& seed = words[i + 2];
        const auto [end, ec] = std::from_chars(seed.data(), seed.data() + seed.size(), c.draws);
        if (ec != std::errc() || end != seed.data() + seed.size()) {
            throw CommandError("not a seed: " + seed);
        }
        i += 3;
    } else if (w == "once") {
        c.remaining = 1;
        ++i;
    } else if ((w == "nth" || w == "from" || w == "times") && i + 1 < words.size()) {
        uint32_t n = parse_u32(words[i + 1]);
        if (n == 0) {
            throw CommandError(w + " needs a number from 1");
        }
        if (w == "nth") {
            c.skip = n - 1;
            c.remaining = 1;
        } else if (w == "from") {
            c.skip = n - 1;
        } else {
            c.remaining = n;
        }
        i += 2;
    }
    return c;
}

TextMode parse_text_mode(const std::string& w) {
    static const std::pair<const char*, TextMode> modes[] = {
        {"normal", TextMode::Normal},       {"invalid-utf8", TextMode::InvalidUtf8},
        {"empty", TextMode::Empty},         {"size0", TextMode::Size0},
        {"no-nul", TextMode::NoNul},        {"growing", TextMode::Growing},
        {"shrinking", TextMode::Shrinking}, {"long256", TextMode::Long256},
        {"fill", TextMode::Fill},
    };
    for (auto& [name, mode] : modes) {
        if (w == name) {
            return mode;
        }
    }
    throw CommandError("unknown text mode: " + w);
}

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
    const uint32_t index = parse_u32(words[2]);
    if (index >= sim.remotes().size()) {
        throw CommandError("no remote host " + words[2]);
    }
    return sim.host(static_cast<int>(index));
}

}  // namespace

std::string Control::run(const std::vector<std::string>& words) {
    if (words.empty()) {
        throw CommandError("empty command");
    }
    const std::string& cmd = words[0];
    std::ostringstream out;
    auto need = [&](size_t n) {
        if (words.size() < n) {
            throw CommandError("too few arguments for " + cmd);
        }
    };
    if (cmd == "help") {
        out << kHelp;
    } else if (cmd == "fail") {
        need(3);
        auto ep = ep_by_name(words[1]);
        if (!ep) {
            throw CommandError("unknown entry point: " + words[1]);
        }
        size_t i = 3;
        EpRule rule{*ep, parse_code(words[2]), std::nullopt, parse_count<Count>(words, i)};
        if (i + 1 < words.size() && words[i] == "index") {
            rule.index = parse_u32(words[i + 1]);
            i += 2;
        }
        if (i != words.size()) {
            throw CommandError("unexpected word: " + words[i]);
        }
        std::lock_guard lock(mu_);
        ep_rules_.push_back(rule);
        update_any_rules();
    } else if (cmd == "silent") {
        // Success without effect: out-parameters are left as the caller set them.
        need(2);
        auto ep = ep_by_name(words[1]);
        if (!ep) {
            throw CommandError("unknown entry point: " + words[1]);
        }
        size_t i = 2;
        EpRule rule{*ep, HVX_OK, std::nullopt, parse_count<Count>(words, i)};
        if (i + 1 < words.size() && words[i] == "index") {
            rule.index = parse_u32(words[i + 1]);
            i += 2;
        }
        if (i != words.size()) {
            throw CommandError("unexpected word: " + words[i]);
        }
        std::lock_guard lock(mu_);
        ep_rules_.push_back(rule);
        update_any_rules();
    } else if (cmd == "text") {
        need(3);
        auto ep = ep_by_name(words[1]);
        if (!ep) {
            throw CommandError("unknown entry point: " + words[1]);
        }
        size_t i = 3;
        TextRule rule{*ep, parse_text_mode(words[2]), parse_count<Count>(words, i)};
        std::lock_guard lock(mu_);
        text_rules_.push_back(rule);
        update_any_rules();
    } else if (cmd == "job") {
        need(3);
        JobRule rule;
        rule.op = parse_op(words[1]);
        const std::string& a = words[2];
        size_t i = 3;
        auto value = [&] {
            need(i + 1);
            return parse_int(words[i++]);
        };
        if (a == "rc") {
            rule.action = JobAction::Rc;
            rule.value = static_cast<uint32_t>(value());
        } else if (a == "delay") {
            rule.action = JobAction::Delay;
            rule.value = static_cast<uint32_t>(value());
        } else if (a == "hang") {
            rule.action = JobAction::Hang;
        } else if (a == "lost") {
            rule.action = JobAction::Lost;
        } else if (a == "progress") {
            rule.action = JobAction::Progress;
        } else if (a == "events-first") {
            rule.action = JobAction::EventsFirst;
        } else if (a == "finish-on-status") {
            rule.action = JobAction::FinishOnStatus;
            rule.value = static_cast<uint32_t>(value());
        } else if (a == "result-empty") {
            rule.action = JobAction::ResultEmpty;
        } else if (a == "result-wrong-type") {
            rule.action = JobAction::WrongType;
            rule.value = static_cast<uint32_t>(value());
        } else if (a == "read-first") {
            rule.action = JobAction::ReadFirst;
        } else {
            throw CommandError("unknown job action: " + a);
        }
        rule.count = parse_count<Count>(words, i);
        std::lock_guard lock(mu_);
        job_rules_.push_back(rule);
        update_any_rules();
    } else if (cmd == "clear" || cmd == "reset") {
        {
            std::lock_guard lock(mu_);
            ep_rules_.clear();
            text_rules_.clear();
            job_rules_.clear();
            update_any_rules();
        }
        if (cmd == "reset") {
            std::lock_guard lock(journal_mu_);
            journal_.clear();
            journal_on_ = true;
        }
    } else if (cmd == "journal") {
        if (words.size() > 1 && words[1] == "clear") {
            std::lock_guard lock(journal_mu_);
            journal_.clear();
        } else if (words.size() > 1 && (words[1] == "on" || words[1] == "off")) {
            journal_on_ = words[1] == "on";
        } else {
            for (const auto& l : journal_lines()) {
                out << l << '\n';
            }
        }
    } else {
        auto sim = current_sim();
        if (!sim) {
            throw CommandError("the library is not initialised");
        }
        if (cmd == "handles") {
            out << sim->registry.count(words.size() > 1 ? parse_u32(words[1]) : 0) << '\n';
        } else if (cmd == "jobs") {
            // The jobs the client holds that have not finished, and whether each one's start
            // step has run. A job's lock is taken only after the registry's was let go.
            for (const auto& obj : sim->registry.held(HVX_HANDLE_TYPE_JOB)) {
                auto& job = static_cast<JobObj&>(*obj);
                std::lock_guard lock(job.mu);
                if (!job.finalized) {
                    out << job_op_name(job.op) << (job.started ? " started" : " queued") << '\n';
                }
            }
        } else if (cmd == "event") {
            need(2);
            EventSpec ev;
            ev.type = parse_u32(words[1]);
            for (size_t i = 2; i < words.size();) {
                if (words[i] == "issuer" && i + 1 < words.size()) {
                    ev.issuer = words[i + 1];
                    i += 2;
                } else if (words[i] == "param" && i + 3 < words.size()) {
                    EventSpec::Param p;
                    p.name = words[i + 1];
                    p.value_type = parse_u32(words[i + 2]);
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
        } else if (cmd == "idle") {
            // The barrier of tests: nothing queued, no callback running.
            if (sim->on_worker_thread()) {
                throw CommandError("idle cannot be awaited from a callback");
            }
            const auto limit =
                std::chrono::milliseconds(words.size() > 1 ? parse_u32(words[1]) : 60000);
            if (!sim->wait_idle(limit)) {
                throw CommandError("still busy after " + std::to_string(limit.count()) + " ms");
            }
        } else if (cmd == "disconnect") {
            sim->disconnect();
        } else if (cmd == "set-state") {
            need(3);
            uint32_t state = parse_u32(words[2]);
            {
                std::lock_guard lock(sim->host_mu);
                Vm* vm = sim->host(-1).find_vm(words[1]);
                if (!vm) {
                    throw CommandError("no VM " + words[1]);
                }
                vm->state = state;
            }
            EventSpec ev;
            ev.type = HVX_EVENT_VM_STATE_CHANGED;
            ev.issuer = words[1];
            ev.params.push_back(
                {"vm_state", HVX_PARAM_TYPE_INT32, static_cast<int32_t>(state), {}});
            sim->emit(-1, std::move(ev));
        } else if (cmd == "restore") {
            sim->restore_hosts();
        } else if (cmd == "start-vm") {
            // Stopped or suspended -> Starting -> Running, one state event per step, as a start
            // job made by another client of the host would show it.
            need(2);
            uint32_t from = 0;
            {
                std::lock_guard lock(sim->host_mu);
                Vm* vm = sim->host(-1).find_vm(words[1]);
                if (!vm) {
                    throw CommandError("no VM " + words[1]);
                }
                from = vm->state;
                if (from != HVX_VMS_STOPPED && from != HVX_VMS_SUSPENDED) {
                    throw CommandError("VM " + words[1] + " is not stopped or suspended");
                }
                vm->state = HVX_VMS_RUNNING;
                if (vm->wants_vnc_port() && vm->vnc_port == 0) {
                    vm->vnc_port = sim->next_vnc_port(-1);
                }
            }
            sim->emit(-1, vm_state_event(words[1], from == HVX_VMS_STOPPED ? HVX_VMS_STARTING
                                                                           : HVX_VMS_RESUMING));
            sim->emit(-1, vm_state_event(words[1], HVX_VMS_RUNNING));
        } else if (cmd == "add-vm") {
            need(3);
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
                if (sim->host(-1).find_vm(words[1])) {
                    throw CommandError("VM " + words[1] + " exists");
                }
                sim->host(-1).vms.push_back(std::move(vm));
            }
            sim->emit(-1, vm_event(HVX_EVENT_VM_ADDED, words[1]));
        } else if (cmd == "delete-vm") {
            need(2);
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
        } else if (cmd == "edit-vm") {
            need(2);
            {
                std::lock_guard lock(sim->host_mu);
                Vm* vm = sim->host(-1).find_vm(words[1]);
                if (!vm) {
                    throw CommandError("no VM " + words[1]);
                }
                // Applied to a copy: a refused word leaves the VM as it was.
                Vm edited = *vm;
                for_each_option(words, 2, [&](const auto& w, size_t i) -> size_t {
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
                            d.image_path = "/qz/vmprivate/" + edited.name + "/disk" +
                                           std::to_string(d.index) + ".hdd";
                        }
                        return 2;
                    }
                    if (w[i] == "remove-device") {
                        const uint32_t kind = parse_device_kind(value(1));
                        const uint32_t index = parse_u32(value(2));
                        auto& devs = edited.devices;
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
                *vm = std::move(edited);
            }
            sim->emit(-1, vm_event(HVX_EVENT_VM_CONFIG_CHANGED, words[1]));
        } else if (cmd == "set-vn" || cmd == "add-vn" || cmd == "delete-vn") {
            // A network change is announced as a change of the server's configuration.
            need(2);
            {
                std::lock_guard lock(sim->host_mu);
                Host& host = sim->host(-1);
                if (cmd == "add-vn") {
                    // `duplicate`: a second network of an identifier in use, as a host that
                    // lists two networks of one name shows them.
                    const bool duplicate = words.size() == 3 && words[2] == "duplicate";
                    if (words.size() != 2 && !duplicate) {
                        throw CommandError("unexpected word: " + words[2]);
                    }
                    if (!duplicate && host.find_vn(words[1])) {
                        throw CommandError("VN " + words[1] + " exists");
                    }
                    Vn vn;
                    vn.id = words[1];
                    host.vns.push_back(std::move(vn));
                } else if (cmd == "delete-vn") {
                    auto it = std::find_if(host.vns.begin(), host.vns.end(),
                                           [&](const Vn& vn) { return vn.id == words[1]; });
                    if (it == host.vns.end()) {
                        throw CommandError("no VN " + words[1]);
                    }
                    host.vns.erase(it);
                } else {
                    Vn* vn = host.find_vn(words[1]);
                    if (!vn) {
                        throw CommandError("no VN " + words[1]);
                    }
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
            }
            sim->emit(-1, vm_event(HVX_EVENT_SERVER_CONFIG_CHANGED, server_uuid(*sim)));
        } else if (cmd == "set-server") {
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
            sim->emit(-1, vm_event(HVX_EVENT_SERVER_CONFIG_CHANGED, server_uuid(*sim)));
        } else if (cmd == "vns") {
            std::lock_guard lock(sim->host_mu);
            for (const auto& vn : listed_host(*sim, words).vns) {
                out << vn.id << '\n';
            }
        } else if (cmd == "vms") {
            std::lock_guard lock(sim->host_mu);
            for (const auto& vm : listed_host(*sim, words).vms) {
                char state[16];
                std::snprintf(state, sizeof state, "0x%08x", vm.state);
                out << vm.uuid << ' ' << state << ' ' << vm.name;
                if (!vm.home_path.empty()) {
                    out << " home " << vm.home_path;
                }
                out << '\n';
            }
        } else {
            throw CommandError("unknown command: " + cmd);
        }
    }
    out << "ok\n";
    return out.str();
}

// ----------------------------------------------------------------------------------------------

std::unique_ptr<ControlSocket> ControlSocket::start_from_env() {
    const char* path = std::getenv("HVX_SIM_CONTROL_SOCKET");
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    std::string p(path);
    sockaddr_un addr{};
    if (p.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "hvx-sim: control socket path too long\n");
        return nullptr;
    }
    // The socket must live in a directory that only this user can enter.
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        std::fprintf(stderr,
                     "hvx-sim: control socket not started: %s must be a directory of this user "
                     "with mode 0700\n",
                     dir.c_str());
        return nullptr;
    }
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
    mode_t old_mask = ::umask(077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (rc != 0 || ::chmod(p.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "hvx-sim: control socket not started: %s\n", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        ::unlink(p.c_str());
        return nullptr;
    }
    return std::unique_ptr<ControlSocket>(new ControlSocket(fd, wake, p));
}

ControlSocket::ControlSocket(int listen_fd, int wake_fd, std::string path)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), path_(std::move(path)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "hvx-sim-control");
        serve();
    });
}

ControlSocket::~ControlSocket() {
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
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        std::string line;
        char buf[4096];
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
        std::string reply = Control::instance().execute(line.substr(0, line.find('\n')));
        size_t off = 0;
        while (off < reply.size()) {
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
