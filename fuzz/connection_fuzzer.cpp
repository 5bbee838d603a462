// Feeds arbitrary bytes as one client connection into the transport: the preface sniff, then
// HTTP/1.1 (Beast) or HTTP/2 (nghttp2) and, behind the router, gRPC call handling and
// reflection. The client end of a socket pair writes the input and half-closes while reading
// (and dropping) whatever the agent answers; the connection runs on an io_context that this
// thread runs, one input at a time.
//
// Checks: no crash and no leak (the sanitizers), and no stuck connection: once the client has
// half-closed, the connection must end and leave the io_context without work; a connection
// that leaves it with work pending and idle for a second, or that parks without ever ending,
// aborts.
//
// Behind the router: a few HTTP routes of the kinds the agent has (exact, pattern, a POST
// that reads its body, all under a layer) and a `Compute` whose unary methods answer at once
// (some with a message, some with a status) and whose StateEvents stream sends two events and
// then stays open until its client goes.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/grpc/compute.hpp"
#include "agent/grpc/compute_server.hpp"
#include "agent/grpc/reflection.hpp"
#include "agent/grpc/routes.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/router.hpp"
#include "agent/runtime/spawn.hpp"
#include "common/proto/descriptor_set.hpp"

namespace {

namespace asio = boost::asio;
namespace net = korb_agent::net;
namespace kg = korb_agent::grpc;
namespace pb = korb_common::proto;

using Socket = net::Socket;

// Streams opened by StateEvents calls stay open until their client goes: their senders are
// kept here and dropped after each input.
std::vector<kg::StreamSender<pb::StateEvent>>& held_senders() {
    static std::vector<kg::StreamSender<pb::StateEvent>> senders;
    return senders;
}

class FuzzCompute final : public kg::Compute {
  public:
#define KORB_FUZZ_UNARY(Method, op, Req, Resp)                                                \
    net::Awaitable<kg::UnaryResult<pb::Resp>> op(kg::GrpcRequest<pb::Req> request) override { \
        co_return answer<pb::Resp>(request.message);                                          \
    }
    KORB_COMPUTE_UNARY_METHODS(KORB_FUZZ_UNARY)
#undef KORB_FUZZ_UNARY

    net::Awaitable<kg::StateEventsResult> state_events(
        kg::GrpcRequest<pb::StateEventSubscription> request) override {
        if (request.message.subscriber_id().empty())
            co_return korb::unexpected(kg::Status(kg::Code::Aborted, "no subscriber id"));
        auto [tx, stream] = kg::server_stream<pb::StateEvent>(4);
        for (int i = 0; i < 2; ++i) {
            pb::StateEvent event;
            event.set_event_id("event-" + std::to_string(i));
            event.set_event_type("ve_state_changed");
            (void)co_await tx.send(std::move(event));
        }
        held_senders().push_back(std::move(tx));
        co_return kg::GrpcResponse<kg::StateEventStream>(std::move(stream));
    }

  private:
    // GetVe echoes the identity it was asked for; ListVes answers three VEs; requests without
    // a task id of the mutating kind answer a status; the rest an empty message.
    template <class Resp, class Req>
    static kg::UnaryResult<Resp> answer(const Req& request) {
        (void)request;
        Resp response;
        if constexpr (std::is_same_v<Req, pb::GetVeRequest>) {
            if (request.uuid().empty())
                return korb::unexpected(kg::invalid_argument("ve uuid is required"));
            response.mutable_ve()->set_uuid(request.uuid());
        } else if constexpr (std::is_same_v<Req, pb::ListVesRequest>) {
            for (int i = 0; i < 3; ++i)
                response.add_ves()->set_name("ve-" + std::to_string(i));
        } else if constexpr (std::is_same_v<Resp, pb::TaskResponse>) {
            return korb::unexpected(kg::not_found("nothing here"));
        }
        return response;
    }
};

net::Awaitable<void> respond_text(net::ResponseWriter& writer, unsigned status, std::string body) {
    net::Response response;
    response.status = status;
    response.headers.add("content-type", "text/plain");
    response.body = std::move(body);
    (void)co_await net::respond(writer, std::move(response));
}

// Reads the whole body, then answers its length.
net::Awaitable<void> echo_length(net::Request& request, net::ResponseWriter& writer) {
    std::size_t total = 0;
    while (true) {
        auto chunk = co_await request.body->read();
        if (!chunk)
            co_return;
        if (!*chunk)
            break;
        total += (*chunk)->size();
    }
    co_await respond_text(writer, 200, std::to_string(total));
}

net::Handler add_header_layer(net::Handler inner) {
    return [inner = std::move(inner)](net::Request& request, net::ResponseWriter& writer) {
        if (request.method == "OPTIONS")
            return respond_text(writer, 204, {});
        return inner(request, writer);
    };
}

struct Harness {
    std::shared_ptr<const net::Router> router;
    net::TransportLimits limits;

