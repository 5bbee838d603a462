// The README's example calls (its section "Trying it"), taken from the README itself and run as
// a user would paste them: in the README's order, each by bash from the source tree (curl and
// scripts/grpc-call, Debian's python3-grpcio), against the built agent on the simulated host.
// The only change made to a call is the agent's address: "127.0.0.1:5123" becomes the test's
// own listener. Each call must end as the README shows it:
//   - an answer shown as JSON: exit status 0, and every field shown is in the answer with the
//     value shown ("..." stands for anything; a value ending in "..." is a prefix; a time stamp
//     stands for any time stamp);
//   - an answer shown as text lines: exactly those lines; a gRPC status ("NOT_FOUND: ...") on
//     standard error with exit status 1, anything else on standard output with status 0;
//   - nothing shown: exit status 0, and an answer holding a task shows it PENDING.
// A PENDING task is followed on StateEvents to its end, which must be COMPLETED with SUCCESS,
// before the next call runs (so a following GetTask sees its end). StateEvents itself streams
// until Ctrl+C: it is interrupted (SIGINT) once its first answer, the whole picture, arrived.
//
// The section "Watching the simulated host change" is run whole, its own agent included, with
// these changes only: port 5124 becomes a free one, build/agent/ the test's build tree (whose
// layout is the same), and KORB_LOG=info and XDG_RUNTIME_DIR (a directory of the test's) are set. A
// statement commented "until Ctrl+C" runs on, as in a terminal of its own, and the next one
// starts, in a new terminal (with none of the shell variables set before), once it is ready: the
// agent when it logs that its store holds the host, a StateEvents subscriber when its first answer
// arrived. Every other statement must end with exit status 0 and print exactly the lines shown
// under it. After the last one, every subscriber must report the VM that `start-vm` started as
// RUNNING (ve_state_changed); then the statements that run on are interrupted (SIGINT), the last
// started first, and each must end with exit status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/sim_agent_fixture.hpp"
#include "tests/support/state_event_feed.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kReadmeAddress = "127.0.0.1:5123";
constexpr const char* kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB readme@korb\n";

// One statement of the README's examples: a call with the answer shown under it, or a shell
// variable that later calls use.
struct Example {
    int line = 0;  // of the README, where the statement starts
    std::string command;
    bool assignment = false;
    std::vector<std::string> shown;
};

// Whether `text` is a whole shell statement: no quote left open and no escaped line end at its
// end. A '#' that starts a word outside quotes comments out the rest of its line.
bool complete(const std::string& text) {
    enum class Quote { none, single, twin } quote = Quote::none;
    bool word_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == Quote::single) {
            quote = c == '\'' ? Quote::none : quote;
            continue;
        }
        if (quote == Quote::twin) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quote = Quote::none;
            }
            continue;
        }
        if (c == '\\') {
            if (i + 1 == text.size()) {
                return false;
            }
            ++i;
        } else if (c == '\'') {
            quote = Quote::single;
        } else if (c == '"') {
            quote = Quote::twin;
        } else if (c == '#' && word_start) {
            i = text.find('\n', i);
            if (i == std::string::npos) {
                return true;
            }
        }
        word_start = std::strchr(" \t\n;|&(", text[i]) != nullptr;
    }
    return quote == Quote::none;
}

// A shell variable's assignment: NAME=...
bool is_assignment(const std::string& line) {
    const auto is_name = [](char c, bool first) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
               (!first && std::isdigit(static_cast<unsigned char>(c)));
    };
    std::size_t i = 0;
    while (i < line.size() && is_name(line[i], i == 0)) {
        ++i;
    }
    return i > 0 && i < line.size() && line[i] == '=';
}

bool is_call(const std::string& line) {
    return line.starts_with("curl ") || line.starts_with("scripts/") || line.starts_with("$") ||
           line.starts_with("build/") || line.starts_with("/usr/bin/python3 ");
}

