// Units: agent/app/listener.hpp (the choice of the listening socket) and
// common/socket/socket_kind.hpp (the probe of a descriptor's kind).
// The choice of the listening socket, one child process per state of descriptor 0.
#include "agent/app/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent/log/log.hpp"
#include "common/socket/socket_kind.hpp"
#include "tests/log/child.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/temp_path.hpp"

namespace {

using korb_common::socket::ListenerType;
using korb_common::socket::SocketKind;

// Places `fd` on descriptor 0.
void onto_stdin(int fd) {
    // A descriptor that is already 0 is left open, as closing it would lose the socket. dup2 does
    // not carry over close-on-exec, hence cloexec=0 for inherited sockets below. Aborting keeps a
    // failed setup from being tested as if it were the wanted state.
    if (fd < 0 || (fd != 0 && (::dup2(fd, 0) != 0 || ::close(fd) != 0)))
        std::abort();
}

// A directory of this test process's own, made before any child starts: the children bind the
// socket in it, and the process removes it at its end.
const korb_test::TempDir kSocketDir("korb_listener_test");

std::string unix_path() {
    return kSocketDir / "listener.sock";
}

void listening_unix() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // bind refuses a path that already exists, so any earlier socket file is removed first.
    const auto path = unix_path();
    ::unlink(path.c_str());
    // Copies at most one byte less than the field holds; the zeroed structure then supplies the
    // terminating null.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0)
        std::abort();
    onto_stdin(fd);
}

// The port stays 0, so the kernel picks one, which choose() then tells apart from the fallback
// port. SO_REUSEADDR is left unset, which gives reuse=0 in the expected lines.
void listening_tcp(int family) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // bind gets the size of the family's own structure, not that of the larger storage.
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 8) != 0)
        std::abort();
    onto_stdin(fd);
}

// A TCP port that was free a moment ago.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t length = sizeof a;
    // Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket
    // never listens, and closing it frees the port, though another process could take it before
    // the child does.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        std::abort();
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string describe_fd0() {
    // Reading the descriptor flags fails when nothing is open on 0, so this has to come before
    // fstat, whose result is not checked.
    if (::fcntl(0, F_GETFD) == -1)
        return "closed";
    struct stat st {};
    ::fstat(0, &st);
    if (S_ISFIFO(st.st_mode))
        return "pipe";
    if (S_ISREG(st.st_mode))
        return "file";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    // Character devices such as /dev/null end up here.
    return "other";
}

