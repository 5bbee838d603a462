/*
 * Turns a gRPC status into header fields, either appended to existing ones or as a complete answer
 * without a body.
 */
#include "agent/grpc/status.hpp"

#include <array>

namespace korb_agent::grpc {

std::string_view code_name(Code code) noexcept {
    // Indexed by the numeric code, so the order must match the enum: NotFound is 5 and names[5] is
    // "NOT_FOUND". A value of 17 or more gives "?".
    static constexpr std::array<std::string_view, 17> names = {
        "OK",
        "CANCELLED",
        "UNKNOWN",
        "INVALID_ARGUMENT",
        "DEADLINE_EXCEEDED",
        "NOT_FOUND",
        "ALREADY_EXISTS",
        "PERMISSION_DENIED",
        "RESOURCE_EXHAUSTED",
        "FAILED_PRECONDITION",
        "ABORTED",
        "OUT_OF_RANGE",
        "UNIMPLEMENTED",
        "INTERNAL",
        "UNAVAILABLE",
        "DATA_LOSS",
        "UNAUTHENTICATED",
    };
    const auto i = static_cast<std::size_t>(code);
    return i < names.size() ? names[i] : std::string_view("?");
}

bool is_reserved_header(std::string_view name) noexcept {
    return name == "content-type" || name == "te" || name == "grpc-status" ||
           name == "grpc-message" || name == "grpc-message-type";
}

void append_status_fields(const Status& status, net::Headers& fields) {
    fields.add("grpc-status", std::to_string(static_cast<unsigned>(status.code)));
    if (!status.message.empty()) {
        fields.add("grpc-message", percent_encode_message(status.message));
    }
}

net::ResponseHead error_head(const Status& status) {
    net::ResponseHead head;
    // The HTTP status is 200 even for a failed call, because gRPC clients read the outcome from
    // "grpc-status".
    head.status = 200;
    head.headers.add("content-type", "application/grpc");
    for (const auto& field : status.metadata) {
        // Without this filter, metadata could add a second "content-type" or "grpc-status" beside
        // the call's own.
        if (!is_reserved_header(field.name)) {
            head.headers.add(field.name, field.value);
        }
    }
    append_status_fields(status, head.headers);
    return head;
}

}  // namespace korb_agent::grpc