// The statements of the code blocks of the README's section `heading`, in order; the number of
// code blocks holding a call in `blocks`. Lines that fit nowhere fail the test.
std::vector<Example> readme_examples(const std::string& heading, int& blocks) {
    const auto lines = korb_test::log_lines(korb_test::read_file(KORB_README));
    std::vector<Example> examples;
    blocks = 0;
    bool in_section = false;
    bool in_block = false;
    bool block_has_call = false;
    bool after_call = false;  // the previous line belongs to a call (shown lines may follow)
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const int number = static_cast<int>(i) + 1;
        if (line.starts_with("```")) {
            if (in_section && in_block && block_has_call) {
                ++blocks;
            }
            in_block = !in_block;
            block_has_call = false;
            after_call = false;
            continue;
        }
        if (!in_block) {
            if (line.starts_with("#")) {
                in_section = line == heading;
            }
            continue;
        }
        if (!in_section) {
            continue;
        }
        if (line.find_first_not_of(' ') == std::string::npos) {
            after_call = false;
        } else if (is_call(line) || is_assignment(line)) {
            Example example;
            example.line = number;
            example.command = line;
            while (!complete(example.command) && i + 1 < lines.size()) {
                example.command += "\n" + lines[++i];
            }
            example.assignment = !is_call(line);
            after_call = !example.assignment;
            block_has_call = block_has_call || after_call;
            examples.push_back(std::move(example));
        } else if (line.starts_with("#")) {
            after_call = false;  // a comment of its own
        } else if (after_call) {
            examples.back().shown.push_back(line);
        } else {
            ADD_FAILURE() << "README line " << number << " is neither a call nor an answer shown "
                          << "under one: " << line;
        }
    }
    return examples;
}

// The shown answer as a pattern: "..." outside strings removed, with the commas it leaves.
std::optional<json> pattern_of(const std::string& shown) {
    std::string text;
    bool in_string = false;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (in_string) {
            text += c;
            if (c == '\\' && i + 1 < shown.size()) {
                text += shown[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (shown.compare(i, 3, "...") == 0) {
            i += 2;
        } else {
            in_string = c == '"';
            text += c;
        }
    }
    std::string tidy;
    in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
            in_string = !in_string;
        }
        if (!in_string && c == ',') {
            const auto before = tidy.find_last_not_of(" \n");
            const auto after = text.find_first_not_of(" \n", i + 1);
            if ((before != std::string::npos && std::strchr("{[,", tidy[before]) != nullptr) ||
                (after != std::string::npos && std::strchr("}],", text[after]) != nullptr)) {
                continue;
            }
        }
        tidy += c;
    }
    json pattern = json::parse(tidy, nullptr, false);
    if (pattern.is_discarded()) {
        return std::nullopt;
    }
    return pattern;
}

// An RFC 3339 time stamp: 2026-12-14T19:41:03[.fraction](Z|+hh:mm|-hh:mm).
bool is_timestamp(const std::string& text) {
    const auto shaped = [&](std::size_t at, std::string_view shape) {
        if (text.size() < at + shape.size()) {
            return false;
        }
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const char c = text[at + i];
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) {
                return false;
            }
        }
        return true;
    };
    if (!shaped(0, "dddd-dd-ddTdd:dd:dd")) {
        return false;
    }
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        do {
            ++at;
        } while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])));
    }
    return text.substr(at) == "Z" ||
           ((text.size() == at + 6) && (text[at] == '+' || text[at] == '-') &&
            shaped(at + 1, "dd:dd"));
}

// Where `actual` differs from what `shown` shows ("" when it shows all of it).
std::string mismatch(const json& shown, const json& actual, const std::string& path = "") {
    if (shown.is_object()) {
        if (!actual.is_object()) {
            return path + ": not an object";
        }
        for (const auto& [key, value] : shown.items()) {
            if (!actual.contains(key)) {
                return path + "/" + key + ": missing";
            }
            if (auto why = mismatch(value, actual[key], path + "/" + key); !why.empty()) {
                return why;
            }
        }
        return "";
    }
    if (shown.is_array()) {
        if (!actual.is_array() || actual.size() != shown.size()) {
            return path + ": not an array of " + std::to_string(shown.size());
        }
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (auto why = mismatch(shown[i], actual[i], path + "/" + std::to_string(i));
                !why.empty()) {
                return why;
            }
        }
        return "";
    }
    if (shown.is_string() && actual.is_string()) {
        const auto& want = shown.get_ref<const std::string&>();
        const auto& got = actual.get_ref<const std::string&>();
        if (want.ends_with("...")) {
            return got.starts_with(want.substr(0, want.size() - 3)) ? "" : path + ": " + got;
        }
        if (is_timestamp(want)) {
            return is_timestamp(got) ? "" : path + ": " + got + " is no time stamp";
        }
    }
    return shown == actual ? "" : path + ": " + actual.dump() + " instead of " + shown.dump();
}

