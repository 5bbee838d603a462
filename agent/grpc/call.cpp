/*
 * Reads unary gRPC requests from an HTTP body and writes unary and streamed answers. A request
 * passes the encoding check, then MessageReader turns body chunks into messages, the first is
 * decoded for the caller, and the headers merged with the trailers come back as metadata. A
 * successful answer is a head, the framed message and trailers with the status, in that order; an
 * error found before the head is sent goes out as a head alone. A stream's head has to be sent
 * before finish_stream closes it.
 */
#include "agent/grpc/call.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>

#include "agent/net/router.hpp"
#include "common/proto/decoder.hpp"

namespace korb_agent::grpc {

namespace {

// Gives valid UTF-8 back unchanged and lists other values byte by byte: the bytes 0xFF 0x41 become
// "[255, 65]".
std::string encoding_display(std::string_view value) {
    if (net::is_valid_utf8(value)) {
        return std::string(value);
    }
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        // Without the cast, a platform with signed `char` would print 0xFF as -1.
        out += std::to_string(static_cast<unsigned char>(value[i]));
    }
    out += "]";
    return out;
}

// Merges trailers into the metadata: every trailer name replaces all values of that name.
void merge_trailers(net::Headers& metadata, const net::Headers& trailers) {
    std::vector<std::string_view> replaced;
    for (const auto& field : trailers) {
        bool seen = false;
        for (auto name : replaced) {
            seen = seen || name == field.name;
        }
        // Erasing only at a name's first trailer keeps repeated trailers: metadata a=1 with
        // trailers a=2, a=3 ends as a=2, a=3. Erasing each time would leave only a=3.
        if (!seen) {
            metadata.erase(field.name);
            replaced.push_back(field.name);
        }
        metadata.add(field.name, field.value);
    }
}

}  // namespace

// Returns nothing when the request can be read, which includes a missing header; otherwise the
// status to refuse it with.
std::optional<Status> check_request_encoding(const net::Headers& headers) {
    const auto encoding = headers.get("grpc-encoding");
    if (!encoding || *encoding == "identity") {
        return std::nullopt;
    }
    return Status{Code::Unimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported",
                              echoed_text(encoding_display(*encoding))),
                  net::Headers{{"grpc-accept-encoding", "identity"}}};
}

// Gives the next message, an empty optional at the end of the body, or a failure. The failure's
// flag is true when the stream itself broke, so that no answer can be sent.
net::Awaitable<korb::Expected<std::optional<std::string_view>, MessageReader::Failure>>
MessageReader::next() {
    for (;;) {
        std::string_view message;
        // Buffered frames are drained before the body is read again, so a chunk with three
        // messages serves three calls.
        switch (frames_.next(message)) {
            case FrameReader::Next::Message:
                co_return std::optional<std::string_view>(message);
            case FrameReader::Next::Failed:
                co_return korb::unexpected(Failure{frames_.failure(), false});
            case FrameReader::Next::NeedMore:
                // Leaves the switch only; the loop body goes on to read more.
                break;
        }
        if (ended_) {
            if (!frames_.finish()) {
                co_return korb::unexpected(Failure{frames_.failure(), false});
            }
            co_return std::optional<std::string_view>();
        }
        auto chunk = co_await body_.read();
        if (!chunk) {
            if (chunk.error().kind == net::StreamError::Kind::Cancelled) {
                // The client cancelled on purpose: what was read stands, the rest is dropped.
                ended_ = true;
                co_return std::optional<std::string_view>();
            }
            co_return korb::unexpected(Failure{internal(chunk.error().to_string()), true});
        }
        if (!*chunk) {
            ended_ = true;
            // Goes round once more so that frames_ is asked again before finish() judges what is
            // left over.
            continue;
        }
        frames_.feed(std::move(**chunk));
    }
}

// Returns the metadata, or nothing when the request failed. By then the error has been answered or
// the stream is gone, so the caller must not answer again.
net::Awaitable<std::optional<net::Headers>> read_unary_request(net::Request& request,
                                                               net::ResponseWriter& writer,
                                                               google::protobuf::Message& out,
                                                               const CallSettings& settings) {
    if (auto refused = check_request_encoding(request.headers)) {
        co_await answer_early(request, writer, error_head(*refused));
        co_return std::nullopt;
    }
    MessageReader reader(*request.body, settings.max_request_message);
    std::unique_ptr<google::protobuf::Message> scratch;
    bool have_message = false;
    for (;;) {
        auto next = co_await reader.next();
        if (!next) {
            if (!next.error().stream_gone) {
                co_await answer_early(request, writer, error_head(next.error().status));
            }
            co_return std::nullopt;
        }
        // The loop runs to the end of the body even after the first message, because the trailers
        // are merged afterwards.
        if (!*next) {
            break;
        }
        google::protobuf::Message* target = &out;
        if (have_message) {
            // Later messages are checked like the first and then dropped.
            if (!scratch) {
                scratch.reset(out.New());
            }
            target = scratch.get();
        }
        if (auto decoded = korb_common::proto::decode_into(**next, *target); !decoded) {
            // Named, never temporaries inside a co_await expression: g++ 12 may destroy those
            // twice.
            const auto failure = internal(decoded.error().to_string());
            co_await answer_early(request, writer, error_head(failure));
            co_return std::nullopt;
        }
        have_message = true;
    }
    // An empty message still counts as one, since the flag depends on decoding and not on length.
    if (!have_message) {
        const auto missing = internal("Missing request message.");
        co_await answer_early(request, writer, error_head(missing));
        co_return std::nullopt;
    }
    net::Headers metadata = std::move(request.headers);
    merge_trailers(metadata, request.body->trailers());
    co_return metadata;
}

