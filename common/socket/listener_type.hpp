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

// Takes `fd` over as a listener of the kind get_socket_type names, registered with `executor`.
// When the probe fails `fd` is left open and untouched; once a kind is known `fd` is owned:
// by the listener on success, closed on any later failure.
korb::Expected<ListenerType, SocketError> listener_from_fd(
    int fd, const boost::asio::any_io_executor& executor);

}  // namespace korb_common::socket
