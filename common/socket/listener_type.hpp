// The agent's one listening socket and the takeover of an inherited descriptor.
#pragma once

#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <korb/expected.hpp>

#include "common/socket/socket_error.hpp"
#include "common/socket/socket_kind.hpp"

namespace korb_common::socket {

// Owns one non-blocking listening descriptor registered with an executor's I/O reactor;
// destroying it deregisters and closes the descriptor.
struct ListenerType {
    using Tcp = boost::asio::ip::tcp::acceptor;
    using Unix = boost::asio::local::stream_protocol::acceptor;

    std::variant<Tcp, Unix> acceptor;

    bool is_tcp() const noexcept { return acceptor.index() == 0; }
    bool is_unix() const noexcept { return acceptor.index() == 1; }
};

// Takes `fd`, a listening socket of `kind` (as get_socket_type found it), over as a listener
// registered with `executor`. `fd` is owned from the call on: by the listener on success,
// closed on failure.
korb::Expected<ListenerType, SocketError> listener_from_fd(
    int fd, SocketKind kind, const boost::asio::any_io_executor& executor);

}  // namespace korb_common::socket
