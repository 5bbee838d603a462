// gRPC serving benchmark.
//
//   grpc_bench agent PORT       serve GetVe/ListVes from the agent's store (ComputeService)
//   grpc_bench reference PORT   the same answers from a grpc++ callback server, 4 threads
//   grpc_bench canned PORT DIR  a grpc++ callback server, 4 threads, answering GetVe/ListVes
//                               with the bytes in DIR/<method>.frame (written by `answers`),
//                               without parsing the request or serialising the answer
//   grpc_bench requests DIR     write the framed request bodies h2load sends
//   grpc_bench answers DIR      write the agent's framed answers (DIR/<method>.frame: the
//                               5-byte prefix and the encoded message, as the agent sends it)
//   grpc_bench events [N]       cost per event of one StateEvents subscriber receiving N events
//   grpc_bench store [N]        resident memory per VE of a store holding N VEs (default 10,000;
//                               the full shape)
//
// The served host holds kListSize VEs of the shape VE_SHAPE names (bench_data.hpp).
//
// compare.sh runs the servers under the same cores (with nghttpd serving the `answers` files as
// static files), loads each with h2load and prints the comparison.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "agent/compute/compute_service.hpp"
#include "agent/grpc/routes.hpp"
#include "agent/net/server.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "bench/grpc/bench_data.hpp"
#include "common/proto/descriptor_set.hpp"
#include "protocol.grpc.pb.h"
#include "tests/net/h2_client.hpp"

namespace asio = boost::asio;
namespace kg = korb_agent::grpc;
using namespace korb_bench;

namespace {

std::string framed(const google::protobuf::Message& m) {
    std::string out;
    (void)kg::append_frame(m, out);
    return out;
}

// Serves `router` on 127.0.0.1:port until SIGINT or SIGTERM.
void serve(korb_agent::net::Router router, unsigned short port) {
    korb_agent::runtime::Runtime runtime;
    asio::io_context main;
    asio::ip::tcp::acceptor tcp(runtime.executor(), {asio::ip::address_v4::loopback(), port});
    korb_agent::net::Acceptor acceptor(
        runtime.executor(), asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), tcp.release());
    korb_agent::net::Server server(
        std::make_shared<const korb_agent::net::Router>(std::move(router)), runtime.executor());
    auto signals = std::make_shared<asio::signal_set>(runtime.executor(), SIGINT, SIGTERM);
    auto done = asio::co_spawn(main,
                               server.serve(std::move(acceptor),
                                            [signals]() -> korb_agent::net::Awaitable<void> {
                                                co_await signals->async_wait(asio::use_awaitable);
                                            }),
                               asio::use_future);
    std::printf("agent listening on %u\n", port);
    std::fflush(stdout);
    main.run();
    done.get();
}

korb_agent::net::Router agent_routes(std::shared_ptr<kg::Compute> compute) {
    auto reflection = kg::ReflectionService::build({korb_common::proto::protocol_descriptor_set()});
    return kg::grpc_routes(kg::ComputeServer(std::move(compute)), *reflection);
}

// The agent's compute service over a store of kListSize VEs.
std::shared_ptr<kg::Compute> agent_compute() {
    const auto shape = ve_shape_from_env();
    auto store = korb_agent::compute::make_store();
    {
        auto s = store->lock();
        for (int i = 0; i < kListSize; ++i) {
            auto ve = make_ve(i, shape);
            s->ves.emplace(ve.uuid(), ve);
        }
    }
    return std::make_shared<korb_agent::compute::ComputeService>(
        korb_agent::compute::AppState{std::nullopt, store},
        korb_agent::runtime::CancellationToken{});
}

int run_agent(unsigned short port) {
    serve(agent_routes(agent_compute()), port);
    return 0;
}

// `router` served on an ephemeral loopback port by the worker runtime, in this process, until
// the object goes.
class InProcessServer {
  public:
    explicit InProcessServer(korb_agent::net::Router router)
        : server_(std::make_shared<const korb_agent::net::Router>(std::move(router)),
                  runtime_.executor()) {
        asio::ip::tcp::acceptor tcp(runtime_.executor(), {asio::ip::address_v4::loopback(), 0});
        port_ = tcp.local_endpoint().port();
        korb_agent::net::Acceptor acceptor(runtime_.executor(),
                                           asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                                           tcp.release());
        done_ = asio::co_spawn(
            main_, server_.serve(std::move(acceptor), [stop = stop_] { return stop.cancelled(); }),
            asio::use_future);
        thread_ = std::thread([this] { main_.run(); });
    }
    ~InProcessServer() {
        stop_.cancel();
        done_.wait();
        thread_.join();
    }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    korb_agent::runtime::Runtime runtime_;
    asio::io_context main_;
    korb_agent::net::Server server_;
    korb_agent::runtime::CancellationToken stop_;
    std::future<void> done_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

class Reference final : public protocol::Compute::CallbackService {
  public:
    Reference() {
        const auto shape = ve_shape_from_env();
        for (int i = 0; i < kListSize; ++i) {
            auto ve = make_ve(i, shape);
            ves_.emplace(ve.uuid(), ve);
        }
    }
    ::grpc::ServerUnaryReactor* GetVe(::grpc::CallbackServerContext* ctx,
                                      const pb::GetVeRequest* request,
                                      pb::GetVeResponse* response) override {
        auto* reactor = ctx->DefaultReactor();
        const auto it = ves_.find(request->uuid());
        if (it == ves_.end()) {
            reactor->Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "not found"));
        } else {
            *response->mutable_ve() = it->second;
            reactor->Finish(::grpc::Status::OK);
        }
        return reactor;
    }
    ::grpc::ServerUnaryReactor* ListVes(::grpc::CallbackServerContext* ctx,
                                        const pb::ListVesRequest*,
                                        pb::ListVesResponse* response) override {
        for (const auto& [uuid, ve] : ves_) {
            *response->add_ves() = ve;
        }
        auto* reactor = ctx->DefaultReactor();
        reactor->Finish(::grpc::Status::OK);
        return reactor;
    }

  private:
    std::unordered_map<std::string, pb::Ve> ves_;
};

