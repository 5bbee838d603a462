/*
 * Measures another process through /proc and talks to a local port over plain sockets. The two
 * sides are independent: the /proc functions need only a pid, and the HTTP exchange builds on the
 * loopback connection. Failures come back as values (-1, 0 or a short count), so callers have to
 * check for them.
 */
#include "tests/support/agent_memory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/agent_process.hpp"

namespace korb_test {

long status_kib(pid_t pid, const std::string& key) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(key + ":");
    if (at == std::string::npos)
        return -1;
    // The + 1 skips the colon. For "VmRSS:    2048 kB", strtol passes over the blanks and stops at
    // the unit, giving 2048.
    return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// An error ends the loop, so a directory that cannot be opened counts as 0.
std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int http1_status(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0)
        return 0;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (reply.rfind("HTTP/1.1 ", 0) != 0)
        return 0;
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives 200.
    return std::atoi(reply.c_str() + 9);
}

rlim_t raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Read back from the system, so it is the limit really in force.
    return limit.rlim_cur;
}

}  // namespace korb_test
