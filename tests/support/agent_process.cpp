#include "tests/support/agent_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/tsan_options.hpp"

// This C library's header declares its functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace korb_test {

namespace {

using namespace std::chrono_literals;

std::string exe_of(pid_t pid) {
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

// The parent of `pid` as /proc shows it; -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // "PID (COMM) STATE PPID ...": the command name may hold spaces and parentheses.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return rest ? parent : -1;
}

// A pidfd of `pid` if it is the agent: a child of `parent` running the agent binary; -1
// otherwise. The pidfd is taken before the process is looked at, and the process behind it is
// asked last whether it still runs: as long as it does, the pid has been its own all along,
// so what /proc showed in between was that process and not a later owner of the pid.
int agent_pidfd(pid_t pid, pid_t parent) {
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) {
        return -1;
    }
    if (parent_of(pid) == parent && exe_of(pid).ends_with("/korb_agent") &&
        ::pidfd_send_signal(fd, 0, nullptr, 0) == 0) {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Whether a gtest test (or, between tests, the test suite; outside both, the program) has
// failed so far.
bool failing() {
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (unit->current_test_info() != nullptr) {
        return ::testing::Test::HasFailure();
    }
    if (const auto* suite = unit->current_test_suite()) {
        return suite->Failed();
    }
    return unit->Failed();
}

// The last `count` lines of `text`, each indented, under `title`.
std::string tail(const std::string& title, const std::string& text, std::size_t count) {
    const auto lines = log_lines(text);
    std::string out = "  " + title;
    if (lines.empty()) {
        return out + ": empty\n";
    }
    const std::size_t from = lines.size() > count ? lines.size() - count : 0;
    out += from > 0 ? " (the last " + std::to_string(count) + " of " +
                          std::to_string(lines.size()) + " lines):\n"
                    : " (" + std::to_string(lines.size()) + " lines):\n";
    for (std::size_t i = from; i < lines.size(); ++i) {
        out += "  | " + lines[i] + "\n";
    }
    return out;
}

}  // namespace

std::string read_file(const std::string& path) {
    // Plain reads, not a stream: a /proc file of a process that ends while it is read fails
    // with ESRCH, which a stream reports by throwing. What was read until then is the answer.
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

int tcp_listener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A deep accept queue: some tests open thousands of connections at once.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int unix_listener(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
    }
    return fd;
}

RunningAgent::RunningAgent(AgentOptions options)
    : options_(std::move(options)), dir_("korb_agent_test") {
    if (dir_.path().empty()) {
        return;
    }
    ::mkdir((dir_ / "tmp").c_str(), 0700);
    out_path_ = dir_ / "out";
    err_path_ = dir_ / "err";

    int fd0 = -1;
    switch (options_.listener) {
        case AgentOptions::Listener::Tcp:
            fd0 = tcp_listener(port_);
            break;
        case AgentOptions::Listener::Unix:
            unix_path_ = dir_ / "agent.sock";
            fd0 = unix_listener(unix_path_);
            break;
        case AgentOptions::Listener::Given:
            fd0 = options_.fd0;
            break;
        case AgentOptions::Listener::DevNull:
            break;
    }
    if (options_.control_socket) {
        ::mkdir((dir_ / "control").c_str(), 0700);
        control_path_ = dir_ / "control/sim.sock";
    }

    const std::string binary = options_.binary.empty() ? KORB_AGENT_BINARY : options_.binary;
    pid_ = ::fork();
    if (pid_ == 0) {
        const int in = fd0 >= 0 ? fd0 : ::open("/dev/null", O_RDWR);
        ::dup2(in, 0);
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("KORB_LOG", options_.log_filter.c_str(), 1);
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        if (!options_.asan_options.empty()) {
            const char* given = std::getenv("ASAN_OPTIONS");
            const std::string all = given != nullptr && *given != '\0'
                                        ? std::string(given) + ":" + options_.asan_options
                                        : options_.asan_options;
            ::setenv("ASAN_OPTIONS", all.c_str(), 1);
        }
#if defined(__SANITIZE_THREAD__)
        // The agent of a ThreadSanitizer tree loads the SDK with dlopen: it needs the runtime
        // defaults of the tests (tests/support/tsan_options.cpp), ahead of what the test's own
        // environment gives, which may override them.
        {
            const char* given = std::getenv("TSAN_OPTIONS");
            std::string all = kTsanDefaultOptions;
            if (given != nullptr && *given != '\0')
                all += std::string(":") + given;
            ::setenv("TSAN_OPTIONS", all.c_str(), 1);
        }
#endif
        if (!options_.control_init.empty()) {
            ::setenv("HVX_SIM_CONTROL_INIT", options_.control_init.c_str(), 1);
        }
        if (options_.descriptor_limit) {
            const rlimit limit{options_.descriptor_limit->first, options_.descriptor_limit->second};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
#ifdef KORB_SIM_HOST
        std::vector<std::string> args = {KORB_SIM_HOST, "--lib", KORB_SIM_LIB};
        if (!options_.scenario.empty()) {
            args.insert(args.end(), {"--scenario", options_.scenario});
        }
        if (!control_path_.empty()) {
            args.insert(args.end(), {"--control-socket", control_path_});
        }
        if (!options_.home.empty()) {
            args.insert(args.end(), {"--home", options_.home});
        }
        args.insert(args.end(), {"--", binary});
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
#else
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
#endif
        ::_exit(127);
    }
    if (fd0 >= 0 && options_.listener != AgentOptions::Listener::Given) {
        ::close(fd0);
    }
#ifndef KORB_SIM_HOST
    // The agent is this process's own child, not yet collected: its pid is still its own.
    if (pid_ > 0) {
        agent_pid_ = pid_;
        agent_fd_ = ::pidfd_open(pid_, 0);
    }
#endif
}

RunningAgent::~RunningAgent() {
    bool killed = false;
    if (pid_ > 0 && !exited()) {
        // The agent itself: a wrapper killed in its place would leave it running. An agent that
        // has ended is left to the wrapper, which then ends too. The wrapper itself is killed
        // only when the agent was never found: it is this process's own child, not yet
        // collected, so its pid is still its own.
        killed = send(SIGKILL);
        if (!killed && !agent_ended()) {
            killed = ::kill(pid_, SIGKILL) == 0;
        }
        if (!wait(15s)) {
            ADD_FAILURE() << "the agent's process " << pid_ << " did not end; killed";
            ::kill(pid_, SIGKILL);
            wait(15s);
        }
    }
    if (agent_fd_ >= 0) {
        // The wrapper collects the agent before it ends; only a wrapper that was killed can
        // leave it behind.
        if (!wait_agent_end(5s)) {
            ADD_FAILURE() << "the agent (pid " << agent_pid_ << ") is still there; killed";
            ::pidfd_send_signal(agent_fd_, SIGKILL, nullptr, 0);
        }
    }
    if (!dir_.path().empty()) {
        std::error_code ec;
        const bool clean = std::filesystem::is_empty(dir_ / "tmp", ec);
        EXPECT_TRUE(clean || ec) << "the simulated host left files in " << dir_.path() << "/tmp";
    }
    if (!dir_.path().empty() && failing()) {
        print_evidence(killed);
    }
    if (agent_fd_ >= 0) {
        ::close(agent_fd_);
    }
}

void RunningAgent::print_evidence(bool killed_at_teardown) {
    constexpr std::size_t kErrLines = 60;
    constexpr std::size_t kLogLines = 40;
    std::string text = "[ agent    ] what the agent";
    if (agent_pid_ > 0) {
        text += " (pid " + std::to_string(agent_pid_) + ")";
    }
    text += " left for the failing test:\n  exit status: ";
    if (!status_) {
        text += "none, it did not end";
    } else if (WIFSIGNALED(*status_)) {
        const char* name = ::sigabbrev_np(WTERMSIG(*status_));
        text += "ended by signal " + std::to_string(WTERMSIG(*status_)) + " (SIG" +
                (name != nullptr ? name : "?") + ")";
    } else if (WIFEXITED(*status_)) {
        const int code = WEXITSTATUS(*status_);
        text += std::to_string(code);
#ifdef KORB_SIM_HOST
        if (code > 128) {
            const char* name = ::sigabbrev_np(code - 128);
            text += ", the simulated host's wrapper's for an agent ended by signal " +
                    std::to_string(code - 128) + " (SIG" + (name != nullptr ? name : "?") + ")";
        }
#endif
    } else {
        text += "raw wait status " + std::to_string(*status_);
    }
    text += killed_at_teardown ? "; it still ran when the fixture went, which killed it\n" : "\n";
    text += tail("standard error", without_styling(err()), kErrLines);
    text += tail("log", without_styling(out()), kLogLines);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

pid_t RunningAgent::agent_pid() {
    if (agent_pid_ > 0 || pid_ <= 0) {
        return agent_pid_;
    }
    // The wrapper's child becomes the agent (unshare, then a shell, then exec); give it a moment.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && !exited()) {
        const std::string children = read_file("/proc/" + std::to_string(pid_) + "/task/" +
                                               std::to_string(pid_) + "/children");
        std::istringstream ids(children);
        for (pid_t child; ids >> child;) {
            if (const int fd = agent_pidfd(child, pid_); fd >= 0) {
                agent_fd_ = fd;
                agent_pid_ = child;
                return agent_pid_;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return agent_pid_;
}

bool RunningAgent::agent_ended() const {
    return wait_agent_end(0ms);
}

bool RunningAgent::wait_agent_end(std::chrono::milliseconds timeout) const {
    if (agent_fd_ < 0) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    // A pidfd reads as ready once its process has ended.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd ready{agent_fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int n =
            ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
        if (n >= 0 || errno != EINTR) {
            return n > 0;
        }
    }
}

bool RunningAgent::send(int sig) {
    if (agent_pid() <= 0 || agent_ended()) {
        return false;
    }
    return ::pidfd_send_signal(agent_fd_, sig, nullptr, 0) == 0;
}

bool RunningAgent::wait_ready() {
    if (!wait_for_log("Web server listening")) {
        return false;
    }
    agent_pid();  // found while it surely runs
    return true;
}

bool RunningAgent::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) {
            return true;
        }
        if (exited()) {
            return out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool RunningAgent::wait_for_log_count(const std::string& text, std::size_t count, std::size_t from,
                                      std::chrono::milliseconds stall) {
    // What has been counted so far, and where the search goes on.
    std::size_t seen = 0;
    std::size_t at = from;
    const auto counted = [&] {
        // Whether the agent had ended before the log was read: then nothing more comes.
        const bool ended = exited();
        const std::string log = out();
        for (std::size_t found; (found = log.find(text, at)) != std::string::npos;) {
            ++seen;
            at = found + text.size();
        }
        return seen >= count || ended;
    };
    return while_progressing(
               counted, [&] { return seen; }, stall, [] { std::this_thread::sleep_for(10ms); }) &&
           seen >= count;
}

std::string RunningAgent::out() const {
    return read_file(out_path_);
}

std::string RunningAgent::err() const {
    return read_file(err_path_);
}

void RunningAgent::signal(int sig) {
    if (!send(sig)) {
        ADD_FAILURE() << "signal " << sig << " not sent: "
                      << (agent_pid_ > 0 ? "the agent (pid " + std::to_string(agent_pid_) +
                                               ") has ended already"
                                         : std::string("the agent was never seen running"));
    }
}

std::optional<int> RunningAgent::stop() {
    // The agent takes SIGINT once it logs that it listens. Before that, an interrupt is lost
    // (the simulated host's wrapper starts the agent with SIGINT ignored), so a stop called
    // before `wait_ready` sends it again until the stop shows ("Signal received" at INFO) or the
    // process ends; another one during the stop changes nothing. An agent that has ended
    // already (a test stopped it, or it ended on its own) is not signalled.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && send(SIGINT)) {
        if (wait_for_log("Signal received, shutting down.", 200ms) || exited()) {
            break;
        }
    }
    return wait();
}

bool RunningAgent::exited() {
    if (status_) {
        return true;
    }
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
    }
    return status_.has_value();
}

std::optional<int> RunningAgent::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

std::string RunningAgent::url(const std::string& path) const {
    if (!unix_path_.empty()) {
        return "--unix-socket " + unix_path_ + " http://localhost" + path;
    }
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RunningAgent::grpc_target() const {
    if (!unix_path_.empty()) {
        return "unix:" + unix_path_;
    }
    return "127.0.0.1:" + std::to_string(port_);
}

SimControl& RunningAgent::sim() {
    if (!control_) {
        if (control_path_.empty()) {
            ADD_FAILURE() << "the agent was started without a control socket";
        }
        control_ = SimControl::socket(control_path_);
    }
    return *control_;
}

}  // namespace korb_test
