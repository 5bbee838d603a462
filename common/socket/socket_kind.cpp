/*
 * Classifies a descriptor by asking the kernel for its socket domain, and maps the answer to a
 * kind or to an error naming the descriptor or the domain.
 */
#include "common/socket/socket_kind.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace korb_common::socket {

korb::Expected<SocketKind, SocketError> get_socket_type(int fd) {
    std::int32_t domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        // Read before formatting can change errno; a descriptor that is no socket gives ENOTSOCK
        // here.
        const auto error = IoError::from_errno(errno);
        return korb::unexpected(SocketError(SocketError::InvalidFdType{
            fmt::format("getsockopt failed for fd {}: {}", fd, error.to_string())}));
    }
    switch (domain) {
        case AF_UNIX:
            return SocketKind::Unix;
        case AF_INET:
        case AF_INET6:
            return SocketKind::Tcp;
        default:
            return korb::unexpected(SocketError(
                SocketError::InvalidFdType{fmt::format("Unsupported socket domain: {}", domain)}));
    }
}

}  // namespace korb_common::socket
