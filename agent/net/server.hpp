// The HTTP server: the accept loop over the one listening socket, a task per connection, and
// the graceful stop.
//
// `serve` runs on the executor of the acceptor (in the agent: the main thread's). It starts
// the shutdown signal as a task of its own on a worker and accepts until that task ends (by
// completing or by failing). It then closes the listening socket at once, asks every open
// connection to finish the requests and streams in progress and close (HTTP/2: GOAWAY;
// HTTP/1.1: close after the current response, at once when idle), and waits until every
// connection has closed: each within `TransportLimits::stop_limit` and twice `close_linger`
// (then its streams are reset and its socket closed, whatever its client does), as long as the
// handlers of its calls end when they are cancelled.
//
// Accept errors: aborted, reset and refused connections are retried at once; any other error
// is logged at ERROR ("accept error: ...", target "http_server") and retried after one second.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "agent/net/connection.hpp"
#include "agent/net/http_model.hpp"
#include "agent/net/router.hpp"

namespace korb_agent::net {

using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

class Server {
  public:
    // `workers`: the executor whose threads run the connections and the shutdown signal.
    Server(std::shared_ptr<const Router> router, boost::asio::io_context::executor_type workers,
           TransportLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until `shutdown_signal` has ended and every connection has closed. Never fails.
    Awaitable<void> serve(Acceptor acceptor, std::function<Awaitable<void>()> shutdown_signal);

    // Connections open now (for tests and benchmarks).
    std::size_t open_connections() const;
    // What the connections hold for their clients (for tests and benchmarks).
    const ServerBudget& budget() const;
    ServerBudget& budget();

    struct Shared;

  private:
    Awaitable<void> accept_loop(Acceptor& acceptor);
    void start_connection(Socket socket);

    std::shared_ptr<const Router> router_;
    boost::asio::io_context::executor_type workers_;
    TransportLimits limits_;
    std::shared_ptr<Shared> shared_;
};

// The display form of an I/O error: the C library's text and " (os error N)" for an
// operating-system error, else the error's own message.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace korb_agent::net
