// `EventSender`: the notification task's event processor. It only moves each SDK event into an
// unbounded queue, so the SDK's thread never waits; the notification task reads the queue.
#pragma once

#include <utility>

#include "agent/hvx/sdk/event.hpp"
#include "agent/runtime/channel.hpp"

namespace korb_agent::hvx::notifications {

class EventSender final : public sdk::EventProcessor {
  public:
    // The processor together with the receiving side of its queue. The queue closes when the
    // last sending side is gone; events still queued are released with the receiver.
    static std::pair<EventSender, runtime::Receiver<sdk::Event>> new_channel();

    // Queues `event` without waiting. When the receiver is gone the event is released at once
    // (its SDK reference freed), without a log line.
    void process_event(sdk::Event event) const override;

  private:
    explicit EventSender(runtime::UnboundedSender<sdk::Event> tx) noexcept : tx_(std::move(tx)) {}

    runtime::UnboundedSender<sdk::Event> tx_;
};

}  // namespace korb_agent::hvx::notifications