// The child: choose the listener, then print what came out and what descriptor 0 is now.
int choose(std::uint16_t port) {
    std::vector<std::string> complaints;
    // The "info" level lets through the messages about the choice, which the tests compare along
    // with the printed facts.
    korb_agent::log::install_for_testing(korb_agent::log::Filter::parse("info", complaints), 1);
    boost::asio::io_context context;
    auto listener = korb_agent::app::create_listener(port, context.get_executor());
    if (!listener) {
        std::printf("RESULT error %s\n", listener.error().to_string().c_str());
    } else if (auto* tcp = std::get_if<ListenerType::Tcp>(&listener->acceptor)) {
        const auto fd = tcp->native_handle();
        // SO_ACCEPTCONN tells whether listen() was called on the socket, which the datagram case
        // needs to show 0.
        int reuse = 0, listening = 0;
        socklen_t length = sizeof reuse;
        ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        const auto endpoint = tcp->local_endpoint();
        // Descriptor and port numbers vary between runs, so they are printed as words. Only a port
        // equal to the one passed in counts as "fallback".
        std::printf("RESULT tcp fd=%s v6=%d port=%s reuse=%d listening=%d nonblock=%d cloexec=%d\n",
                    fd == 0 ? "0" : "new", endpoint.address().is_v6() ? 1 : 0,
                    endpoint.port() == port ? "fallback" : "inherited", reuse, listening,
                    (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? 1 : 0,
                    (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0);
    } else {
        auto& unix_acceptor = std::get<ListenerType::Unix>(listener->acceptor);
        const auto fd = unix_acceptor.native_handle();
        std::printf("RESULT unix fd=%s nonblock=%d\n", fd == 0 ? "0" : "new",
                    (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 ? 1 : 0);
    }
    // Printed while the listener is still alive; its destructor would close descriptor 0 if it had
    // taken that one.
    std::printf("FD0 %s\n", describe_fd0().c_str());
    ::unlink(unix_path().c_str());
    // Zero even when no listener was made: the outcome is judged by the printed lines, and the
    // status only shows that the child got this far.
    return 0;
}

// The log messages and the printed facts of the child, in order, without time and colours.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    const auto text = korb_test::without_styling(out);
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        // For a last line without a newline, `end` is npos and substr stops at the end of the
        // text; the next step then ends the loop.
        auto line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Cuts a log line down to its message: "x.cpp:40: Using fd 0 socket" becomes "Using fd 0
        // socket". The RESULT and FD0 lines hold no source location and stay whole.
        const auto location = line.find(".cpp:");
        if (location != std::string::npos)
            line = line.substr(line.find(": ", location) + 2);
        lines.push_back(line);
    }
    return lines;
}

// Each case expects the log messages first, then the RESULT line, then the state of descriptor 0,
// so the order of the decisions is checked as well as the outcome.
TEST(CreateListener, DecisionForEachStateOfDescriptorZero) {
    // Shared by the pipe and the file: both are open, but getsockopt answers ENOTSOCK, which is 88
    // on Linux.
    const std::string not_a_socket =
        "FD 0 socket not available (Invalid file descriptor type: getsockopt failed for fd 0: "
        "Socket operation on non-socket (os error 88))";
    // The descriptor is "new" because 0 is still taken by the rejected object. A socket the agent
    // opens itself has address reuse and close-on-exec set, unlike an inherited one.
    const std::string fallback =
        "RESULT tcp fd=new v6=0 port=fallback reuse=1 listening=1 nonblock=1 cloexec=1";
    // The netlink case is a real socket, so the probe gets as far as its domain, 16 (AF_NETLINK),
    // and rejects it there. Its descriptor 0 therefore still reads "socket" although the fallback
    // was used.
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> lines;
    } cases[] = {
        {"unix listening",
         listening_unix,
         {"Creating Unix socket listener from fd 0", "Using fd 0 socket",
          "RESULT unix fd=0 nonblock=1", "FD0 socket"}},
        {"tcp v4 listening",
         [] { listening_tcp(AF_INET); },
         {"Creating TCP socket listener from fd 0", "Using fd 0 socket",
          "RESULT tcp fd=0 v6=0 port=inherited reuse=0 listening=1 nonblock=1 cloexec=0",
          "FD0 socket"}},
        {"tcp v6 listening",
         [] { listening_tcp(AF_INET6); },
         {"Creating TCP socket listener from fd 0", "Using fd 0 socket",
          "RESULT tcp fd=0 v6=1 port=inherited reuse=0 listening=1 nonblock=1 cloexec=0",
          "FD0 socket"}},
        // Any type of a supported domain is taken, listening or not.
        {"udp socket",
         [] { onto_stdin(::socket(AF_INET, SOCK_DGRAM, 0)); },
         {"Creating TCP socket listener from fd 0", "Using fd 0 socket",
          "RESULT tcp fd=0 v6=0 port=inherited reuse=0 listening=0 nonblock=1 cloexec=0",
          "FD0 socket"}},
        {"pipe",
         [] {
             int p[2];
             if (::pipe(p) != 0)
                 std::abort();
             // The read end goes to descriptor 0; the write end simply stays open in the child.
             onto_stdin(p[0]);
         },
         {not_a_socket, fallback, "FD0 pipe"}},
        {"file",
         [] { onto_stdin(::open("/proc/self/status", O_RDONLY)); },
         {not_a_socket, fallback, "FD0 file"}},
        // The fallback socket then takes the lowest free descriptor: 0 itself.
        {"closed",
         [] { ::close(0); },
         {"FD 0 socket not available (Invalid file descriptor type: getsockopt failed for fd 0: "
          "Bad file descriptor (os error 9))",
          "RESULT tcp fd=0 v6=0 port=fallback reuse=1 listening=1 nonblock=1 cloexec=1",
          "FD0 socket"}},
        {"netlink",
         [] { onto_stdin(::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE)); },
         {"FD 0 socket not available (Invalid file descriptor type: Unsupported socket domain: "
          "16)",
          fallback, "FD0 socket"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Picked in the parent for each case, so the child can compare its listener's port with a
        // known value.
        const auto port = free_port();
        const auto result = korb_test::run_in_child([&] { return choose(port); }, c.prepare);
        // Catches a child that aborted in its setup; the error output is shown to explain it.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(lines_of(result.out), c.lines) << result.out;
    }
}

TEST(CreateListener, FallbackPortInUseFailsWithTheBindError) {
    // Someone else listens on the port; address reuse does not let the agent share it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // Port 0 was asked for, so the real number must be read back before the child can be sent to
    // it.
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const auto port = ntohs(a.sin_port);
    // /dev/null is no socket, which forces the fallback onto the taken port. The holder must stay
    // open until the child has ended, or the bind would succeed.
    const auto result = korb_test::run_in_child([&] { return choose(port); },
                                                [] { onto_stdin(::open("/dev/null", O_RDWR)); });
    ::close(holder);
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{
                  "FD 0 socket not available (Invalid file descriptor type: getsockopt failed for "
                  "fd 0: Socket operation on non-socket (os error 88))",
                  "RESULT error IO error: Address already in use (os error 98)", "FD0 other"}));
}

// The kind depends on the domain alone: the IPv6 datagram socket here is reported as Tcp, which is
// why the UDP case above is accepted.
TEST(SocketKindProbe, MapsDomainsAndLeavesTheDescriptorAlone) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    auto unix_kind = korb_common::socket::get_socket_type(pair[0]);
    auto tcp_kind = korb_common::socket::get_socket_type(v6);
    // Must be an ASSERT, since the next lines dereference both results.
    ASSERT_TRUE(unix_kind && tcp_kind);
    EXPECT_EQ(*unix_kind, SocketKind::Unix);
    EXPECT_EQ(*tcp_kind, SocketKind::Tcp);
    // The probe must not switch the socket to non-blocking; the nonblock=1 seen in the listener
    // cases comes from a later step.
    EXPECT_EQ(::fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);

    // An invalid descriptor comes back as an error value naming the number and the system error,
    // here EBADF (9).
    const auto invalid = korb_common::socket::get_socket_type(-1);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().to_string(),
              "Invalid file descriptor type: getsockopt failed for fd -1: Bad file descriptor (os "
              "error 9)");
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(v6);
}

}  // namespace
