// The log targets of the HTTP server. They lie outside the agent's own `korb_agent` tree, so
// that a filter for the agent (KORB_LOG=korb_agent) does not show every connection's lines.
#pragma once

namespace korb_agent::net {

// The accept loop.
inline constexpr const char* kServerLogTarget = "http_server";
// The two transports.
inline constexpr const char* kHttp1LogTarget = "http_server::http1";
inline constexpr const char* kHttp2LogTarget = "http_server::http2";

}  // namespace korb_agent::net
