// gRPC statuses and how they travel in HTTP header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <korb/echoed_text.hpp>

#include "agent/net/grpc_message.hpp"
#include "agent/net/http_model.hpp"

namespace korb_agent::grpc {

// The standard gRPC status codes.
enum class Code : std::uint8_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// The upper-case name of a code ("NOT_FOUND"), for logs and test output.
std::string_view code_name(Code code) noexcept;

// A call's outcome other than a response: code, message and extra header fields that travel
// with it. Details are never produced, so "grpc-status-details-bin" is never sent.
struct Status {
    Code code = Code::Ok;
    std::string message;
    net::Headers metadata;

    Status() = default;
    Status(Code c, std::string m) : code(c), message(std::move(m)) {}
    Status(Code c, std::string m, net::Headers md)
        : code(c), message(std::move(m)), metadata(std::move(md)) {}

    bool ok() const noexcept { return code == Code::Ok; }
    friend bool operator==(const Status&, const Status&) = default;
};

// Shorthands for the statuses the handlers produce.
inline Status invalid_argument(std::string m) {
    return {Code::InvalidArgument, std::move(m)};
}
inline Status not_found(std::string m) {
    return {Code::NotFound, std::move(m)};
}
inline Status unimplemented(std::string m) {
    return {Code::Unimplemented, std::move(m)};
}
inline Status internal(std::string m) {
    return {Code::Internal, std::move(m)};
}

// Client text that a status message repeats (a uuid, a name, a header value), as the message
// embeds it: whole up to 1 KiB, else cut at a character boundary and marked with "..."
// (base/include/korb/echoed_text.hpp: the same cut as client text in log lines). Every status
// message that embeds client text takes it through this (reflection's error answers are not
// status messages: they travel in the body).
using korb::echoed_text;

// The form of "grpc-message" and its reverse (agent/net/grpc_message.hpp: the transport writes
// it too, for the calls it refuses itself).
using net::percent_decode_message;
using net::percent_encode_message;

// Response header fields that a handler's metadata may not set: the call owns them.
bool is_reserved_header(std::string_view name) noexcept;

// Appends "grpc-status" and, for a non-empty message, "grpc-message" to `fields`.
void append_status_fields(const Status& status, net::Headers& fields);

// The trailers-only answer for `status`: "content-type", the status's own metadata (less the
// reserved names), "grpc-status" and "grpc-message".
net::ResponseHead error_head(const Status& status);

}  // namespace korb_agent::grpc