std::optional<Status> check_frame_size(std::size_t size) {
    // The frame prefix stores the length in four bytes, so larger sizes cannot be expressed.
    if (size >= kMaxFramedMessage) {
        return Status{
            Code::ResourceExhausted,
            fmt::format("Cannot return body with more than 4GB of data but got {} bytes", size)};
    }
    return std::nullopt;
}

std::optional<Status> append_frame(const google::protobuf::Message& message, std::string& out) {
    const std::size_t size = message.ByteSizeLong();
    // Checked before `out` is touched, so a refused message leaves it unchanged.
    if (auto too_long = check_frame_size(size)) {
        return too_long;
    }
    const std::size_t old = out.size();
    // With 10 bytes in `out` and a 3-byte message, it grows to 18: prefix at 10 to 14, message at
    // 15 to 17.
    out.resize(old + 5 + size);
    write_frame_prefix(size, out.data() + old);
    // Relies on the sizes cached by ByteSizeLong above; the message must not change in between.
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + old + 5));
    return std::nullopt;
}

std::optional<Status> append_frame(std::string_view encoded, std::string& out) {
    if (auto too_long = check_frame_size(encoded.size())) {
        return too_long;
    }
    char prefix[5];
    write_frame_prefix(encoded.size(), prefix);
    // May reallocate, so `encoded` must not point into `out`.
    out.reserve(out.size() + sizeof prefix + encoded.size());
    out.append(prefix, sizeof prefix);
    out.append(encoded);
    return std::nullopt;
}

net::Awaitable<void> answer_early(net::Request&, net::ResponseWriter& writer,
                                  net::ResponseHead head) {
    // What is left of the body stays unread: once the answer is out, the transport tells the
    // client to stop sending it.
    (void)co_await writer.send_head(std::move(head), true);
}

net::Awaitable<void> send_error(net::ResponseWriter& writer, const Status& status) {
    // A failure here means the client is gone: there is nobody left to tell.
    (void)co_await writer.send_head(error_head(status), true);
}

namespace {

net::ResponseHead success_head(const net::Headers& metadata) {
    net::ResponseHead head;
    head.headers.add("content-type", "application/grpc");
    for (const auto& field : metadata) {
        if (!is_reserved_header(field.name)) {
            head.headers.add(field.name, field.value);
        }
    }
    return head;
}

net::Headers status_trailers(const Status& status) {
    net::Headers trailers;
    append_status_fields(status, trailers);
    return trailers;
}

// The success answer around `frame`; a message too long to frame is answered by its status in
// the trailers instead.
net::Awaitable<void> send_frame(net::ResponseWriter& writer, ResponseFrame frame,
                                const net::Headers& metadata) {
    if (!co_await writer.send_head(success_head(metadata), false)) {
        co_return;
    }
    if (frame.shared) {
        // Sent as they are: the transport holds the bytes until they are out.
        net::BodyPieces pieces;
        // Taken before the pointer is moved away on the next line.
        const std::string_view bytes = *frame.shared;
        pieces.append(std::move(frame.shared), bytes);
        if (!co_await writer.write_pieces(std::move(pieces))) {
            co_return;
        }
    } else if (!frame.too_long) {
        if (!co_await writer.write(std::move(frame.owned))) {
            co_return;
        }
    }
    // A message too long to frame leaves the client with a head, no message and this error status.
    auto trailers = status_trailers(frame.too_long ? *frame.too_long : Status{});
    (void)co_await writer.finish(std::move(trailers));
}

}  // namespace

// Not a coroutine: the message is encoded before this returns and need not outlive the call, but
// `writer` and `metadata` must last until the awaitable is done.
net::Awaitable<void> send_unary(net::ResponseWriter& writer,
                                const google::protobuf::Message& message,
                                const net::Headers& metadata) {
    ResponseFrame frame;
    if (auto too_long = append_frame(message, frame.owned)) {
        frame.too_long = std::move(too_long);
    }
    return send_frame(writer, std::move(frame), metadata);
}

net::Awaitable<void> send_unary(net::ResponseWriter& writer, ResponseFrame frame,
                                const net::Headers& metadata) {
    return send_frame(writer, std::move(frame), metadata);
}

net::Awaitable<bool> send_stream_head(net::ResponseWriter& writer, const net::Headers& metadata) {
    co_return static_cast<bool>(co_await writer.send_head(success_head(metadata), false));
}

net::Awaitable<void> finish_stream(net::ResponseWriter& writer, const Status& status) {
    (void)co_await writer.finish(status_trailers(status));
}

// An aborted operation alone is not enough, as other cancellations raise it too; the writer must
// also report the client gone.
bool is_client_gone(const net::ResponseWriter& writer, const std::exception& e) noexcept {
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se != nullptr && se->code() == boost::asio::error::operation_aborted &&
           writer.gone().has_value();
}

}  // namespace korb_agent::grpc
