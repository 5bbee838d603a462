// The agent's HTTP surface: the router of the three HTTP routes and their handlers.
//
//   GET /health            health_check      {"status":"healthy","timestamp":"..."}
//   GET /server            get_server_info   the host picture of the store as JSON
//   GET /v1/vnc/{ve_id}    get_vnc_websocket where a running VE's VNC websocket listens
//
// The three routes answer GET and HEAD, OPTIONS through the permissive CORS layer, anything
// else with 405. The gRPC routes are merged into this router by the start-up sequence; the
// CORS layer does not cover them.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/compute/app_state.hpp"
#include "agent/net/http_model.hpp"
#include "agent/net/router.hpp"

namespace korb_agent::app {

net::Router create_router(compute::AppState state);

// The permissive CORS layer: any origin, method and header; every response header exposed.
net::Handler cors_layer(net::Handler inner);

net::Awaitable<void> health_check(net::ResponseWriter& writer);
net::Awaitable<void> get_server_info(compute::AppState state, net::ResponseWriter& writer);
net::Awaitable<void> get_vnc_websocket(compute::AppState state, std::string ve_id,
                                       net::ResponseWriter& writer);

// The picture of GET /server, copied out of the store under its lock (with the two log events
// that go with it); `server_info_text` writes it after the lock has been released.
nlohmann::json server_info(const compute::ComputeStore& store);
std::string server_info_text(const nlohmann::json& info);
// Both in one (for tests).
std::string server_info_json(const compute::ComputeStore& store);

// RFC 3339 UTC time with "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest that are exact).
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace korb_agent::app
