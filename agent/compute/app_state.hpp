// AppState: what the HTTP handlers and the compute service share of the agent.
#pragma once

#include "agent/compute/store.hpp"

namespace korb_agent::compute {

// Copied for each HTTP request and once into the compute service; copies share the one store.
struct AppState {
    SharedStore store;
};

}  // namespace korb_agent::compute
