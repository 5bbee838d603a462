#include "agent/net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>

#include "agent/log/log.hpp"
#include "agent/net/log_target.hpp"
#include "agent/net/strand_event.hpp"
#include "agent/runtime/spawn.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

// What the server shares with its connection tasks, which may outlive a step of `serve`.
struct Server::Shared {  // NOLINT
    Shared(const TransportLimits& limits, asio::io_context::executor_type workers)
        : budget(limits, workers) {}
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionControl>> connections;
    std::uint64_t next_id = 0;
    bool stopping = false;
    // What the connections hold for their clients.
    ServerBudget budget;
    // Set by `serve` while it waits for the last connection: where to post the wake-up.
    std::function<void()> on_empty;
};

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

Server::Server(std::shared_ptr<const Router> router, asio::io_context::executor_type workers,
               TransportLimits limits)
    : router_(std::move(router)),
      workers_(std::move(workers)),
      limits_(limits),
      shared_(std::make_shared<Shared>(limits_, workers_)) {}

Server::~Server() = default;

std::size_t Server::open_connections() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->connections.size();
}

const ServerBudget& Server::budget() const {
    return shared_->budget;
}

ServerBudget& Server::budget() {
    return shared_->budget;
}

namespace {

// Removes the connection from the registry when its task ends, also when the task's frame is
// dropped without finishing (runtime shutdown).
struct Registration {
    std::shared_ptr<Server::Shared> shared;
    std::uint64_t id;
    ~Registration() {
        std::function<void()> on_empty;
        {
            std::lock_guard lock(shared->mutex);
            shared->connections.erase(id);
            if (shared->connections.empty())
                on_empty = shared->on_empty;
        }
        if (on_empty)
            on_empty();
    }
};

Awaitable<void> connection_task(Socket socket, std::shared_ptr<const Router> router,
                                std::shared_ptr<Server::Shared> shared, std::uint64_t id,
                                TransportLimits limits) {
    Registration registration{std::move(shared), id};
    auto strand = co_await asio::this_coro::executor;
    auto control = std::make_shared<ConnectionControl>(strand);
    bool stop_now;
    {
        std::lock_guard lock(registration.shared->mutex);
        registration.shared->connections[id] = control;
        stop_now = registration.shared->stopping;
    }
    if (stop_now)
        control->request_stop();
    co_await serve_connection(std::move(socket), std::move(router), control, limits,
                              registration.shared->budget);
}

}  // namespace

void Server::start_connection(Socket socket) {
    std::uint64_t id;
    {
        std::lock_guard lock(shared_->mutex);
        id = shared_->next_id++;
        // Counted from the accept on, so that a stop cannot miss it; the task fills in the
        // stop switch once it runs on its strand.
        shared_->connections.emplace(id, nullptr);
    }
    (void)runtime::spawn(workers_, "connection",
                         connection_task(std::move(socket), router_, shared_, id, limits_));
}

Awaitable<void> Server::accept_loop(Acceptor& acceptor) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    while (true) {
        auto [ec, socket] =
            co_await acceptor.async_accept(workers_, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            start_connection(std::move(socket));
            continue;
        }
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::connection_refused) {
            continue;
        }
        const bool out_of_descriptors =
            ec == asio::error::no_descriptors ||
            (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
        // Connections closing to make room give their descriptors back within moments: the
        // accept waits for one of them rather than closing another; when none is closing, the
        // connection idle the longest closes. The accept is tried again once one has gone (a
        // half-second wait at most).
        if (out_of_descriptors &&
            (shared_->budget.closing() > 0 || shared_->budget.evict_idlest())) {
            const std::size_t before = shared_->budget.connections();
            for (int i = 0; i < 100 && shared_->budget.connections() >= before; ++i) {
                pause.expires_after(std::chrono::milliseconds(5));
                co_await pause.async_wait(asio::use_awaitable);
            }
            continue;
        }
        KORB_ERROR(kServerLogTarget, "accept error: {}", io_error_text(ec));
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

Awaitable<void> Server::serve(Acceptor acceptor, std::function<Awaitable<void>()> shutdown_signal) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    StrandEvent stop(ex);
    bool signalled = false;

    // The shutdown signal runs as a task of its own on a worker; whichever way it ends (also
    // by a fatal error, which the task machinery reports), the server stops.
    struct Notify {
        std::function<void()> fn;
        ~Notify() { fn(); }
    };
    auto signal_task = [](std::function<Awaitable<void>()> signal,
                          std::function<void()> done) -> Awaitable<void> {
        Notify notify{std::move(done)};
        co_await signal();
    };
    (void)runtime::spawn(workers_, "shutdown_signal",
                         signal_task(std::move(shutdown_signal), [ex, &stop, &signalled] {
                             asio::post(ex, [&stop, &signalled] {
                                 signalled = true;
                                 stop.notify();
                             });
                         }));

    auto wait_stop = [&]() -> Awaitable<void> {
        while (!signalled)
            co_await stop.wait();
    };
    co_await (accept_loop(acceptor) || wait_stop());

    // Stop accepting: a client that connects from now on is refused.
    boost::system::error_code ignored;
    acceptor.close(ignored);

    std::vector<std::shared_ptr<ConnectionControl>> open;
    // Shared with the wake-ups: the last connection's may still be queued when serve returns.
    auto empty = std::make_shared<StrandEvent>(ex);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->on_empty = [ex, empty] { asio::post(ex, [empty] { empty->notify(); }); };
        for (auto& [id, control] : shared_->connections) {
            if (control)
                open.push_back(control);
        }
    }
    for (auto& control : open)
        control->request_stop();
    open.clear();
    while (open_connections() > 0)
        co_await empty->wait();
    std::lock_guard lock(shared_->mutex);
    shared_->on_empty = nullptr;
}

}  // namespace korb_agent::net