    Harness() {
        net::Router http;
        http.route("/health", net::MethodRoute().get([](net::Request&, net::ResponseWriter& w) {
            return respond_text(w, 200, R"({"status":"healthy"})");
        }));
        http.route("/v1/vnc/{ve_id}",
                   net::MethodRoute().get([](net::Request& r, net::ResponseWriter& w) {
                       return respond_text(w, 200, *r.param("ve_id"));
                   }));
        http.route("/echo", net::MethodRoute().post(&echo_length));
        http.layer(&add_header_layer);

        auto reflection =
            kg::ReflectionService::build({korb_common::proto::protocol_descriptor_set()});
        if (!reflection) {
            std::fprintf(stderr, "reflection: %s\n", reflection.error().c_str());
            std::abort();
        }
        http.merge(
            kg::grpc_routes(kg::ComputeServer(std::make_shared<FuzzCompute>()), *reflection));
        router = std::make_shared<const net::Router>(std::move(http));
        // A request head that never completes waits for the input's end, not for a timer.
        limits.header_timeout = std::chrono::milliseconds(5'000);
    }
};

// With KORB_FUZZ_SHOW set, each answer is written to standard error (to look at a seed or a
// reproducer).
bool show_answers() {
    static const bool show = std::getenv("KORB_FUZZ_SHOW") != nullptr;
    return show;
}

// The client: writes the input, half-closes, and reads until the agent closes its end.
net::Awaitable<void> client(Socket& socket, std::string_view input, bool& done) {
    // A write cut short (the agent closed first) is no failure of the client.
    (void)co_await asio::async_write(socket, asio::buffer(input.data(), input.size()),
                                     asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    std::array<char, 16384> buf;
    while (true) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
        if (show_answers())
            std::fwrite(buf.data(), 1, n, stderr);
    }
    if (show_answers())
        std::fprintf(stderr, "\n---- end of answer\n");
    done = true;
}

net::Awaitable<void> serve(Socket socket, std::shared_ptr<const net::Router> router,
                           net::TransportLimits limits, bool& done) {
    auto strand = co_await asio::this_coro::executor;
    auto control = std::make_shared<net::ConnectionControl>(strand);
    net::ServerBudget budget(limits, strand);
    co_await net::serve_connection(std::move(socket), std::move(router), control, limits, budget);
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    asio::io_context io(1);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    asio::generic::stream_protocol protocol(AF_UNIX, 0);
    Socket server_end(io, protocol, fds[0]);
    Socket client_end(io, protocol, fds[1]);

    bool served = false;
    bool answered = false;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)korb_agent::runtime::spawn(
        io.get_executor(), "connection",
        serve(std::move(server_end), harness->router, harness->limits, served));
    asio::co_spawn(io, client(client_end, input, answered), asio::detached);

    // Run until nothing is left to do. A stuck connection shows as work left that makes no
    // progress: a whole second in which no handler ran (counted in rounds, not by the clock,
    // so that a machine too busy to run this process promptly is not mistaken for it).
    int idle_rounds = 0;
    while (!io.stopped() && idle_rounds < 10) {
        const std::size_t ran = io.run_for(std::chrono::milliseconds(100));
        idle_rounds = ran == 0 ? idle_rounds + 1 : 0;
    }
    if (!io.stopped() || !served || !answered) {
        std::fprintf(stderr, "connection stuck: work left %d, served %d, client done %d\n",
                     io.stopped() ? 0 : 1, served ? 1 : 0, answered ? 1 : 0);
        std::abort();
    }
    held_senders().clear();
    return 0;
}
