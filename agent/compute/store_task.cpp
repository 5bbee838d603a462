// The store task: the one consumer of the StateUpdate queue and the one publisher of events.
#include <utility>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/log_target.hpp"
#include "agent/compute/store_updates.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/select.hpp"

namespace korb_agent::compute {

namespace {

// Takes its arguments by value: the coroutine's frame then owns the token, the queue's receiving
// end, the store handle and the sender for as long as it waits.
runtime::asio::awaitable<void> subscribe(runtime::CancellationToken token,
                                         hvx::notifications::StateUpdateReceiver updates,
                                         SharedStore store,
                                         runtime::BroadcastSender<PublishedEvent> events) {
    KORB_INFO(kLogTarget, "ComputeService: Started listening to HVX StateUpdate events");
    for (;;) {
        auto next = co_await runtime::select(token, updates);
        // Index 0 is the cancelled token, index 1 whatever the queue yielded.
        if (next.index() == 0) {
            KORB_INFO(kLogTarget,
                      "ComputeService: Shutdown signal received, stopping HVX event subscription");
            break;
        }
        auto& update = std::get<1>(next);
        // An empty value means the queue has ended, so there is nothing left to wait for.
        if (!update) {
            KORB_WARN(kLogTarget, "ComputeService: HVX event subscription terminated");
            break;
        }
        KORB_DEBUG(kLogTarget, "ComputeService: Received HVX StateUpdate: {}",
                   hvx::notifications::debug(*update));
        // The store changes before its events go out. A subscriber that subscribes first and then
        // reads the picture therefore finds each change in the picture, in an event, or in both.
        auto published = apply_state_update(*store, std::move(*update));
        // Drops what is left of the update before the events are sent.
        update.reset();
        for (auto& event : published) {
            KORB_DEBUG(kLogTarget, "ComputeService: Broadcasting gRPC StateEvent: {}",
                       log::escaped(event.event_type()));
            // A failed send does not end the loop: the change is already in the store, and the
            // next event is tried as usual.
            if (auto sent = events.send(std::move(event)); !sent) {
                KORB_DEBUG(kLogTarget,
                           "ComputeService: No listeners for gRPC event, ignoring error: {}",
                           sent.error().message());
            }
        }
    }
    KORB_INFO(kLogTarget, "ComputeService: HVX event subscription ended gracefully");
}

}  // namespace

runtime::JoinHandle<void> ComputeService::start(hvx::notifications::StateUpdateReceiver updates) {
    return runtime::spawn(
        "store", subscribe(cancel_token_, std::move(updates), app_state_.store, events_tx_));
}

}  // namespace korb_agent::compute
