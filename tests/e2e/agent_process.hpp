// Starts the built agent as a child process with a chosen descriptor 0 and collects its output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korb_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listening TCP socket on 127.0.0.1 with a free port.
inline int tcp_listener(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

inline int unix_listener(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 128);
    return fd;
}

class AgentProcess {
  public:
    // `fd0`: the descriptor the agent gets as 0 (-1: /dev/null).
    AgentProcess(const std::string& binary, int fd0, const std::string& log_filter,
                 const std::string& tag) {
        out_path_ = "/tmp/korb_e2e_" + tag + "_" + std::to_string(::getpid()) + ".out";
        err_path_ = out_path_ + ".err";
        pid_ = ::fork();
        if (pid_ == 0) {
            int in = fd0 >= 0 ? fd0 : ::open("/dev/null", O_RDWR);
            ::dup2(in, 0);
            int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::setenv("KORB_LOG", log_filter.c_str(), 1);
            ::signal(SIGINT, SIG_DFL);
#ifdef KORB_SIM_HOST
            // On the simulated virtualization host: the SDK library the agent loads is the
            // simulator, inside a private mount namespace.
            ::execl(KORB_SIM_HOST, KORB_SIM_HOST, "--lib", KORB_SIM_LIB, "--", binary.c_str(),
                    static_cast<char*>(nullptr));
#else
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
#endif
            ::_exit(127);
        }
    }
    ~AgentProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::unlink(out_path_.c_str());
        ::unlink(err_path_.c_str());
    }

    pid_t pid() const {
        return pid_;
    }
    std::string out() const {
        return read_file(out_path_);
    }
    std::string err() const {
        return read_file(err_path_);
    }

    // Waits until the log contains `text`.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos)
                return true;
            if (exited())
                return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Signals the agent itself (not a wrapper that runs it).
    void signal(int sig) {
        ::kill(agent_pid(), sig);
    }

    // The agent's process: the child itself, or, under the simulated host's wrapper, the
    // wrapper's child that runs the agent's binary.
    pid_t agent_pid() const {
#ifdef KORB_SIM_HOST
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string children = read_file("/proc/" + std::to_string(pid_) + "/task/" +
                                             std::to_string(pid_) + "/children");
            std::istringstream ids(children);
            pid_t child;
            while (ids >> child) {
                char exe[4096];
                std::string link = "/proc/" + std::to_string(child) + "/exe";
                ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
                if (n > 0 &&
                    std::string(exe, static_cast<std::size_t>(n)).ends_with("korb_agent")) {
                    return child;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
#endif
        return pid_;
    }

    bool exited() {
        if (status_)
            return true;
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = st;
        return status_.has_value();
    }
    // The raw wait status; waits at most `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exited() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

// The messages of the log lines, in order (the text after the source location).
inline std::vector<std::string> log_messages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        out.push_back(line);
    return out;
}

// Index of the first line containing `text` at or after `from`; -1 when none.
inline int find_line(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos)
            return i;
    }
    return -1;
}

}  // namespace korb_test
