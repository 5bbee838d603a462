// StateEvents: the whole picture first, then every published change, one forwarder task per
// subscriber between the shared broadcast and the subscriber's own bounded queue.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/identifiers.hpp"
#include "agent/compute/log_target.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/until_cancelled.hpp"
#include "agent/runtime/waker.hpp"

namespace korb_agent::compute {

namespace {

using Item = grpc::StreamItem<proto::StateEvent>;

// How the wait to queue one event ended.
enum class Queued { Done, ClientGone, Cancelled };

// Queues `item`, waiting for room while the client is behind. The wait also ends when `token`
// is cancelled, so that a client that neither reads nor leaves cannot hold up the stop.
runtime::asio::awaitable<Queued> queue_event(const runtime::Sender<Item>& queue,
                                             const runtime::CancellationToken& token, Item item) {
    auto tried = queue.try_send(std::move(item));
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

using Events = runtime::BroadcastReceiver<PublishedEvent>;
using Received = korb::Expected<std::size_t, runtime::BroadcastRecvError>;

// Keeps the forwarder's one waker registered with the token and with the subscriber's queue
// until it goes.
struct Registration {
    const runtime::CancellationToken& token;
    const runtime::Sender<Item>& queue;
    std::shared_ptr<runtime::Waker> waker;
    ~Registration() {
        token.unregister(waker.get());
        queue.unregister_closed(waker.get());
    }
};

// What ended a wait of the forwarder.
enum class Woken { Events, Cancelled, ClientGone };

// Waits for the cancellation, for the subscriber's going (its call has dropped the queue's
// receiving end) or for events, looking at the token and the events in a random order on every
// wake-up; takes up to `max` events that are ready at once into `out` (`received` tells what the
// broadcast said). `waker` is registered with the token and the queue already; `events` keeps it
// while no event is ready.
runtime::asio::awaitable<Woken> next_events(const runtime::CancellationToken& token,
                                            const runtime::Sender<Item>& queue, Events& events,
                                            const std::shared_ptr<runtime::Waker>& waker,
                                            std::size_t max, std::vector<PublishedEvent>& out,
                                            Received& received) {
    thread_local std::minstd_rand coin{std::random_device{}()};
    for (;;) {
        if (queue.is_closed()) {
            co_return Woken::ClientGone;
        }
        const bool token_first = (coin() & 1) != 0;
        if (token_first && token.is_cancelled()) {
            co_return Woken::Cancelled;
        }
        if (auto polled = events.poll_many(waker, max, out)) {
            received = std::move(*polled);
            co_return Woken::Events;
        }
        if (!token_first && token.is_cancelled()) {
            co_return Woken::Cancelled;
        }
        co_await waker->wait();
    }
}

runtime::asio::awaitable<void> forward_events(std::string subscriber_id,
                                              runtime::CancellationToken token, Events events,
                                              runtime::Sender<Item> queue) {
    // One waker for the forwarder's life, registered with the token and the queue once: the
    // token's list of waiters is shared by every subscriber, and registering anew for each event
    // would have each of them search it. A subscriber that goes while no event comes (a quiet
    // host) ends its forwarder at once.
    const Registration registration{token, queue, runtime::Waker::create()};
    (void)token.poll(registration.waker);
    (void)queue.poll_closed(registration.waker);
    // Kept across rounds so that their storage is reused.
    std::vector<PublishedEvent> received;
    std::deque<Item> pending;
    for (;;) {
        // Events leave the broadcast only as far as the queue has room for them (one when it is
        // full, held until there is room): the others stay in the ring, and a subscriber that
        // falls further behind than the two hold lags. Everything that is ready and fits moves
        // at once, under one lock of each side.
        const std::size_t room = queue.room();
        received.clear();
        Received next = 0;
        const Woken woken = co_await next_events(token, queue, events, registration.waker,
                                                 std::max<std::size_t>(room, 1), received, next);
        if (woken == Woken::Cancelled) {
            KORB_INFO(kLogTarget, "ComputeService: Shutdown signal received, stopping streams.");
            co_return;
        }
        bool gone = woken == Woken::ClientGone;
        if (!gone && !next) {
            KORB_WARN(kLogTarget,
                      "ComputeService: Broadcaster channel error: {}. Disconnecting subscriber "
                      "{}.",
                      next.error().message(), log::escaped(subscriber_id));
            co_return;
        }
        for (auto& event : received) {
            pending.emplace_back(grpc::StreamMessage<proto::StateEvent>(std::move(event)));
        }
        gone = gone || !queue.try_send_many(pending);
        // Left over only when the queue was full: each waits for room in turn.
        while (!gone && !pending.empty()) {
            Item item = std::move(pending.front());
            pending.pop_front();
            switch (co_await queue_event(queue, token, std::move(item))) {
                case Queued::Done:
                    break;
                case Queued::ClientGone:
                    gone = true;
                    break;
                case Queued::Cancelled:
                    KORB_INFO(kLogTarget,
                              "ComputeService: Shutdown signal received, stopping streams.");
                    co_return;
            }
        }
        if (gone) {
            KORB_INFO(kLogTarget, "ComputeService: Subscriber {} disconnected",
                      log::escaped(subscriber_id));
            co_return;
        }
    }
}

}  // namespace

std::size_t ComputeService::picture_bytes() const {
    // A picture is held twice while it is encoded (the message, some twice its encoding, and
    // the encoding itself). Before the first is made: some 1 KiB a VE.
    constexpr std::size_t kMessageAndEncoding = 3;
    constexpr std::size_t kFirstGuessPerVe = 1024;
    const std::size_t last = last_picture_.load(std::memory_order_relaxed);
    if (last > 0)
        return kMessageAndEncoding * last;
    return kFirstGuessPerVe * (app_state_.store->read()->ves.size() + 1);
}

net::Awaitable<grpc::StateEventsResult> ComputeService::state_events(
    grpc::GrpcRequest<proto::StateEventSubscription> request) {
    std::string subscriber_id = std::move(*request.message.mutable_subscriber_id());
    KORB_INFO(kLogTarget, "New state events subscription from: {}", log::escaped(subscriber_id));

    // The picture counts among what the connection holds for its client from before it is made:
    // subscriptions opened by the thousand would otherwise make theirs all at once, and count
    // them only once made. It waits while there is no room for it.
    if (const auto* room = request.extensions.get<net::AnswerRoom>()) {
        const std::size_t bytes = picture_bytes();
        const bool counted = co_await room->reserve(bytes);
        if (!counted) {
            co_return korb::unexpected(grpc::Status(grpc::Code::Cancelled, "Client went away"));
        }
    }

    // Subscribed before the snapshot: a change applied after it is published after this point.
    auto events = events_tx_.subscribe();
    runtime::CancellationToken token = cancel_token_;
    auto [queue, stream] = runtime::channel<Item>(kSubscriberQueueCapacity);

    proto::StateEvent first;
    {
        auto store = app_state_.store->read();
        if (!store->is_connected()) {
            KORB_WARN(kLogTarget,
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
    last_picture_.store(first.ByteSizeLong(), std::memory_order_relaxed);
    // The queue is empty: this never waits.
    (void)queue.try_send(Item(grpc::StreamMessage<proto::StateEvent>(std::move(first))));

    // Detached: the forwarder ends on its own (shutdown, lag or a departed client). It runs on
    // the strand of this call, where the stream's writer runs: what it queues is taken up in
    // the same turn, and the forwarders of every subscriber on a connection wake together.
    const auto here = co_await runtime::asio::this_coro::executor;
    runtime::spawn_beside(here, "state_events",
                          forward_events(std::move(subscriber_id), std::move(token),
                                         std::move(events), std::move(queue)));
    co_return grpc::GrpcResponse<grpc::StateEventStream>(grpc::StateEventStream(std::move(stream)));
}

}  // namespace korb_agent::compute
