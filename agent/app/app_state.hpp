// AppState: what the HTTP handlers share (the compute service keeps a copy of its own).
#pragma once

#include "agent/compute/app_state.hpp"

namespace korb_agent::app {

using AppState = compute::AppState;

}  // namespace korb_agent::app
