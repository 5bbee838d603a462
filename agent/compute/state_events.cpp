// StateEvents: the whole picture first, then every published change, one forwarder task per
// subscriber between the shared broadcast and the subscriber's own bounded queue.
#include <optional>
#include <string>
#include <utility>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/identifiers.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/select.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/until_cancelled.hpp"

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

runtime::asio::awaitable<void> forward_events(std::string subscriber_id,
                                              runtime::CancellationToken token,
                                              runtime::BroadcastReceiver<proto::StateEvent> events,
                                              runtime::Sender<Item> queue) {
    for (;;) {
        auto next = co_await runtime::select(token, events);
        if (next.index() == 0) {
            KORB_INFO(kTarget, "ComputeService: Shutdown signal received, stopping streams.");
            co_return;
        }
        auto& received = std::get<1>(next);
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
