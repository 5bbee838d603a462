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
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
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
    return line.starts_with("curl ") || line.starts_with("scripts/") || line.starts_with("$");
}

// The statements of the code blocks of the README's section "Trying it", in order; the number
// of code blocks holding a call in `blocks`. Lines that fit nowhere fail the test.
std::vector<Example> readme_examples(int& blocks) {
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
                in_section = line == "### Trying it";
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

// Runs `script` with bash from the source tree, in a process group of its own. A `streaming`
// call is interrupted (SIGINT to its group, as Ctrl+C would) once its first answer is complete.
Outcome run_shell(const std::string& script, bool streaming) {
    Outcome outcome;
    std::array<int, 2> out{-1, -1}, err{-1, -1};
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return outcome;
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
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, bash.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start bash: " << std::strerror(rc);
        ::close(out[0]);
        ::close(err[0]);
        return outcome;
    }

    // Read both outputs to their ends; a call that takes longer than this is a fault.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<std::string*, 2> into{&outcome.out, &outcome.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (streaming && !outcome.interrupted && first_answer(outcome.out)) {
            ::kill(-pid, SIGINT);
            outcome.interrupted = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ::kill(-pid, SIGKILL);
            outcome.timed_out = true;
            break;
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            ::kill(-pid, SIGKILL);
            break;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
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
    const auto examples = readme_examples(blocks);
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

}  // namespace
