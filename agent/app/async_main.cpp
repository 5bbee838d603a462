#include "agent/app/async_main.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <csignal>
#include <functional>
#include <mutex>

#include "agent/app/allocator.hpp"
#include "agent/app/http_api.hpp"
#include "agent/app/listener.hpp"
#include "agent/app/log_target.hpp"
#include "agent/compute/app_state.hpp"
#include "agent/compute/compute_service.hpp"
#include "agent/compute/store.hpp"
#include "agent/grpc/compute_server.hpp"
#include "agent/grpc/reflection.hpp"
#include "agent/grpc/routes.hpp"
#include "agent/hvx/notifications/state_update.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/log/log.hpp"
#include "agent/net/budget.hpp"
#include "agent/net/server.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/runtime.hpp"
#include "common/proto/descriptor_set.hpp"

namespace korb_agent::app {

namespace asio = boost::asio;

namespace {

// The listener as the server takes it: one acceptor type for TCP and Unix alike.
net::Acceptor to_acceptor(korb_common::socket::ListenerType listener) {
    return std::visit(
        [](auto& acceptor) {
            using A = std::decay_t<decltype(acceptor)>;
            auto ex = acceptor.get_executor();
            asio::generic::stream_protocol protocol(AF_UNIX, 0);
            if constexpr (std::is_same_v<A, korb_common::socket::ListenerType::Tcp>) {
                boost::system::error_code ec;
                auto endpoint = acceptor.local_endpoint(ec);
                protocol = asio::generic::stream_protocol(
                    ec ? AF_INET : endpoint.protocol().family(), IPPROTO_TCP);
            }
            auto fd = acceptor.release();
            return net::Acceptor(ex, protocol, fd);
        },
        listener.acceptor);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6())
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Keeps the SIGINT handler installed until the process exits, so that an interrupt during
// the runtime's shutdown is swallowed too. Destroying a signal_set would restore the default
// action; this one is parked for good instead (its io_context goes first, which leaves the
// process's handler in place and merely stops delivering to it).
void keep_until_exit(std::shared_ptr<SignalKeeper> keeper) {
    static std::shared_ptr<SignalKeeper>* parked = nullptr;
    if (parked == nullptr)
        parked = new std::shared_ptr<SignalKeeper>(std::move(keeper));
}

// What the server's connections hold for their clients, for the allocator's memory line: the
// server's budget while the server lives, read under the lock so that the server cannot go
// while it is read; nothing before the server is built or once it has gone.
class ServedHoldings {
  public:
    ClientHoldings read() const {
        std::lock_guard lock(mutex_);
        if (budget_ == nullptr)
            return {};
        return {budget_->total(), budget_->connections()};
    }
    void watch(const net::ServerBudget* budget) {
        std::lock_guard lock(mutex_);
        budget_ = budget;
    }

    // Watches a server's budget for as long as it lives.
    class Watch {
      public:
        Watch(ServedHoldings& holdings, const net::ServerBudget& budget) : holdings_(holdings) {
            holdings_.watch(&budget);
        }
        ~Watch() { holdings_.watch(nullptr); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        ServedHoldings& holdings_;
    };

  private:
    mutable std::mutex mutex_;
    const net::ServerBudget* budget_ = nullptr;
};

}  // namespace

void install_interrupt_handler(SignalKeeper& keeper, const asio::any_io_executor& ex) {
    try {
        keeper.signals.emplace(ex);
        keeper.signals->add(SIGINT);
    } catch (const boost::system::system_error& e) {
        keeper.signals.reset();
        keeper.install_failure = e.code();
    }
}

asio::awaitable<void> shutdown_signal(runtime::CancellationToken token,
                                      std::shared_ptr<SignalKeeper> keeper) {
    if (!keeper->signals && !keeper->install_failure)
        install_interrupt_handler(*keeper, co_await asio::this_coro::executor);
    if (keeper->install_failure) {
        runtime::fatal("Failed to install Ctrl+C handler: " +
                       net::io_error_text(keeper->install_failure));
    }
    co_await keeper->signals->async_wait(asio::use_awaitable);
    KORB_INFO(kLogTarget, "Shutting down ComputeService...");
    token.cancel();
    KORB_INFO(kLogTarget, "Signal received, shutting down.");
}

asio::awaitable<korb::Expected<void, std::string>> async_main() {
    // 1. Logging.
    if (auto installed = log::install(); !installed)
        runtime::fatal(installed.error());

    // 2. The StateUpdate queue (bounded, 32): its receiver goes to the store task.
    auto [state_tx, state_rx] = hvx::notifications::state_update_channel();
    // 3. The first use of the process-wide SDK `API` object: load and initialise the SDK, or
    //    end the process with status 1.
    const hvx::sdk::Api& api = *hvx::sdk::API;
    // 4. The service handle and its starter: the command queue and the local SDK server object
    //    (fatal "Unable to create HVX Server object: ..." when it cannot be created).
    auto [created_service, starter] = hvx::service::Service::create(api, std::move(state_tx));
    std::optional<hvx::service::Service> service(std::move(created_service));

    // 5. The empty store.
    compute::SharedStore store = compute::make_store();

    // 6. The HTTP router over the first AppState.
    net::Router router = create_router(compute::AppState{service, store});

    // 7. The listening socket.
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr)
        runtime::fatal("async_main needs the worker runtime");
    auto workers = rt->executor();
    auto listener = create_listener(fallback_port, asio::any_io_executor(workers));
    if (!listener)
        co_return korb::unexpected("Failed to create listener: " + listener.error().to_string());

