/*
 * Turns an inherited descriptor into an Asio acceptor: it is made non-blocking, then adopted by an
 * acceptor of the kind the caller names, and closed if either step fails. The kind is not probed
 * again here.
 */
#include "common/socket/listener_type.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korb_common::socket {

namespace {

SocketError io_error(IoError error) {
    return SocketError(SocketError::Io{std::move(error)});
}

// The address family of a socket already known to be TCP, for the acceptor's protocol.
boost::asio::ip::tcp tcp_protocol_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A failed getsockname is not reported: it falls through to v4, as any family but AF_INET6
    // does.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.ss_family == AF_INET6)
        return boost::asio::ip::tcp::v6();
    return boost::asio::ip::tcp::v4();
}

}  // namespace

korb::Expected<ListenerType, SocketError> listener_from_fd(
    int fd, SocketKind kind, const boost::asio::any_io_executor& executor) {
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return korb::unexpected(io_error(IoError::from_errno(error)));
    }

    boost::system::error_code ec;
    if (kind == SocketKind::Unix) {
        ListenerType::Unix acceptor(executor);
        acceptor.assign(boost::asio::local::stream_protocol(), fd, ec);
        // On success the acceptor owns the descriptor, so this return must come before the close
        // below.
        if (!ec)
            return ListenerType{std::move(acceptor)};
    } else {
        ListenerType::Tcp acceptor(executor);
        acceptor.assign(tcp_protocol_of(fd), fd, ec);
        if (!ec)
            return ListenerType{std::move(acceptor)};
    }
    // A failed assign leaves the descriptor with us.
    ::close(fd);
    return korb::unexpected(io_error(IoError::from(ec)));
}

}  // namespace korb_common::socket
