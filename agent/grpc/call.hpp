// The call handling shared by every gRPC method: the request's encoding check, reading the
// request body as length-prefixed messages, and the three answer forms (a unary response, a
// stream of messages, the trailers-only error answer).
//
// Every function answers on the call's ResponseWriter itself and never throws for anything a
// client can do; when the client is gone there is nobody to answer and they simply return.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <korb/expected.hpp>

#include "agent/grpc/frame_reader.hpp"
#include "agent/grpc/request.hpp"
#include "agent/grpc/status.hpp"
#include "agent/net/http_model.hpp"

namespace korb_agent::grpc {

// What one call may receive. The agent offers no compression codec, so requests must be
// "identity" and responses are never compressed; only the request size limit is a setting.
struct CallSettings {
    std::size_t max_request_message = kDefaultMaxRequestMessage;
};

// Refuses a request whose "grpc-encoding" is present and not exactly "identity": UNIMPLEMENTED
// with "grpc-accept-encoding: identity".
std::optional<Status> check_request_encoding(const net::Headers& headers);

// Reads a request body message by message.
class MessageReader {
  public:
    MessageReader(net::RequestBody& body, std::size_t max_message)
        : body_(body), frames_(max_message) {}

    struct Failure {
        Status status;
        // The body itself failed: reset with a code other than CANCEL, or the connection lost
        // (the client is gone and cannot be answered), or refused by the transport (trailer
        // fields beyond its limits), which answers in the call's place.
        bool stream_gone = false;
    };

    // The next message's bytes, valid until the next call; std::nullopt at the end of the body.
    // A reset with the code CANCEL ends the body where it stands.
    net::Awaitable<korb::Expected<std::optional<std::string_view>, Failure>> next();
    // Lets go of the bytes of the messages read so far; the last one's view is then invalid.
    void release_read() { frames_.release_consumed(); }

  private:
    net::RequestBody& body_;
    FrameReader frames_;
    bool ended_ = false;
};

// Checks the encoding, reads the whole body, decodes its first message into `out` and every
// further one into a scratch message that is dropped, and merges the trailers into the
// metadata, which it returns. On any failure it answers the call itself (unless the client is
// gone) and returns std::nullopt: the operation must then not be called.
net::Awaitable<std::optional<net::Headers>> read_unary_request(net::Request& request,
                                                               net::ResponseWriter& writer,
                                                               google::protobuf::Message& out,
                                                               const CallSettings& settings);

// Appends one response frame (flag 0, length, message) to `out`. A message too long for the
// frame's 32-bit length is not written; its status is returned instead.
std::optional<Status> append_frame(const google::protobuf::Message& message, std::string& out);
// The same for a message given as its encoding.
std::optional<Status> append_frame(std::string_view encoded, std::string& out);

// The trailers-only answer for `status`.
net::Awaitable<void> send_error(net::ResponseWriter& writer, const Status& status);

// Sends `head` as the whole answer to a request whose body may still be arriving (a refusal
// before or while reading it). The body is not read: once the answer has gone out, the
// transport ends the unread request side itself.
net::Awaitable<void> answer_early(net::Request& request, net::ResponseWriter& writer,
                                  net::ResponseHead head);

// The success answer: "content-type" plus `metadata` (less reserved names), one frame, trailers
// "grpc-status: 0".
net::Awaitable<void> send_unary(net::ResponseWriter& writer,
                                const google::protobuf::Message& message,
                                const net::Headers& metadata);
// The same for a message given as its frame, which is sent as it is (not copied); a frame
// that is `too_long` ends the answer with its status.
net::Awaitable<void> send_unary(net::ResponseWriter& writer, ResponseFrame frame,
                                const net::Headers& metadata);

// The head of a streaming answer: status 200, "content-type" and `metadata`. False when the
// client is gone.
net::Awaitable<bool> send_stream_head(net::ResponseWriter& writer, const net::Headers& metadata);

// Ends a streaming answer with the trailers of `status`.
net::Awaitable<void> finish_stream(net::ResponseWriter& writer, const Status& status);

// True when `e` is the cancellation a transport delivers because the client went away.
bool is_client_gone(const net::ResponseWriter& writer, const std::exception& e) noexcept;

}  // namespace korb_agent::grpc
