#include "agent/net/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>

#include "agent/log/escape.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

Awaitable<void> close_after_peer(Socket& socket, std::chrono::milliseconds linger) {
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    // The timer's handler may run after this frame is gone (when it had already expired as the
    // reading ended): what it touches is shared.
    struct Limit {
        asio::cancellation_signal stop_reading;
        bool expired = false;
    };
    auto state = std::make_shared<Limit>();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, linger);
    limit.async_wait(asio::bind_executor(ex, [state](boost::system::error_code ec) {
        if (ec)
            return;
        state->expired = true;
        state->stop_reading.emit(asio::cancellation_type::terminal);
    }));
    std::array<char, 16 * 1024> buf;
    while (!state->expired) {
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(buf), asio::bind_cancellation_slot(state->stop_reading.slot(),
                                                            asio::as_tuple(asio::use_awaitable)));
        if (ec)
            break;
    }
    limit.cancel();
    socket.close(ignored);
}

void ConnectionControl::request_stop() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->stop_requested_)
            return;
        self->stop_requested_ = true;
        if (self->on_stop_)
            self->on_stop_();
    });
}

void report_handler_failure(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::FatalError&) {
        // Reported where it was raised.
    } catch (const std::exception& e) {
        runtime::report_unhandled(e.what());
    } catch (...) {
        runtime::report_unhandled("unknown exception");
    }
}

std::string request_task_name(const Request& request) {
    constexpr std::size_t kLongest = 200;
    std::string target = request.method + " " + request.path;
    if (target.size() > kLongest) {
        target.resize(kLongest);
        target += "...";
    }
    return "request " + log::escape(target);
}

Awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ConnectionControl> control,
                                 TransportLimits limits) {
    // Small responses must not wait for Nagle's algorithm; fails harmlessly on Unix sockets.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Read until the bytes either are the HTTP/2 preface or cannot be.
    asio::cancellation_signal idle_cancel;
    control->set_on_stop([&] { idle_cancel.emit(asio::cancellation_type::terminal); });
    std::string initial;
    std::array<char, 4096> buf;
    bool h2 = false;
    bool read_ended = false;  // by the client's end, an error or the stop
    while (!control->stop_requested()) {
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(buf),
            asio::bind_cancellation_slot(idle_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
        if (ec) {
            read_ended = true;
            break;
        }
        initial.append(buf.data(), n);
        std::size_t common = std::min(initial.size(), kPreface.size());
        if (std::string_view(initial).substr(0, common) != kPreface.substr(0, common))
            break;
        if (initial.size() >= kPreface.size()) {
            h2 = true;
            break;
        }
    }
    control->set_on_stop({});
    if (h2) {
        co_await serve_http2(socket, std::move(initial), *router, *control, limits);
    } else if (!initial.empty() && !read_ended) {
        co_await serve_http1(socket, std::move(initial), *router, *control, limits);
    }
    co_await close_after_peer(socket, limits.close_linger);
}

}  // namespace korb_agent::net