    // What the process keeps of its descriptors for its own use, measured now that it holds
    // what it holds at rest: too few left for connections, and it does not start.
    net::TransportLimits limits;
    const net::DescriptorRoom descriptors = net::descriptor_room(limits);
    if (descriptors.places() < net::kFewestDescriptorPlaces) {
        co_return korb::unexpected(fmt::format(
            "The limit of {} open files leaves too few for connections: the agent holds {} "
            "itself and keeps {} for its own use; it needs a limit of at least {}",
            descriptors.limit, descriptors.held, descriptors.own,
            descriptors.own + net::kFewestDescriptorPlaces));
    }
    limits.own_descriptors = descriptors.own;

    // 8. Where it listens. The SIGINT handler goes in first: whoever reads this line may
    //    interrupt the agent at once, and that interrupt starts the orderly stop as soon as
    //    serving has begun.
    auto keeper = std::make_shared<SignalKeeper>();
    install_interrupt_handler(*keeper, asio::any_io_executor(workers));
    if (listener->is_tcp()) {
        boost::system::error_code ec;
        auto endpoint = std::get<0>(listener->acceptor).local_endpoint(ec);
        if (ec)
            co_return korb::unexpected("Failed to get local address: " + net::io_error_text(ec));
        KORB_INFO(kLogTarget, "Web server listening on http://{}", endpoint_text(endpoint));
    } else {
        KORB_INFO(kLogTarget, "Web server listening on Unix socket");
    }

    // 9. The reflection service over the schema's descriptor set.
    auto reflection =
        grpc::ReflectionService::build({korb_common::proto::protocol_descriptor_set()});
    if (!reflection)
        runtime::fatal("Failed to build the reflection service: " + reflection.error());

    // 10. The one cancellation token, and the allocator's return of what the agent lets go of
    //     (with its memory line, which names what the server's connections hold once it serves).
    runtime::CancellationToken token;
    auto holdings = std::make_shared<ServedHoldings>();
    std::function<ClientHoldings()> read_holdings = [holdings] { return holdings->read(); };
    runtime::JoinHandle<void> allocator =
        runtime::spawn("allocator", return_freed_memory(std::move(read_holdings)));

    // 11. The compute service over a second AppState and a token handle; its store task waits
    //     on the StateUpdate queue from now on.
    auto compute_service =
        std::make_shared<compute::ComputeService>(compute::AppState{service, store}, token);
    runtime::JoinHandle<void> store_task = compute_service->start(std::move(state_rx));
    // 12. The gRPC routes: the ComputeServer around the one ComputeService, and reflection,
    //     with the answer for every path that no route claims.
    net::Router grpc_routes =
        grpc::grpc_routes(grpc::ComputeServer(std::move(compute_service)), *reflection);
    // 13. The notification task: log-in, snapshot, SDK events and refresh commands.
    hvx::service::ServiceStopper stopper = std::move(starter).start(token);

    // 14. The HTTP router is the base; the gRPC routes join it.
    router.merge(std::move(grpc_routes));

    // 15. Serve until the interrupt, then drain.
    {
        net::Server server(std::make_shared<const net::Router>(std::move(router)), workers, limits);
        // Gone before the server is.
        const ServedHoldings::Watch watched(*holdings, server.budget());
        // Named, not temporaries of the co_await expression: g++ 12 may destroy those twice.
        net::Acceptor acceptor = to_acceptor(std::move(*listener));
        std::function<asio::awaitable<void>()> signal = [token, keeper] {
            return shutdown_signal(token, keeper);
        };
        co_await server.serve(std::move(acceptor), std::move(signal));
    }

    KORB_INFO(kLogTarget, "Web server stopped listening.");
    KORB_INFO(kLogTarget, "Terminating the service");
    co_await std::move(stopper).terminate();
    // The store task has seen the cancellation; an update it is still applying holds SDK
    // objects, and so do the updates left in its queue: both go before the SDK does.
    auto store_joined = store_task.join();
    (void)co_await std::move(store_joined);
    allocator.abort();
    auto allocator_joined = allocator.join();
    (void)co_await std::move(allocator_joined);
    KORB_DEBUG(kLogTarget, "Stopping SDK thread.");
    // The routine's own `Service` goes before the SDK is de-initialised.
    service.reset();
    store.reset();
    api.deinit();
    KORB_DEBUG(kLogTarget, "SDK thread stopped");
    keep_until_exit(std::move(keeper));
    co_return korb::Expected<void, std::string>{};
}

}  // namespace korb_agent::app
