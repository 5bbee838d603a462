// An in-process server on a loopback port with the worker runtime, for transport tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <thread>

#include "agent/net/server.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/runtime.hpp"

namespace korb_test {

class TestServer {
  public:
    explicit TestServer(korb_agent::net::Router router,
                        korb_agent::net::TransportLimits limits = {}) {
        namespace asio = boost::asio;
        asio::ip::tcp::acceptor tcp(runtime_.executor(), {asio::ip::address_v4::loopback(), 0});
        port_ = tcp.local_endpoint().port();
        korb_agent::net::Acceptor acceptor(runtime_.executor(),
                                           asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                                           tcp.release());
        server_ = std::make_unique<korb_agent::net::Server>(
            std::make_shared<const korb_agent::net::Router>(std::move(router)), runtime_.executor(),
            limits);
        auto stop = stop_;
        served_ = asio::co_spawn(
            main_, server_->serve(std::move(acceptor), [stop] { return stop.cancelled(); }),
            asio::use_future);
        thread_ = std::thread([this] { main_.run(); });
    }
    // The workers may still hold objects of the serving context (timers of connections that
    // ended with it): they must stop before that context goes.
    ~TestServer() {
        stop();
        runtime_.shutdown();
    }

    std::uint16_t port() const { return port_; }
    korb_agent::net::Server& server() { return *server_; }
    // The workers' executor, which its connections run on.
    boost::asio::io_context::executor_type executor() { return runtime_.executor(); }

    // Starts the graceful stop; `wait` blocks until serving has ended.
    void begin_stop() { stop_.cancel(); }
    bool wait_stopped(std::chrono::milliseconds timeout) {
        return served_.wait_for(timeout) == std::future_status::ready;
    }
    void stop() {
        if (!thread_.joinable())
            return;
        stop_.cancel();
        served_.get();
        thread_.join();
    }

  private:
    korb_agent::runtime::Runtime runtime_;
    boost::asio::io_context main_;
    korb_agent::runtime::CancellationToken stop_;
    std::uint16_t port_ = 0;
    std::unique_ptr<korb_agent::net::Server> server_;
    std::future<void> served_;
    std::thread thread_;
};

}  // namespace korb_test
