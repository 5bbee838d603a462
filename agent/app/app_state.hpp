// AppState: what the HTTP handlers share.
#pragma once

#include "agent/compute/store.hpp"

namespace korb_agent::app {

// Copied for each request to "/server" and "/v1/vnc/{ve_id}"; copies share the one store.
// The SDK-side `Service` handle joins it (as `service`, before `store`) once the service layer
// exists; none of the HTTP handlers uses it.
struct AppState {
    compute::SharedStore store;
};

}  // namespace korb_agent::app
