#include "agent/app/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "agent/log/log.hpp"

namespace korb_agent::app {

namespace {

using korb_common::socket::IoError;
using korb_common::socket::ListenerType;
using korb_common::socket::SocketError;
namespace ip = boost::asio::ip;

constexpr std::string_view kTarget = "korb_agent";
constexpr int kBacklog = 1024;

// "a.b.c.d:port" or "[v6]:port", numeric only: no name lookup.
korb::Expected<ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return korb::unexpected(std::string("invalid socket address syntax"));
    auto host = text.substr(0, colon);
    const auto port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
        port_text.empty())
        return korb::unexpected(std::string("invalid socket address syntax"));
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    boost::system::error_code parse_error;
    const auto address = ip::make_address(std::string(host), parse_error);
    if (parse_error || address.is_v6() != bracketed)
        return korb::unexpected(std::string("invalid socket address syntax"));
    return ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

korb::Expected<ListenerType, SocketError> bind_tcp(const ip::tcp::endpoint& endpoint,
                                                   const boost::asio::any_io_executor& executor) {
    const auto protocol = endpoint.protocol();
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return korb::unexpected(SocketError(SocketError::Io{IoError::from_errno(errno)}));
    auto fail = [fd](IoError error) {
        ::close(fd);
        return korb::unexpected(SocketError(SocketError::Io{std::move(error)}));
    };
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail(IoError::from_errno(errno));
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
        return fail(IoError::from_errno(errno));
    if (::listen(fd, kBacklog) != 0)
        return fail(IoError::from_errno(errno));
    ListenerType::Tcp acceptor(executor);
    boost::system::error_code ec;
    acceptor.assign(protocol, fd, ec);
    if (ec)
        return fail(IoError::from(ec));
    return ListenerType{std::move(acceptor)};
}

}  // namespace

korb::Expected<ListenerType, SocketError> create_listener(
    std::uint16_t port, const boost::asio::any_io_executor& executor) {
    auto inherited = korb_common::socket::listener_from_fd(0, executor);
    if (inherited) {
        KORB_INFO(kTarget, "Using fd 0 socket");
        return std::move(inherited).value();
    }
    KORB_INFO(kTarget, "FD 0 socket not available ({})", inherited.error());

    auto endpoint = parse_socket_address(fmt::format("0.0.0.0:{}", port));
    if (!endpoint)
        return korb::unexpected(SocketError(
            SocketError::InvalidFdType{"Invalid fallback address: " + endpoint.error()}));
    return bind_tcp(*endpoint, executor);
}

}  // namespace korb_agent::app
