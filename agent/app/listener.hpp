// The choice of the agent's listening socket.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <korb/expected.hpp>

#include "common/socket/listener_type.hpp"
#include "common/socket/socket_error.hpp"

namespace korb_agent::app {

// The port of the agent's own TCP socket when descriptor 0 cannot be taken over.
inline constexpr std::uint16_t fallback_port = 5123;

// Takes descriptor 0 over when it holds a Unix, IPv4 or IPv6 socket; otherwise binds a TCP
// socket on 0.0.0.0:`port` (address reuse, backlog 1024, close-on-exec). The listener is
// registered with `executor`, the worker runtime's. Never waits.
korb::Expected<korb_common::socket::ListenerType, korb_common::socket::SocketError> create_listener(
    std::uint16_t port, const boost::asio::any_io_executor& executor);

}  // namespace korb_agent::app
