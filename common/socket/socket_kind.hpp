// The kind of socket an inherited descriptor holds.
#pragma once

#include <korb/expected.hpp>

#include "common/socket/socket_error.hpp"

namespace korb_common::socket {

enum class SocketKind {
    Unix,  // AF_UNIX
    Tcp,   // AF_INET and AF_INET6
};

// Probes the domain of `fd` with one getsockopt(SO_DOMAIN); looks at nothing else (neither the
// socket type nor whether it listens), changes nothing and does not take the descriptor.
// Errors are always InvalidFdType.
korb::Expected<SocketKind, SocketError> get_socket_type(int fd);

}  // namespace korb_common::socket
