// The 27 call pipelines of protocol.Compute. The coroutines of every method are instantiated in
// this one translation unit.
#include "agent/grpc/compute_server.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace korb_agent::grpc {

namespace {

// The gathered events are handed to the transport once they reach this size, or when no
// further event is ready.
constexpr std::size_t kStreamChunk = 32 * 1024;
// The most that is reserved ahead for the events of one write.
constexpr std::size_t kStreamReserveLimit = 64 * 1024 * 1024;

// The answer of a unary method: its one message, as it is or from the encoding the operation
// made.
template <class Resp>
net::Awaitable<void> send_response(net::ResponseWriter& writer, GrpcResponse<Resp>& response) {
    if (response.encoded) {
        return send_unary(writer, std::move(response.encoded->frame), response.metadata);
    }
    return send_unary(writer, response.message, response.metadata);
}

// The length of the frame of `message`.
std::size_t frame_size(const StreamMessage<pb::StateEvent>& message) {
    if (const auto* encoding = message.encoding()) {
        return 5 + encoding->bytes().size();
    }
    return 5 + message.message()->ByteSizeLong();
}

// Appends the frame of `message`, as it is or from its shared encoding.
std::optional<Status> append_message(const StreamMessage<pb::StateEvent>& message,
                                     std::string& out) {
    if (const auto* encoding = message.encoding()) {
        return append_frame(encoding->bytes(), out);
    }
    return append_frame(*message.message(), out);
}

// The answer of StateEvents: the head, then the stream's events as they come (those that are
// ready together go to the transport as one write, in one buffer sized for them), then the
// trailers of the status that ends the stream.
net::Awaitable<void> send_response(net::ResponseWriter& writer,
                                   GrpcResponse<StateEventStream>& response) {
    if (!co_await send_stream_head(writer, response.metadata)) {
        co_return;
    }
    StateEventStream& stream = response.message;
    std::vector<StreamMessage<pb::StateEvent>> ready;  // kept across rounds for its storage
    for (;;) {
        std::optional<Status> end;
        std::size_t size = 0;
        auto take = [&](std::optional<StreamItem<pb::StateEvent>> item) {
            if (!item) {
                end = Status{};
            } else if (!*item) {
                end = std::move(item->error());
            } else {
                size += frame_size(**item);
                ready.push_back(std::move(**item));
            }
        };
        take(co_await stream.recv());
        while (!end && size < kStreamChunk) {
            auto next = stream.try_recv();
            if (!next) {
                if (next.error() == runtime::TryRecvError::Closed) {
                    end = Status{};
                }
                break;
            }
            take(std::move(*next));
        }
        std::string out;
        // A message too long to frame is not reserved for: it is answered by a status.
        out.reserve(std::min(size, kStreamReserveLimit));
        for (const auto& message : ready) {
            if (auto too_long = append_message(message, out)) {
                // Nothing from this message on is sent: the call ends with the status.
                end = std::move(*too_long);
                break;
            }
        }
        ready.clear();
        if (!out.empty()) {
            if (!co_await writer.write(std::move(out))) {
                co_return;
            }
        }
        if (end) {
            co_await finish_stream(writer, *end);
            co_return;
        }
    }
}

// One call of the method `Adapter` adapts: decodes the request, runs the operation and sends
// its answer. Failures before the operation runs are answered while reading the request.
template <class Adapter>
net::Awaitable<void> serve(std::shared_ptr<Compute> implementation, const CallSettings& settings,
                           net::Request& request, net::ResponseWriter& writer) {
    Adapter adapter(std::move(implementation));
    typename Adapter::Request message;
    auto metadata = co_await read_unary_request(request, writer, message, settings);
    if (!metadata) {
        co_return;
    }
    try {
        // A named request: g++ 12 destroys temporaries of a co_await expression twice.
        GrpcRequest<typename Adapter::Request> decoded{std::move(message), std::move(*metadata),
                                                       std::move(request.extensions)};
        // A client that cancelled while its request was read still has its message handed to
        // the operation; the transport's cancellation then ends the call at its next wait
        // instead of at this call.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto result = co_await std::move(adapter)(std::move(decoded));
        co_await boost::asio::this_coro::throw_if_cancelled(true);
        if (!result) {
            co_await send_error(writer, result.error());
        } else {
            co_await send_response(writer, *result);
        }
    } catch (const std::exception& e) {
        // The client went away while the operation waited: the call is simply dropped.
        if (!is_client_gone(writer, e)) {
            throw;
        }
    }
}

// One method of the service: its name (the last part of its path) and its call.
struct MethodEntry {
    std::string_view name;
    net::Awaitable<void> (*serve)(std::shared_ptr<Compute>, const CallSettings&, net::Request&,
                                  net::ResponseWriter&);
};

// The methods in schema order: a method's index is its place here.
constexpr std::array<MethodEntry, ComputeServer::kMethodCount> kMethods = {{
#define KORB_COMPUTE_METHOD(Method, op, Req, Resp) {#Method, &serve<Method##Svc>},
    KORB_COMPUTE_UNARY_METHODS(KORB_COMPUTE_METHOD)
#undef KORB_COMPUTE_METHOD
        {"StateEvents", &serve<StateEventsSvc>},
}};

}  // namespace

ComputeServer::ComputeServer(std::shared_ptr<Compute> implementation, CallSettings settings)
    : impl_(std::move(implementation)), settings_(settings) {}

std::optional<std::size_t> ComputeServer::method_index(std::string_view path) noexcept {
    if (!path.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const auto name = path.substr(kPrefix.size());
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (kMethods[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

// Not a coroutine itself: it hands over the call's own coroutine, one frame less per call.
net::Awaitable<void> ComputeServer::call(net::Request& request, net::ResponseWriter& writer) const {
    const auto index = method_index(request.path);
    if (!index) {
        return answer_early(request, writer, unmatched_method_head());
    }
    return kMethods[*index].serve(impl_, settings_, request, writer);
}

net::Handler ComputeServer::handler() const {
    return [server = *this](net::Request& request, net::ResponseWriter& writer) {
        return server.call(request, writer);
    };
}

net::ResponseHead unmatched_method_head() {
    net::ResponseHead head;
    head.headers.add("grpc-status", "12");
    head.headers.add("content-type", "application/grpc");
    return head;
}

net::ResponseHead unimplemented_head() {
    net::ResponseHead head;
    head.headers.add("content-type", "application/grpc");
    head.headers.add("grpc-status", "12");
    return head;
}

net::Awaitable<void> answer_unimplemented(net::Request& request, net::ResponseWriter& writer) {
    co_await answer_early(request, writer, unimplemented_head());
}

}  // namespace korb_agent::grpc
