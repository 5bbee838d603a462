#include "agent/app/async_main.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <csignal>
#include <functional>

#include "agent/app/app_state.hpp"
#include "agent/app/http_api.hpp"
#include "agent/app/listener.hpp"
#include "agent/compute/compute_service.hpp"
#include "agent/compute/store.hpp"
#include "agent/grpc/compute_server.hpp"
#include "agent/grpc/reflection.hpp"
#include "agent/grpc/routes.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/log/log.hpp"
#include "agent/net/server.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/runtime.hpp"
#include "common/proto/descriptor_set.hpp"

namespace korb_agent::app {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "korb_agent";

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

}  // namespace

asio::awaitable<void> shutdown_signal(runtime::CancellationToken token,
                                      std::shared_ptr<SignalKeeper> keeper) {
    auto ex = co_await asio::this_coro::executor;
    try {
        keeper->signals.emplace(ex);
        keeper->signals->add(SIGINT);
    } catch (const boost::system::system_error& e) {
        runtime::fatal("Failed to install Ctrl+C handler: " + net::io_error_text(e.code()));
    }
    co_await keeper->signals->async_wait(asio::use_awaitable);
    KORB_INFO(kTarget, "Shutting down ComputeService...");
    token.cancel();
    KORB_INFO(kTarget, "Signal received, shutting down.");
}

asio::awaitable<korb::Expected<void, std::string>> async_main() {
    // 1. Logging.
    if (auto installed = log::install(); !installed)
        runtime::fatal(installed.error());

    // 2. The first use of the process-wide SDK `API` object: load and initialise the SDK, or
    //    end the process with status 1.
    const hvx::sdk::Api& api = *hvx::sdk::API;
    // 3. The local SDK server object, with the job-completion callback registered on it.
    std::optional<hvx::sdk::Server> local_server;
    if (auto created = api.new_server()) {
        local_server.emplace(std::move(*created));
    } else {
        runtime::fatal(fmt::format("Unable to create HVX Server object: {}.", created.error()));
    }

    // 4. The empty store.
    compute::SharedStore store = compute::make_store();

    // 5. The HTTP router over the first AppState.
    net::Router router = create_router(AppState{store});

    // 6. The listening socket.
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr)
        runtime::fatal("async_main needs the worker runtime");
    auto workers = rt->executor();
    auto listener = create_listener(fallback_port, asio::any_io_executor(workers));
    if (!listener)
        co_return korb::unexpected("Failed to create listener: " + listener.error().to_string());

    // 7. Where it listens.
    if (listener->is_tcp()) {
        boost::system::error_code ec;
        auto endpoint = std::get<0>(listener->acceptor).local_endpoint(ec);
        if (ec)
            co_return korb::unexpected("Failed to get local address: " + net::io_error_text(ec));
        KORB_INFO(kTarget, "Web server listening on http://{}", endpoint_text(endpoint));
    } else {
        KORB_INFO(kTarget, "Web server listening on Unix socket");
    }

    // 8. The reflection service over the schema's descriptor set.
    auto reflection =
        grpc::ReflectionService::build({korb_common::proto::protocol_descriptor_set()});
    if (!reflection)
        runtime::fatal("Failed to build the reflection service: " + reflection.error());

    // 9. The one cancellation token.
    runtime::CancellationToken token;

    // 10. The compute service over a second AppState and a token handle.
    auto compute_service = std::make_shared<compute::ComputeService>(AppState{store}, token);
    // 11. The gRPC routes: the ComputeServer around the one ComputeService, and reflection,
    //     with the answer for every path that no route claims.
    net::Router grpc_routes =
        grpc::grpc_routes(grpc::ComputeServer(std::move(compute_service)), *reflection);

    // 12. The HTTP router is the base; the gRPC routes join it.
    router.merge(std::move(grpc_routes));

    // 13. Serve until the interrupt, then drain.
    auto keeper = std::make_shared<SignalKeeper>();
    {
        net::Server server(std::make_shared<const net::Router>(std::move(router)), workers);
        // Named, not temporaries of the co_await expression: g++ 12 may destroy those twice.
        net::Acceptor acceptor = to_acceptor(std::move(*listener));
        std::function<asio::awaitable<void>()> signal = [token, keeper] {
            return shutdown_signal(token, keeper);
        };
        co_await server.serve(std::move(acceptor), std::move(signal));
    }

    KORB_INFO(kTarget, "Web server stopped listening.");
    KORB_INFO(kTarget, "Terminating the service");
    token.cancel();
    KORB_DEBUG(kTarget, "Stopping SDK thread.");
    // The routine's own server object is released here, before the SDK is de-initialised.
    local_server.reset();
    store.reset();
    api.deinit();
    KORB_DEBUG(kTarget, "SDK thread stopped");
    keep_until_exit(std::move(keeper));
    co_return korb::Expected<void, std::string>{};
}

}  // namespace korb_agent::app
