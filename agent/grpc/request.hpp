// What a gRPC method's operation receives and answers: the decoded request with its metadata,
// and a unary response with its metadata or a status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A response frame's length has 32 bits: a message of this size or more cannot be framed.
inline constexpr std::uint64_t kMaxFramedMessage = std::uint64_t{1} << 32;

// The status answering a message of `size` bytes that is too long to frame; std::nullopt when
// it fits.
std::optional<Status> check_frame_size(std::size_t size);

// Writes a frame's first five bytes at `p`: flag 0 and the message length, big-endian.
inline void write_frame_prefix(std::size_t size, char* p) noexcept {
    p[0] = 0;
    p[1] = static_cast<char>(size >> 24);
    p[2] = static_cast<char>(size >> 16);
    p[3] = static_cast<char>(size >> 8);
    p[4] = static_cast<char>(size);
}

// The response frame of a message of `size` bytes, which `fill(out)` appends to `out`: the
// prefix and the message in one block, allocated once. A message too long to frame gives its
// status instead, and `fill` is not called.
template <class Fill>
korb::Expected<std::string, Status> make_frame(std::size_t size, Fill&& fill) {
    if (auto too_long = check_frame_size(size)) {
        return korb::unexpected(std::move(*too_long));
    }
    std::string frame;
    frame.reserve(5 + size);
    frame.resize(5);
    write_frame_prefix(size, frame.data());
    std::forward<Fill>(fill)(frame);
    return frame;
}

// One response frame (the prefix, then the message's encoding) as an operation hands it over:
// made for this answer alone (`owned`), or immutable bytes shared with other calls (`shared`,
// sent as they are while the send holds them). A message too long to frame has no bytes but
// the status that answers it (`too_long`).
struct ResponseFrame {
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::optional<Status> too_long;

    static ResponseFrame of(korb::Expected<std::string, Status> frame) {
        ResponseFrame out;
        if (frame) {
            out.owned = std::move(*frame);
        } else {
            out.too_long = std::move(frame.error());
        }
        return out;
    }
    static ResponseFrame of(korb::Expected<std::shared_ptr<const std::string>, Status> frame) {
        ResponseFrame out;
        if (frame) {
            out.shared = std::move(*frame);
        } else {
            out.too_long = std::move(frame.error());
        }
        return out;
    }
};

// The framed encoding of one message of type T, made by an operation itself (from encodings
// it keeps) rather than by the call: byte for byte what framing the serialised message gives.
template <class T>
struct Encoded {
    ResponseFrame frame;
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
