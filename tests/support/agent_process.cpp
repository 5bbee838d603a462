#include "tests/support/agent_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace korb_test {

namespace {

using namespace std::chrono_literals;

std::string exe_of(pid_t pid) {
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int tcp_listener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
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

std::string without_styling(const std::string& log) {
    std::string out;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i] == '\x1b' && i + 1 < log.size() && log[i + 1] == '[') {
            i = log.find('m', i);
            if (i == std::string::npos) {
                break;
            }
            continue;
        }
        out += log[i];
    }
    return out;
}

std::vector<std::string> log_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        out.push_back(line);
    }
    return out;
}

int find_line(const std::vector<std::string>& lines, const std::string& text, int from) {
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

RunningAgent::RunningAgent(AgentOptions options) : options_(std::move(options)) {
    char tmpl[] = "/tmp/korb_agent_test.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    ::mkdir((dir_ + "/tmp").c_str(), 0700);
    out_path_ = dir_ + "/out";
    err_path_ = dir_ + "/err";

    int fd0 = -1;
    switch (options_.listener) {
        case AgentOptions::Listener::Tcp:
            fd0 = tcp_listener(port_);
            break;
        case AgentOptions::Listener::Unix:
            unix_path_ = dir_ + "/agent.sock";
            fd0 = unix_listener(unix_path_);
            break;
        case AgentOptions::Listener::Given:
            fd0 = options_.fd0;
            break;
        case AgentOptions::Listener::DevNull:
            break;
    }
    if (options_.control_socket) {
        ::mkdir((dir_ + "/control").c_str(), 0700);
        control_path_ = dir_ + "/control/sim.sock";
    }

    pid_ = ::fork();
    if (pid_ == 0) {
        const int in = fd0 >= 0 ? fd0 : ::open("/dev/null", O_RDWR);
        ::dup2(in, 0);
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("KORB_LOG", options_.log_filter.c_str(), 1);
        ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
        if (!options_.control_init.empty()) {
            ::setenv("HVX_SIM_CONTROL_INIT", options_.control_init.c_str(), 1);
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
        args.insert(args.end(), {"--", KORB_AGENT_BINARY});
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
#else
        ::execl(KORB_AGENT_BINARY, KORB_AGENT_BINARY, static_cast<char*>(nullptr));
#endif
        ::_exit(127);
    }
    if (fd0 >= 0 && options_.listener != AgentOptions::Listener::Given) {
        ::close(fd0);
    }
#ifndef KORB_SIM_HOST
    agent_pid_ = pid_;
#endif
}

RunningAgent::~RunningAgent() {
    if (pid_ > 0 && !exited()) {
        const pid_t agent = agent_pid();
        // The agent itself: a wrapper killed in its place would leave it running.
        ::kill(agent > 0 ? agent : pid_, SIGKILL);
        if (!wait(15s)) {
            ADD_FAILURE() << "the agent's process " << pid_ << " did not end; killed";
            ::kill(pid_, SIGKILL);
            wait(15s);
        }
    }
    if (agent_pid_ > 0) {
        EXPECT_FALSE(process_exists(agent_pid_))
            << "the agent (pid " << agent_pid_ << ") is still there";
    }
    if (!dir_.empty()) {
        std::error_code ec;
        const bool clean = std::filesystem::is_empty(dir_ + "/tmp", ec);
        EXPECT_TRUE(clean || ec) << "the simulated host left files in " << dir_ << "/tmp";
        std::filesystem::remove_all(dir_, ec);
    }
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
            if (exe_of(child).ends_with("/korb_agent")) {
                agent_pid_ = child;
                return agent_pid_;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return agent_pid_;
}

bool RunningAgent::wait_ready() {
    return wait_for_log("Web server listening");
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

std::string RunningAgent::out() const {
    return read_file(out_path_);
}

std::string RunningAgent::err() const {
    return read_file(err_path_);
}

void RunningAgent::signal(int sig) {
    const pid_t agent = agent_pid();
    ASSERT_GT(agent, 0) << "the agent was never seen running";
    ::kill(agent, sig);
}

std::optional<int> RunningAgent::stop() {
    // The agent takes SIGINT once it logs that it listens. Before that, an interrupt is lost
    // (the simulated host's wrapper starts the agent with SIGINT ignored), so a stop called
    // before `wait_ready` sends it again until the stop shows ("Signal received" at INFO) or the
    // process ends; another one during the stop changes nothing.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        signal(SIGINT);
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
