// StateEvents: the whole picture first, then every published change, one forwarder task per
// subscriber between the shared broadcast and the subscriber's own bounded queue.
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/identifiers.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/until_cancelled.hpp"
#include "agent/runtime/waker.hpp"

namespace korb_agent::compute {

namespace {

constexpr const char* kTarget = "korb_agent::compute";

using Item = grpc::StreamItem<proto::StateEvent>;

// How the wait to queue one event ended.
enum class Queued { Done, ClientGone, Cancelled };

// Queues `event`, waiting for room while the client is behind. The wait also ends when `token`
// is cancelled, so that a client that neither reads nor leaves cannot hold up the stop.
runtime::asio::awaitable<Queued> queue_event(const runtime::Sender<Item>& queue,
                                             const runtime::CancellationToken& token,
                                             proto::StateEvent event) {
    auto tried = queue.try_send(Item(std::move(event)));
    if (tried) {
        co_return Queued::Done;
    }
    if (tried.error().kind == runtime::TrySendError<Item>::Kind::Closed) {
        co_return Queued::ClientGone;
    }
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    auto send = queue.send(std::move(tried.error().value));
    auto sent = co_await runtime::until_cancelled(token, std::move(send));
    if (!sent) {
        co_return Queued::Cancelled;
    }
    co_return sent->has_value() ? Queued::Done : Queued::ClientGone;
}

using Events = runtime::BroadcastReceiver<proto::StateEvent>;

// Keeps a waker registered with a token until it goes.
struct TokenRegistration {
    const runtime::CancellationToken& token;
    std::shared_ptr<runtime::Waker> waker;
    ~TokenRegistration() { token.unregister(waker.get()); }
};

// Waits for the cancellation (nullopt) or the next event, looking at the two in a random order
// on every wake-up. `waker` is registered with the token already; `events` keeps it while no
// event is ready.
runtime::asio::awaitable<std::optional<Events::Result>> next_event(
    const runtime::CancellationToken& token, Events& events,
    const std::shared_ptr<runtime::Waker>& waker) {
    thread_local std::minstd_rand coin{std::random_device{}()};
    for (;;) {
        const bool token_first = (coin() & 1) != 0;
        if (token_first && token.is_cancelled()) {
            co_return std::nullopt;
        }
        if (auto received = events.poll(waker)) {
            co_return std::move(*received);
        }
        if (!token_first && token.is_cancelled()) {
            co_return std::nullopt;
        }
        co_await waker->wait();
    }
}

runtime::asio::awaitable<void> forward_events(std::string subscriber_id,
                                              runtime::CancellationToken token, Events events,
                                              runtime::Sender<Item> queue) {
    // One waker for the forwarder's life, registered with the token once: the token's list of
    // waiters is shared by every subscriber, and registering anew for each event would have
    // each of them search it.
    const TokenRegistration registration{token, runtime::Waker::create()};
    (void)token.poll(registration.waker);
    for (;;) {
        auto next = co_await next_event(token, events, registration.waker);
        if (!next) {
            KORB_INFO(kTarget, "ComputeService: Shutdown signal received, stopping streams.");
            co_return;
        }
        auto& received = *next;
        if (!received) {
            KORB_WARN(kTarget,
                      "ComputeService: Broadcaster channel error: {}. Disconnecting subscriber "
                      "{}.",
                      received.error().message(), log::escaped(subscriber_id));
            co_return;
        }
        switch (co_await queue_event(queue, token, std::move(*received))) {
            case Queued::Done:
                break;
            case Queued::ClientGone:
                KORB_INFO(kTarget, "ComputeService: Subscriber {} disconnected",
                          log::escaped(subscriber_id));
                co_return;
            case Queued::Cancelled:
                KORB_INFO(kTarget, "ComputeService: Shutdown signal received, stopping streams.");
                co_return;
        }
    }
}

}  // namespace

net::Awaitable<grpc::StateEventsResult> ComputeService::state_events(
    grpc::GrpcRequest<proto::StateEventSubscription> request) {
    std::string subscriber_id = std::move(*request.message.mutable_subscriber_id());
    KORB_INFO(kTarget, "New state events subscription from: {}", log::escaped(subscriber_id));

    // Subscribed before the snapshot: a change applied after it is published after this point.
    auto events = events_tx_.subscribe();
    runtime::CancellationToken token = cancel_token_;
    auto [queue, stream] = runtime::channel<Item>(kSubscriberQueueCapacity);

    proto::StateEvent first;
    {
        auto store = app_state_.store->lock();
        if (!store->is_connected()) {
            KORB_WARN(kTarget,
                      "ComputeService: Subscriber {} disconnected because server is not "
                      "connected",
                      log::escaped(subscriber_id));
            co_return korb::unexpected(
                grpc::Status(grpc::Code::Aborted, "Server state is not ready yet"));
        }
        *first.mutable_state() = store->to_proto();
        first.set_event_id(new_uuid_v4());
        first.set_event_type("full_state_update");
        first.set_timestamp(unix_seconds_now());
    }
    // The queue is empty: this never waits.
    (void)queue.try_send(Item(std::move(first)));

    // Detached: the forwarder ends on its own (shutdown, lag or a departed client).
    runtime::spawn("state_events", forward_events(std::move(subscriber_id), std::move(token),
                                                  std::move(events), std::move(queue)));
    co_return grpc::GrpcResponse<grpc::StateEventStream>(grpc::StateEventStream(std::move(stream)));
}

}  // namespace korb_agent::compute
