/*
 * Obtains the listening socket, preferring one inherited as descriptor 0 and binding a new TCP
 * socket otherwise. A failure on the inherited path is only logged and leads to the fallback, so
 * the error a caller sees comes from the fallback.
 */
#include "agent/app/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/address_v4.hpp>

#include "agent/app/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::app {

namespace {

using korb_common::socket::IoError;
using korb_common::socket::ListenerType;
using korb_common::socket::SocketError;
using korb_common::socket::SocketKind;
namespace ip = boost::asio::ip;

constexpr std::string_view kSocketTarget = "korb_common::socket";
// Linux cuts this to net.core.somaxconn where that is lower.
constexpr int kBacklog = 1024;

korb::Expected<ListenerType, SocketError> bind_tcp(const ip::tcp::endpoint& endpoint,
                                                   const boost::asio::any_io_executor& executor) {
    const auto protocol = endpoint.protocol();
    // Setting close-on-exec at creation leaves no moment in which a child started by another
    // thread could inherit the socket.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return korb::unexpected(SocketError(SocketError::Io{IoError::from_errno(errno)}));
    // For use while this function still owns `fd`. The callers build the error from errno before
    // `close` runs, which could overwrite it.
    auto fail = [fd](IoError error) {
        ::close(fd);
        return korb::unexpected(SocketError(SocketError::Io{std::move(error)}));
    };
    const int on = 1;
    // Must precede bind: it lets a restarted agent take the port while old connections linger in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail(IoError::from_errno(errno));
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
        return fail(IoError::from_errno(errno));
    if (::listen(fd, kBacklog) != 0)
        return fail(IoError::from_errno(errno));
    ListenerType::Tcp acceptor(executor);
    boost::system::error_code ec;
    // On success the acceptor owns `fd` and will close it; on failure it does not, so `fail` still
    // has to.
    acceptor.assign(protocol, fd, ec);
    if (ec)
        return fail(IoError::from(ec));
    return ListenerType{std::move(acceptor)};
}

}  // namespace

korb::Expected<ListenerType, SocketError> create_listener(
    std::uint16_t port, const boost::asio::any_io_executor& executor) {
    // Called on the spot, so that failing to identify the descriptor and failing to wrap it end in
    // the same result.
    auto inherited = [&]() -> korb::Expected<ListenerType, SocketError> {
        auto kind = korb_common::socket::get_socket_type(0);
        if (!kind)
            return korb::unexpected(std::move(kind).error());
        KORB_INFO(kSocketTarget, "Creating {} socket listener from fd 0",
                  *kind == SocketKind::Unix ? "Unix" : "TCP");
        return korb_common::socket::listener_from_fd(0, *kind, executor);
    }();
    if (inherited) {
        KORB_INFO(kLogTarget, "Using fd 0 socket");
        return std::move(inherited).value();
    }
    KORB_INFO(kLogTarget, "FD 0 socket not available ({})", inherited.error());
    return bind_tcp(ip::tcp::endpoint(ip::address_v4::any(), port), executor);
}

}  // namespace korb_agent::app
