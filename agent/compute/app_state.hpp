// AppState: what the HTTP handlers and the compute service share of the agent.
#pragma once

#include <optional>

#include "agent/compute/store.hpp"
#include "agent/hvx/service/service.hpp"

namespace korb_agent::compute {

// Copied for each HTTP request and once into the compute service: a copy adds one SDK
// reference to the local server object and a sender to each queue, and shares the one store.
struct AppState {
    // The SDK side. Absent only where no SDK is loaded (tests of the HTTP surface and of the
    // store, which never reach the SDK); the agent always has one.
    std::optional<hvx::service::Service> service;
    SharedStore store;
};

}  // namespace korb_agent::compute
