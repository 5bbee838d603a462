// libprotobuf's own diagnostics (for example a string field with invalid UTF-8 in a request it
// parses) go into the agent's log under the target "protobuf" instead of standard error, which
// carries fatal reports only.
#pragma once

namespace korb_agent::grpc {

inline constexpr const char* kProtobufLogTarget = "protobuf";

// Installs the handler; further calls do nothing.
void route_protobuf_log();

}  // namespace korb_agent::grpc
