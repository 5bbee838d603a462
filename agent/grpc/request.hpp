// What a gRPC method's operation receives and answers: the decoded request with its metadata,
// and a unary response with its metadata or a status.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <korb/expected.hpp>

#include "agent/grpc/status.hpp"
#include "agent/net/http_model.hpp"

namespace korb_agent::grpc {

// A decoded request as a method's operation receives it.
template <class T>
struct GrpcRequest {
    T message;
    // Every request header as received (lower-case names, no pseudo-headers), with the
    // request trailers merged in: a trailer name replaces all values of that name.
    net::Headers metadata;
    net::Extensions extensions;
};

// The encoding of one message of type T, made by an operation itself (from encodings it keeps)
// rather than by the call: byte for byte what serialising that message gives.
template <class T>
struct Encoded {
    std::string bytes;
};

// A successful unary answer: the message and response metadata (header fields of the answer;
// the names the call owns, like "content-type", are dropped).
template <class T>
struct GrpcResponse {
    GrpcResponse(T m) : message(std::move(m)) {}  // NOLINT: a bare message is a response
    GrpcResponse(T m, net::Headers md) : message(std::move(m)), metadata(std::move(md)) {}
    // NOLINTNEXTLINE: an encoded message is a response
    GrpcResponse(Encoded<T> e) : encoded(std::move(e)) {}
    // The answer is `encoded` when it is set (`message` then stays empty), else `message`.
    T message;
    std::optional<Encoded<T>> encoded;
    net::Headers metadata;
};

template <class T>
using UnaryResult = korb::Expected<GrpcResponse<T>, Status>;

}  // namespace korb_agent::grpc
