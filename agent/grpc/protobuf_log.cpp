/*
 * Hands libprotobuf's log messages to the agent's log, mapping each level to the nearest log
 * macro. The handler is process-wide, hence the single installation.
 */
#include "agent/grpc/protobuf_log.hpp"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "agent/log/log.hpp"

namespace korb_agent::grpc {

namespace {

constexpr const char* kTarget = kProtobufLogTarget;

void to_log(google::protobuf::LogLevel level, const char* file, int line,
            const std::string& message) {
    // Building a std::string from a null pointer is undefined, so a missing file name becomes "?",
    // as in "?:12".
    const auto at = std::string(file != nullptr ? file : "?") + ":" + std::to_string(line);
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            KORB_INFO(kTarget, "{} ({})", log::escaped(message), at);
            break;
        case google::protobuf::LOGLEVEL_WARNING:
            KORB_WARN(kTarget, "{} ({})", log::escaped(message), at);
            break;
        // Takes LOGLEVEL_ERROR and LOGLEVEL_FATAL alike.
        default:
            KORB_ERROR(kTarget, "{} ({})", log::escaped(message), at);
            break;
    }
}

}  // namespace

void route_protobuf_log() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&to_log); });
}

}  // namespace korb_agent::grpc