// A shown line that is a failed call's status as scripts/grpc-call prints it.
bool is_grpc_status(const std::string& line) {
    static const std::set<std::string> codes = {"CANCELLED",
                                                "UNKNOWN",
                                                "INVALID_ARGUMENT",
                                                "DEADLINE_EXCEEDED",
                                                "NOT_FOUND",
                                                "ALREADY_EXISTS",
                                                "PERMISSION_DENIED",
                                                "RESOURCE_EXHAUSTED",
                                                "FAILED_PRECONDITION",
                                                "ABORTED",
                                                "OUT_OF_RANGE",
                                                "UNIMPLEMENTED",
                                                "INTERNAL",
                                                "UNAVAILABLE",
                                                "DATA_LOSS",
                                                "UNAUTHENTICATED"};
    const auto colon = line.find(": ");
    return colon != std::string::npos && codes.contains(line.substr(0, colon));
}

std::vector<std::string> lines_of(const std::string& text) {
    auto lines = korb_test::log_lines(text);
    for (auto& line : lines) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
    }
    return lines;
}

// The first answer of a stream (scripts/grpc-call prints each answer as indented JSON).
std::optional<json> first_answer(const std::string& out) {
    const auto end = out.find("\n}\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    json answer = json::parse(out.substr(0, end + 2), nullptr, false);
    return answer.is_discarded() ? std::nullopt : std::optional<json>(answer);
}

// Every complete answer of a stream, in order.
std::vector<json> answers(const std::string& out) {
    std::vector<json> all;
    for (std::size_t start = 0, end; (end = out.find("\n}\n", start)) != std::string::npos;
         start = end + 3) {
        all.push_back(json::parse(out.substr(start, end + 2 - start), nullptr, false));
    }
    return all;
}

// StateEvents streams until it is interrupted (Ctrl+C).
bool command_streams(const Example& example) {
    return example.command.find("/StateEvents") != std::string::npos;
}

struct Outcome {
    int status = -1;  // raw wait status
    std::string out, err;
    bool timed_out = false;
    bool interrupted = false;
};

std::string exit_text(const Outcome& o) {
    if (o.timed_out) {
        return "did not end (killed)";
    }
    if (WIFEXITED(o.status)) {
        return "exit status " + std::to_string(WEXITSTATUS(o.status));
    }
    return "wait status " + std::to_string(o.status);
}

bool exited_with(const Outcome& o, int code) {
    return !o.timed_out && WIFEXITED(o.status) && WEXITSTATUS(o.status) == code;
}

// `script` run by bash from the source tree, in a process group of its own (as a terminal runs
// a command), with `environment` added to the test's own; `pump` reads its outputs. A shell that
// is not finished at its end is killed, its whole group.
class Shell {
  public:
    explicit Shell(const std::string& script, const std::vector<std::string>& environment = {}) {
        std::array<int, 2> out{-1, -1}, err{-1, -1};
        if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, KORB_SOURCE_DIR);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        std::string bash = "/bin/bash", dash_c = "-c", body = script;
        char* argv[] = {bash.data(), dash_c.data(), body.data(), nullptr};
        // The test's environment without the variables that `environment` sets, then those.
        std::vector<std::string> added = environment;
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable(*entry);
            const auto set_here = [&](const std::string& e) {
                return variable.substr(0, variable.find('=') + 1) == e.substr(0, e.find('=') + 1);
            };
            if (std::none_of(added.begin(), added.end(), set_here)) {
                envp.push_back(*entry);
            }
        }
        for (auto& entry : added) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, bash.c_str(), &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ::close(err[1]);
        fds_ = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
        if (rc != 0) {
            ADD_FAILURE() << "cannot start bash: " << std::strerror(rc);
            pid_ = -1;
            close_outputs();
        }
    }
    ~Shell() {
        if (pid_ > 0) {
            signal(SIGKILL);
            finish();
        }
        close_outputs();
    }
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // `sig` to the shell's process group, as a terminal sends SIGINT for Ctrl+C.
    void signal(int sig) {
        if (pid_ > 0) {
            ::kill(-pid_, sig);
        }
    }
    bool outputs_ended() const { return fds_[0].fd < 0 && fds_[1].fd < 0; }
    // Collects the shell (its outputs left unread from now on).
    const Outcome& finish() {
        close_outputs();
        while (pid_ > 0 && ::waitpid(pid_, &outcome.status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return outcome;
    }

    Outcome outcome;

  private:
    friend bool pump(const std::vector<Shell*>&, const std::function<bool()>&,
                     std::chrono::steady_clock::time_point);
    void close_outputs() {
        for (auto& fd : fds_) {
            if (fd.fd >= 0) {
                ::close(fd.fd);
                fd.fd = -1;
            }
        }
    }

    pid_t pid_ = -1;
    std::array<pollfd, 2> fds_{pollfd{-1, POLLIN, 0}, pollfd{-1, POLLIN, 0}};
};

// Reads the outputs of `shells` until `done()` holds: false when the outputs ended or the
// deadline passed first.
bool pump(const std::vector<Shell*>& shells, const std::function<bool()>& done,
          std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (done()) {
            return true;
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<pollfd*, std::string*>> into;
        for (Shell* shell : shells) {
            for (std::size_t k = 0; k < 2; ++k) {
                if (shell->fds_[k].fd >= 0) {
                    fds.push_back(shell->fds_[k]);
                    into.emplace_back(&shell->fds_[k],
                                      k == 0 ? &shell->outcome.out : &shell->outcome.err);
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left <= 0ms) {
            return false;
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            return false;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[k].second->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                into[k].first->fd = -1;
            }
        }
    }
}

// Runs `script` to its end (60 s at most, or it is killed). A `streaming` call is interrupted
// (SIGINT to its group, as Ctrl+C would) once its first answer is complete.
Outcome run_shell(const std::string& script, bool streaming) {
    Shell shell(script);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto answered = [&] { return first_answer(shell.outcome.out).has_value(); };
    const auto ended = [&] { return shell.outputs_ended(); };
    if (streaming && pump({&shell}, answered, deadline)) {
        shell.signal(SIGINT);
        shell.outcome.interrupted = true;
    }
    if (!pump({&shell}, ended, deadline)) {
        shell.signal(SIGKILL);
        shell.outcome.timed_out = true;
    }
    return shell.finish();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class ReadmeExamples : public korb_test::SimAgentTest {
  protected:
    void SetUp() override { start({.subscriber = "readme-examples", .key = kKey}); }

    // Reads the feed until the task `id` has ended; its last update (nothing when the events
    // stopped first).
    std::optional<protocol::TaskStateUpdate> task_end(const std::string& id) {
        while (!ended_.contains(id)) {
            auto event = feed_->next();
            if (!event) {
                return std::nullopt;
            }
            if (event->event_type() == "task_state_changed") {
                const auto& update = event->task_state_update();
                if (update.state() == protocol::Task::COMPLETED ||
                    update.state() == protocol::Task::FAILED ||
                    update.state() == protocol::Task::CANCELLED) {
                    ended_[update.uuid()] = update;
                }
            }
        }
        return ended_[id];
    }

    // What is wrong with a call's outcome, against what the README shows ("" when nothing). A
    // PENDING task in the answer is followed to its end here.
    std::string check(const Example& example, const Outcome& outcome) {
        std::ostringstream wrong;
        std::optional<json> answer;
        if (command_streams(example)) {
            answer = first_answer(outcome.out);
        } else {
            json parsed = json::parse(outcome.out, nullptr, false);
            if (!parsed.is_discarded()) {
                answer = parsed;
            }
        }
        const auto& shown = example.shown;
        int status = 0;
        if (shown.empty()) {
            if (answer && answer->contains("task") &&
                (*answer)["task"].value("state", "") != "PENDING") {
                wrong << "the task answered is not PENDING\n";
            }
        } else if (shown.front().starts_with("{")) {
            std::string joined;
            for (const auto& line : shown) {
                joined += line + "\n";
            }
            const auto pattern = pattern_of(joined);
            if (!pattern) {
                wrong << "the answer shown is no JSON, even with \"...\" left out\n";
            } else if (!answer) {
                wrong << "the answer is no JSON\n";
            } else if (auto why = mismatch(*pattern, *answer); !why.empty()) {
                wrong << "the answer differs from the one shown: " << why << "\n";
            }
        } else if (is_grpc_status(shown.front())) {
            status = 1;
            if (lines_of(outcome.err) != shown) {
                wrong << "standard error is not the lines shown\n";
            }
        } else if (lines_of(outcome.out) != shown) {
            wrong << "standard output is not the lines shown\n";
        }
        if (!exited_with(outcome, status)) {
            wrong << exit_text(outcome) << " instead of exit status " << status << "\n";
        }
        if (command_streams(example)) {
            if (!outcome.interrupted) {
                wrong << "the stream gave no first answer\n";
            } else if (!answer || answer->value("event_type", "") != "full_state_update") {
                wrong << "the stream did not start with the whole picture\n";
            }
        }

        // A change runs on in the background: it must end, and well, before the next call.
        if (answer && answer->contains("task") &&
            (*answer)["task"].value("state", "") == "PENDING") {
            const std::string id = (*answer)["task"].value("uuid", "");
            const auto end = task_end(id);
            if (!end) {
                wrong << "task " << id << " did not end\n";
            } else if (end->state() != protocol::Task::COMPLETED ||
                       end->result() != protocol::Result::SUCCESS) {
                wrong << "task " << id << " ended " << protocol::Task::State_Name(end->state())
                      << " " << protocol::Result::Code_Name(end->result()) << ": " << end->message()
                      << "\n";
            }
        }
        return wrong.str();
    }

    // What a failing call left: the call, its outcome and the agent's last log lines.
    std::string seen(const Example& example, const Outcome& outcome) const {
        std::ostringstream text;
        text << "README line " << example.line << ":\n"
             << example.command << "\n"
             << exit_text(outcome) << "\n--- standard output:\n"
             << outcome.out << "\n--- standard error:\n"
             << outcome.err << "\n--- the agent's last log lines:\n";
        const auto log = korb_test::log_lines(korb_test::without_styling(agent_->out()));
        for (std::size_t i = log.size() > 30 ? log.size() - 30 : 0; i < log.size(); ++i) {
            text << log[i] << "\n";
        }
        return text.str();
    }

    std::map<std::string, protocol::TaskStateUpdate> ended_;
};

TEST_F(ReadmeExamples, EveryCallRunsAsWrittenInOrder) {
    int blocks = 0;
    const auto examples = readme_examples("### Trying it", blocks);
    ASSERT_GE(blocks, 2) << "the README's section \"Trying it\" has lost its example calls";

    const std::string address = agent_->grpc_target();
    std::string variables;  // the assignments so far, which the later calls use
    int calls = 0;
    for (const auto& example : examples) {
        const std::string command = replace_all(example.command, kReadmeAddress, address);
        if (example.assignment) {
            variables += command + "\n";
            continue;
        }
        ++calls;
        const Outcome outcome = run_shell(variables + command, command_streams(example));
        if (const auto complaints = check(example, outcome); !complaints.empty()) {
            ADD_FAILURE() << complaints << seen(example, outcome);
        }
    }
    std::cout << calls << " calls of the README run" << std::endl;
}

// What the agent logs (at INFO) once its store holds the host: logged in, the snapshot taken.
constexpr const char* kHostInStore = "ComputeService: Updated Server info in store";

// Whether the stream `out` reports the VM `uuid` as RUNNING.
bool reports_running(const std::string& out, const std::string& uuid) {
    const auto all = answers(out);
    return std::any_of(all.begin(), all.end(), [&](const json& answer) {
        return answer.is_object() && answer.value("event_type", "") == "ve_state_changed" &&
               answer.contains("ve_state_update") &&
               answer["ve_state_update"].value("uuid", "") == uuid &&
               answer["ve_state_update"].value("state", "") == "RUNNING";
    });
}

TEST(ReadmeRecipe, WatchingTheSimulatedHostChangeRunsAsWritten) {
    int blocks = 0;
    const auto statements = readme_examples("### Watching the simulated host change", blocks);
    ASSERT_EQ(blocks, 1) << "the README's section \"Watching the simulated host change\" has "
                         << "lost its example";

    korb_test::TempDir dir("korb_readme_recipe");
    std::uint16_t port = 0;
    ::close(korb_test::tcp_listener(port));  // a free port, for the recipe's agent to take
    const std::vector<std::pair<std::string, std::string>> replaced = {
        {"5124", std::to_string(port)}, {"build/agent/", std::string(KORB_BINARY_DIR) + "/"}};
    // The recipe's own folder for the control socket: one under the test's directory.
    const std::vector<std::string> environment = {"KORB_LOG=info", "TMPDIR=" + dir.path(),
                                                  "XDG_RUNTIME_DIR=" + (dir / "run")};

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::unique_ptr<Shell>> terminals;  // the statements that run until Ctrl+C
    std::vector<Shell*> running;
    std::vector<std::pair<Shell*, int>> subscribers;  // with their README lines
    std::string started_vm;
    const auto evidence = [&] {
        std::ostringstream text;
        for (const auto& terminal : terminals) {
            text << "--- a terminal's standard output:\n"
                 << terminal->outcome.out << "\n--- its standard error:\n"
                 << terminal->outcome.err << "\n";
        }
        return text.str();
    };
    std::string variables;
    for (const auto& example : statements) {
        std::string command = example.command;
        for (const auto& [from, to] : replaced) {
            command = replace_all(command, from, to);
        }
        if (example.assignment) {
            variables += command + "\n";
            continue;
        }
        if (example.command.find("# until Ctrl+C") != std::string::npos) {
            Shell& shell =
                *terminals.emplace_back(std::make_unique<Shell>(variables + command, environment));
            running.push_back(&shell);
            const bool streams = command_streams(example);
            const auto ready = [&] {
                return streams ? first_answer(shell.outcome.out).has_value()
                               : shell.outcome.out.find(kHostInStore) != std::string::npos;
            };
            ASSERT_TRUE(pump(running, ready, deadline))
                << "README line " << example.line << " did not become ready:\n"
                << command << "\n"
                << evidence();
            if (streams) {
                subscribers.emplace_back(&shell, example.line);
            }
            // That terminal is taken: what follows is typed in a new one, which has none of the
            // variables set so far.
            variables.clear();
            continue;
        }
        Shell shell(variables + command, environment);
        std::vector<Shell*> all = running;
        all.push_back(&shell);
        const auto ended = [&] { return shell.outputs_ended(); };
        if (!pump(all, ended, deadline)) {
            shell.signal(SIGKILL);
            shell.outcome.timed_out = true;
        }
        const Outcome& outcome = shell.finish();
        EXPECT_TRUE(exited_with(outcome, 0) && lines_of(outcome.out) == example.shown)
            << "README line " << example.line << ":\n"
            << command << "\n"
            << exit_text(outcome) << "\n--- standard output:\n"
            << outcome.out << "\n--- standard error:\n"
            << outcome.err << "\n"
            << evidence();
        if (const auto at = command.find("start-vm {"); at != std::string::npos) {
            started_vm = command.substr(at + 10, command.find('}', at) - at - 10);
        }
    }
    ASSERT_FALSE(subscribers.empty()) << "the recipe has no StateEvents subscriber";
    ASSERT_FALSE(started_vm.empty()) << "the recipe starts no VM";

    // Every subscriber reports the change.
    for (const auto& [subscriber, line] : subscribers) {
        const std::string& out = subscriber->outcome.out;
        const auto reported = [&] { return reports_running(out, started_vm); };
        EXPECT_TRUE(pump(running, reported, deadline))
            << "no ve_state_changed to RUNNING for " << started_vm << " from README line " << line
            << "\n"
            << evidence();
    }

    // Ctrl+C in each terminal, the last started first: each ends with exit status 0.
    for (auto it = terminals.rbegin(); it != terminals.rend(); ++it) {
        Shell& terminal = **it;
        terminal.signal(SIGINT);
        const auto ended = [&] { return terminal.outputs_ended(); };
        if (!pump(running, ended, deadline)) {
            terminal.signal(SIGKILL);
            terminal.outcome.timed_out = true;
        }
        EXPECT_TRUE(exited_with(terminal.finish(), 0))
            << "a terminal after Ctrl+C: " << exit_text(terminal.outcome) << "\n"
            << evidence();
    }
}

}  // namespace