// Serves `service` with grpc++ (at most 4 threads, as the agent's runtime has) on
// 127.0.0.1:port until SIGINT or SIGTERM.
int serve_grpcpp(::grpc::Service& service, const char* name, unsigned short port) {
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                             ::grpc::InsecureServerCredentials());
    ::grpc::ResourceQuota quota;
    quota.SetMaxThreads(4);
    builder.SetResourceQuota(quota);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "%s: cannot listen on %u\n", name, port);
        return 1;
    }
    std::printf("%s listening on %u\n", name, port);
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    server->Shutdown();
    return 0;
}

int run_reference(unsigned short port) {
    Reference service;
    return serve_grpcpp(service, "reference", port);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GetVe and ListVes answered with fixed bytes: the request is not parsed, the answer is a
// reference to one shared slice (no serialisation and no copy per call), so that what remains
// is grpc++'s own cost per call.
using CannedBase = protocol::Compute::WithRawCallbackMethod_GetVe<
    protocol::Compute::WithRawCallbackMethod_ListVes<protocol::Compute::CallbackService>>;
class Canned final : public CannedBase {
  public:
    explicit Canned(const std::string& dir)
        : get_ve_(message_of(dir + "/GetVe.frame")),
          list_ves_(message_of(dir + "/ListVes.frame")) {}
    using CannedBase::GetVe;
    using CannedBase::ListVes;
    ::grpc::ServerUnaryReactor* GetVe(::grpc::CallbackServerContext* ctx, const ::grpc::ByteBuffer*,
                                      ::grpc::ByteBuffer* response) override {
        return answer(ctx, get_ve_, response);
    }
    ::grpc::ServerUnaryReactor* ListVes(::grpc::CallbackServerContext* ctx,
                                        const ::grpc::ByteBuffer*,
                                        ::grpc::ByteBuffer* response) override {
        return answer(ctx, list_ves_, response);
    }

  private:
    // The message inside a framed answer (after the 5-byte prefix).
    static ::grpc::Slice message_of(const std::string& path) {
        const auto frame = read_file(path);
        if (frame.size() < 5) {
            throw std::runtime_error(path + " holds no gRPC frame");
        }
        return {frame.data() + 5, frame.size() - 5};
    }
    static ::grpc::ServerUnaryReactor* answer(::grpc::CallbackServerContext* ctx,
                                              const ::grpc::Slice& bytes,
                                              ::grpc::ByteBuffer* response) {
        ::grpc::Slice shared(bytes);
        *response = ::grpc::ByteBuffer(&shared, 1);
        auto* reactor = ctx->DefaultReactor();
        reactor->Finish(::grpc::Status::OK);
        return reactor;
    }
    ::grpc::Slice get_ve_;
    ::grpc::Slice list_ves_;
};

int write_requests(const std::string& dir) {
    pb::GetVeRequest get;
    get.set_uuid(make_ve(0).uuid());
    std::ofstream(dir + "/GetVe.bin", std::ios::binary) << framed(get);
    std::ofstream(dir + "/ListVes.bin", std::ios::binary) << framed(pb::ListVesRequest());
    return 0;
}

int run_canned(unsigned short port, const std::string& dir) {
    Canned service(dir);
    return serve_grpcpp(service, "canned", port);
}

// Asks the agent's serving (in this process) for GetVe and ListVes and writes each answer's
// DATA as it came: the bytes that the canned server and nghttpd send.
int write_answers(const std::string& dir) {
    InProcessServer running(agent_routes(agent_compute()));
    korb_test::H2Client client(running.port());
    pb::GetVeRequest get;
    get.set_uuid(make_ve(0).uuid());
    const std::pair<std::string, std::string> calls[] = {{"GetVe", framed(get)},
                                                         {"ListVes", framed(pb::ListVesRequest())}};
    for (const auto& [method, body] : calls) {
        const auto id =
            client.request("POST", "/protocol.Compute/" + method,
                           {{"content-type", "application/grpc"}, {"te", "trailers"}}, body);
        if (!client.run_until([&] { return client.response(id).closed; },
                              std::chrono::seconds(30))) {
            std::fprintf(stderr, "answers: %s got no answer\n", method.c_str());
            return 1;
        }
        const auto& response = client.response(id);
        std::string status = "(none)";
        for (const auto& [name, value] : response.trailers) {
            if (name == "grpc-status") {
                status = value;
            }
        }
        if (status != "0" || response.body.size() < 5) {
            std::fprintf(stderr, "answers: %s answered grpc-status %s with %zu bytes\n",
                         method.c_str(), status.c_str(), response.body.size());
            return 1;
        }
        std::ofstream(dir + "/" + method + ".frame", std::ios::binary) << response.body;
        std::printf("answers: %s %zu bytes (message %zu bytes)\n", method.c_str(),
                    response.body.size(), response.body.size() - 5);
    }
    return 0;
}

// A Compute whose StateEvents stream carries `events` small events as fast as the call takes them.
class EventSource final : public kg::Compute {
  public:
    explicit EventSource(std::size_t events) : events_(events) {}
#define KORB_BENCH_UNARY(Method, op, Req, Resp)                                                   \
    korb_agent::net::Awaitable<kg::UnaryResult<pb::Resp>> op(kg::GrpcRequest<pb::Req>) override { \
        co_return korb::unexpected(kg::unimplemented(#Method));                                   \
    }
    KORB_COMPUTE_UNARY_METHODS(KORB_BENCH_UNARY)
#undef KORB_BENCH_UNARY
    korb_agent::net::Awaitable<kg::StateEventsResult> state_events(
        kg::GrpcRequest<pb::StateEventSubscription>) override {
        auto [tx, stream] = kg::server_stream<pb::StateEvent>(100);
        (void)korb_agent::runtime::spawn("events", produce(std::move(tx), events_));
        co_return kg::GrpcResponse<kg::StateEventStream>(std::move(stream));
    }

  private:
    static korb_agent::net::Awaitable<void> produce(kg::StreamSender<pb::StateEvent> tx,
                                                    std::size_t n) {
        pb::StateEvent e;
        e.set_event_id("0b7e1c2a-5d3f-4e6a-8b9c-0d1e2f3a4b5c");
        e.set_event_type("task_state_changed");
        for (std::size_t i = 0; i < n; ++i) {
            e.set_timestamp(1'700'000'000 + i);
            if (!co_await tx.send(e)) {
                co_return;
            }
        }
    }
    std::size_t events_;
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run_events(std::size_t n) {
    InProcessServer running(agent_routes(std::make_shared<EventSource>(n)));
    // Windows as a streaming client sets them, so that the figure is the agent's cost
    // rather than flow-control round trips.
    korb_test::H2Client client(running.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30}});
    nghttp2_session_set_local_window_size(client.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto id = client.request("POST", "/protocol.Compute/StateEvents",
                                   {{"content-type", "application/grpc"}},
                                   framed(pb::StateEventSubscription()));
    client.run_until([&] { return client.response(id).closed; }, std::chrono::minutes(5));
    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const auto bytes = client.response(id).body.size();
    std::printf(
        "StateEvents: %zu events, %zu bytes in %.3f s: %.0f ns/event wall, %.0f ns/event "
        "CPU (server and client), %.2f M events/s\n",
        n, bytes, wall, wall * 1e9 / static_cast<double>(n), cpu * 1e9 / static_cast<double>(n),
        static_cast<double>(n) / wall / 1e6);
    return 0;
}

// The process's resident memory in KiB (VmRSS).
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

int run_store(int n) {
    auto store = korb_agent::compute::make_store();
    const long before = rss_kib();
    {
        auto s = store->lock();
        for (int i = 0; i < n; ++i) {
            auto ve = make_ve(i, VeShape::Full);
            s->ves.emplace(ve.uuid(), std::move(ve));
        }
    }
    const long after = rss_kib();
    std::printf("store: %d VEs (2 disks, 2 interfaces each): %ld KiB resident, %.2f KiB per VE\n",
                n, after - before, static_cast<double>(after - before) / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "agent" && argc > 2) {
        return run_agent(static_cast<unsigned short>(std::stoi(argv[2])));
    }
    if (mode == "reference" && argc > 2) {
        return run_reference(static_cast<unsigned short>(std::stoi(argv[2])));
    }
    if (mode == "canned" && argc > 3) {
        return run_canned(static_cast<unsigned short>(std::stoi(argv[2])), argv[3]);
    }
    if (mode == "requests" && argc > 2) {
        return write_requests(argv[2]);
    }
    if (mode == "answers" && argc > 2) {
        return write_answers(argv[2]);
    }
    if (mode == "store") {
        return run_store(argc > 2 ? std::stoi(argv[2]) : 10'000);
    }
    if (mode == "events") {
        return run_events(argc > 2 ? std::stoul(argv[2]) : 100'000);
    }
    std::fprintf(stderr,
                 "usage: grpc_bench agent PORT | reference PORT | canned PORT DIR | requests DIR | "
                 "answers DIR | events [N] | store [N]\n");
    return 2;
}
