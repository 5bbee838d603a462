#include "agent/hvx/notifications/event_sender.hpp"

namespace korb_agent::hvx::notifications {

std::pair<EventSender, runtime::Receiver<sdk::Event>> EventSender::new_channel() {
    auto [tx, rx] = runtime::unbounded_channel<sdk::Event>();
    return {EventSender(std::move(tx)), std::move(rx)};
}

void EventSender::process_event(sdk::Event event) const {
    // A refused send hands the event back inside the error, which releases it right here.
    (void)tx_.send(std::move(event));
}

}  // namespace korb_agent::hvx::notifications
