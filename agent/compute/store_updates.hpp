// apply_state_update: how the SDK side's state updates change the store, and the events that
// come out of them. The store task is its one caller in the agent.
#pragma once

#include <vector>

#include "agent/compute/store.hpp"
#include "agent/hvx/notifications/state_update.hpp"
#include "common/proto/messages.hpp"

namespace korb_agent::compute {

// Applies one update to the store (SDK reads and conversions first, then one pass under the
// lock) and returns the events to publish, in order. Never fails: failures are logged and give
// no events. The update's SDK objects are released when it returns.
std::vector<proto::StateEvent> apply_state_update(StoreMutex& store,
                                                  hvx::notifications::StateUpdate update);

}  // namespace korb_agent::compute
