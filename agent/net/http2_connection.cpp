// HTTP/2 with prior knowledge: an nghttp2 server session driven by the connection's strand.
//
// The connection runs two loops: the reader feeds received bytes to the session (whose
// callbacks create streams, queue request data and start one handler coroutine per request),
// the writer drains the session's output to the socket whenever something woke it. Each
// stream is both the RequestBody and the ResponseWriter of its exchange.
//
// Every stream ends: a frame of an answer that cannot be sent (a header block beyond what the
// session sends, a trailer block that cannot be queued) resets its stream with INTERNAL_ERROR,
// so the client sees the call end. The writer and its batches are in http2_write.cpp, how the
// connection ends (the stop, its limit, the linger) in http2_end.cpp, what the server's rounds see
// of it in http2_rounds.cpp.
//
// What the connection reads follows one rule, whatever it is in the middle of: nothing more is
// read while its client takes nothing of the socket and the connection takes no new work or
// goes away, or while what it has read already waits (the session's frames behind a write that
// waits, new work while the server takes none) (`reading_held_back`). What a client's bytes make
// it do is bounded as what they make it hold is: a header block comes whole within its limits,
// in bytes, frames and the fields it makes, or ends the connection (`HeaderBlockGate`, and what
// the decoder makes of it, `on_header`); the streams the agent resets for its client's faults end
// it beyond `reset_burst` (`count_reset`), and those its client resets prematurely beyond half of
// its streams (`premature_reset`; a reset of a stream it never opened is dropped before the
// session sees it, and counts so); while the server takes no new work, no stream opens
// (`NewWorkHold`); while a write waits, the frames the session makes go behind it at once
// (`gather_ahead`), so that a reset counts as it is made and a GOAWAY the session gives of its
// own ends the connection.
//
// A request whose header fields go beyond `max_header_bytes` or `max_header_fields` is answered
// by the connection, no handler running: 431, or for a gRPC call a trailers-only
// RESOURCE_EXHAUSTED naming the limit. Trailer fields beyond them that come once its handler has
// begun make the handler's read of the body's end fail (BadBody); a handler that then gives no
// answer of its own gets that one in its place.
//
// What the connection holds for its client counts in its `ConnectionBudget` (budget.hpp): each
// stream's charge and header fields from its HEADERS until it has closed and its handler has
// ended, each handler's charge while it runs, request bytes from their arrival until they are
// answered, and answers not taken (bytes shared with their owner once however many streams hold
// them); and what nghttp2 holds, counted as the session allocates it (`SessionMemory`,
// http2_memory.hpp), the header block the gate holds back, the new work kept while the server
// takes none, and the frames gathered behind a write. Beyond the connection's limit it
// gets no new work until its client takes some: new streams are refused with REFUSED_STREAM,
// handlers wait before they read more of their requests and go on one at a time once there is room,
// and while the socket takes nothing either the connection reads nothing more. When the server asks
// it to let go of what its client holds up, it resets those streams, the largest first (and closes
// once its client has taken nothing of the socket for as long and no such stream is left to reset);
// of the rest, when asked, stream by stream in the order the server takes parts in (`goes_before`,
// budget.hpp: those holding the most first, what waits on its client weighing four times what
// is at work, and that four times an answer its client takes as it comes). The
// requests that handlers have read and not answered are bounded on their own too: beyond their
// limit a stream whose handler would read more is refused, unless it has read the most. An idle
// connection asked for its place sends GOAWAY and ends (`evict`).
#include "agent/net/http2_connection.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "agent/log/escape.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: the coroutines of
// this file, to the pop at its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {

// A frame type's name, for the log.
std::string_view frame_type_name(std::uint8_t type) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
        "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
    return type < kNames.size() ? kNames[type] : std::string_view("unknown");
}

}  // namespace

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    self->block_decoded_ = 0;
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    if (self->goaway_last_ && frame->hd.stream_id > *self->goaway_last_) {
        // The connection goes away, and the GOAWAY on its way tells the client that this stream
        // was not processed: it is not, and is refused so, as the client may send it again.
        KORB_TRACE(kHttp2LogTarget, "HTTP/2 stream {}: refused, the connection goes away",
                   frame->hd.stream_id);
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        self->wake_writer();
        return 0;
    }
    if (frame->hd.stream_id <= self->refuse_through_) {
        // Kept while new streams waited, and refused since for the room it held: nothing of it
        // has run, and the client may send it again.
        KORB_TRACE(kHttp2LogTarget, "HTTP/2 stream {}: refused, kept while new streams waited",
                   frame->hd.stream_id);
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        self->wake_writer();
        return 0;
    }
    if (self->budget_.at_limit()) {
        // Refused before anything is held for it: the client may send it again once it has
        // taken its answers. Its header block is still decoded by the session (HPACK's state),
        // and dropped; whatever else arrives on it is given back to the connection's window.
        // (While the server takes no new work, a new stream waits before it reaches the session,
        // `hold_`.)
        self->budget_.note_held_back();
        KORB_TRACE(kHttp2LogTarget,
                   "HTTP/2 stream {}: refused, the client has not taken its answers",
                   frame->hd.stream_id);
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        self->wake_writer();
        return 0;
    }
    auto stream = std::make_shared<Http2Stream>(*self, frame->hd.stream_id, self->ex_);
    static const auto kVersion = std::make_shared<const HttpVersion>(HttpVersion::Http2);
    stream->request().extensions.insert_shared(kVersion);
    // The stream outlives its handler, and so whatever the handler keeps of its request.
    stream->request().extensions.insert_shared(
        std::shared_ptr<const AnswerRoom>(std::shared_ptr<const void>(), stream.get()));
    stream->request().body = stream.get();
    nghttp2_session_set_stream_user_data(self->session_, frame->hd.stream_id, stream.get());
    self->streams_.emplace(frame->hd.stream_id, std::move(stream));
    self->premature_.opened();
    self->idle_watch_.set(false);
    return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t namelen,
                               const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    // What the decoder makes of a block is bounded as what it is given is (`HeaderBlockGate`): a
    // few bytes may stand for a large field of its table.
    self->block_decoded_ += header_field_bytes(namelen, valuelen);
    if (self->block_decoded_ > decoded_limit(self->limits_)) {
        self->failure_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
        self->failure_why_ = fmt::format(
            "HTTP/2 connection: a header block decodes to more than {} bytes of fields, "
            "connection ended",
            decoded_limit(self->limits_));
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    Http2Stream* stream = self->find(frame->hd.stream_id);
    if (stream == nullptr)
        return 0;
    // Fields beyond the limits are counted and dropped: the request is refused once its block
    // has ended (`on_frame_recv`), the connection goes on.
    stream->on_header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                      std::string_view(reinterpret_cast<const char*>(value), valuelen),
                      frame->headers.cat == NGHTTP2_HCAT_HEADERS && stream->headers_done);
    return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM && self->reset_is_premature(frame->hd.stream_id) &&
        !self->premature_reset(false))
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    if ((frame->hd.type == NGHTTP2_PING || frame->hd.type == NGHTTP2_SETTINGS) &&
        (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
        ++self->acks_owed_ - self->acks_written_ > kMostAcksOwed) {
        self->failure_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
        self->failure_why_ = fmt::format(
            "HTTP/2 connection: its client has sent {} PINGs and SETTINGS whose acknowledgements "
            "have not gone out, connection ended",
            self->acks_owed_ - self->acks_written_);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        // More room for one stream, or for all of them: whatever the client held up, it may
        // hold up no longer.
        self->held_up_before_ = false;
        self->holds_up_seen_ = {};
    }
    if (frame->hd.type == NGHTTP2_SETTINGS)
        self->holds_up_seen_ = {};  // the streams' windows may have changed
    if (frame->hd.type == NGHTTP2_GOAWAY)
        self->client_goaway_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end())
        return 0;
    auto stream = it->second;
    const bool first_headers = frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done;
    if (first_headers)
        stream->headers_done = true;
    const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ended)
        stream->on_end_stream();
    if (frame->hd.type == NGHTTP2_HEADERS && stream->note_refusal() && !stream->started) {
        // Its header fields, or its trailer fields with no DATA before them, went beyond the
        // limits: the transport answers, no handler runs, and what comes of its body is given
        // back unread (once the answer is out, a body not ended is stopped).
        stream->answer_refusal();
        stream->drop_request();
        return 0;
    }
    // The handler starts once the request has ended, or once its first DATA frame has come
    // whole: a call whose message comes with its header block (every gRPC call) is read at once,
    // without a wait for its DATA, and a request still coming streams to its handler.
    if (!stream->started && !stream->refused() && (ended || frame->hd.type == NGHTTP2_DATA))
        self->start_request(stream);
    return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    Http2Stream* stream = self->find(stream_id);
    if (stream == nullptr) {
        nghttp2_session_consume(self->session_, stream_id, len);
        return 0;
    }
    stream->on_data(data, len);
    return 0;
}

int Http2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_DATA) {
        self->held_up_before_ = false;
        self->gathering().data += frame->hd.length;
    }
    if ((frame->hd.type == NGHTTP2_PING || frame->hd.type == NGHTTP2_SETTINGS) &&
        (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        ++self->gathering().acks;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        // A stream error of its client's making (nghttp2's resets: a window beyond its bounds, a
        // malformed request or trailer block, DATA beyond its stream's window or its announced
        // length, ...): it counts as its client's own reset would. The agent's own resets (a
        // stream refused, taken back, cancelled at the stop, or whose handler failed) do not.
        switch (frame->rst_stream.error_code) {
            case NGHTTP2_PROTOCOL_ERROR:
            case NGHTTP2_FLOW_CONTROL_ERROR:
            case NGHTTP2_STREAM_CLOSED:
            case NGHTTP2_FRAME_SIZE_ERROR:
            case NGHTTP2_COMPRESSION_ERROR:
                (void)self->count_reset();
                break;
            default:
                break;
        }
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // How the connection ends, in nghttp2's words when the session ended it of its own.
        const std::string_view text(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                    frame->goaway.opaque_data_len);
        KORB_DEBUG(kHttp2LogTarget, "HTTP/2 connection: GOAWAY {} sent, last stream {}{}{}",
                   nghttp2_http2_strerror(frame->goaway.error_code), frame->goaway.last_stream_id,
                   text.empty() ? "" : ": ", log::escaped(text));
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    Http2Stream* stream = self->find(frame->hd.stream_id);
    if (stream == nullptr)
        return 0;
    stream->on_progress(frame->hd.type == NGHTTP2_HEADERS,
                        frame->hd.type == NGHTTP2_DATA ? frame->hd.length : 0);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
        stream->on_answer_sent();
    return 0;
}

// A frame that nghttp2 refused to send (a header block beyond the session's limit for its own
// blocks, a stream in a state that no longer takes it). Without its header block an answer
// never ends: the stream is reset instead.
int Http2Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error,
                                       void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    Http2Stream* stream = self->find(frame->hd.stream_id);
    if (stream == nullptr || stream->closed)
        return 0;
    KORB_DEBUG(kHttp2LogTarget, "HTTP/2 stream {}: header block not sent ({}), stream reset",
               frame->hd.stream_id, nghttp2_strerror(error));
    self->reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
    return 0;
}

// What nghttp2 finds wrong in what the client sent (a stream or connection error it answers
// itself), in its own words.
int Http2Connection::on_error(nghttp2_session*, int, const char* message, std::size_t length,
                              void*) {
    KORB_DEBUG(kHttp2LogTarget, "HTTP/2 connection: {}",
               log::escaped(std::string_view(message, length)));
    return 0;
}

// A frame that nghttp2 finds wrong and answers itself. For a stream error (a window beyond its
// bounds, a malformed request or trailer block, DATA beyond its stream's window or its announced
// length, ...) it has queued the stream's RST_STREAM already, which closes the stream only once
// written: the stream is gone from now on, so that its handler, which starts once this read has
// been taken in, does nothing for it (a subscription would make its picture, some 700 KB on a
// host of 3,000 VMs, for a client that broke its stream in the same packet). On a connection
// error the session ends, and the stream with it (its GOAWAY, in nghttp2's words, is logged as it
// goes out, `on_frame_send`). Logged at DEBUG whatever the frame's stream, known, unknown or 0.
int Http2Connection::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error,
                                      void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    KORB_DEBUG(kHttp2LogTarget, "HTTP/2 stream {}: the session refuses its {} frame ({})",
               frame->hd.stream_id, frame_type_name(frame->hd.type), nghttp2_strerror(error));
    Http2Stream* stream = frame->hd.stream_id == 0 ? nullptr : self->find(frame->hd.stream_id);
    if (stream == nullptr || stream->closed || stream->reset_sent)
        return 0;
    std::uint32_t code = NGHTTP2_PROTOCOL_ERROR;  // as nghttp2 maps its errors to codes
    switch (error) {
        case NGHTTP2_ERR_FLOW_CONTROL:
            code = NGHTTP2_FLOW_CONTROL_ERROR;
            break;
        case NGHTTP2_ERR_STREAM_CLOSED:
            code = NGHTTP2_STREAM_CLOSED;
            break;
        case NGHTTP2_ERR_HEADER_COMP:
            code = NGHTTP2_COMPRESSION_ERROR;
            break;
        case NGHTTP2_ERR_FRAME_SIZE_ERROR:
            code = NGHTTP2_FRAME_SIZE_ERROR;
            break;
        case NGHTTP2_ERR_REFUSED_STREAM:
            code = NGHTTP2_REFUSED_STREAM;
            break;
        default:
            break;
    }
    stream->reset_sent = true;
    stream->reset_at = Clock::now();
    self->progress_of(stream->id());
    stream->mark_gone({StreamError::Kind::Reset, code});
    return 0;
}

void Http2Connection::reset_stream(Http2Stream& stream, std::uint32_t error_code) {
    if (session_ == nullptr || stream.closed || stream.reset_sent)
        return;
    stream.reset_sent = true;
    stream.reset_at = Clock::now();
    progress_of(stream.id());
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), error_code);
    wake_writer();
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                     std::uint32_t error_code, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end())
        return 0;
    auto stream = std::move(it->second);
    self->streams_.erase(it);
    self->premature_.closed();
    self->progress_of(stream_id);
    stream->on_close(error_code);
    if (self->streams_.empty()) {
        self->last_exchange_end_ = Clock::now();
        self->update_idle();
    }
    return 0;
}

bool Http2Connection::init_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0)
        return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &on_frame_not_send);
    nghttp2_session_callbacks_set_send_callback(callbacks, &on_send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, &on_send_data);
    nghttp2_session_callbacks_set_error_callback2(callbacks, &on_error);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &on_invalid_frame);

    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Window updates follow what handlers have read, not what has arrived.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    // A server session otherwise keeps every closed stream for the priority tree, bounded only
    // by SETTINGS_MAX_CONCURRENT_STREAMS, which the agent leaves unlimited: a long-lived
    // connection would hold one stream record per call it ever carried.
    nghttp2_option_set_no_closed_streams(option, 1);
    // A client's resets are judged by the agent (`premature_reset`), which lets any number of
    // them pass from a client that cancels no more than half of its calls as it makes them:
    // nghttp2's own count of them, which would end such a client too (its bucket of 1,000 and
    // 33 a second empties in seconds under a client cancelling one call in five at a few hundred
    // a second), is left beyond anything.
    nghttp2_option_set_stream_reset_rate_limit(option, std::numeric_limits<std::uint64_t>::max(),
                                               std::numeric_limits<std::uint64_t>::max());
    int rv = nghttp2_session_server_new3(&session_, callbacks, this, option, session_memory_.mem());
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_bytes},
        // RFC 7540's priorities are not used (RFC 9113 deprecates them): the session keeps no
        // record of the idle streams a client's PRIORITY frames name, so that a connection at
        // rest holds its own state and no more, whatever its client sent.
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          limits_.connection_window);
    return true;
}

void Http2Connection::start_request(const std::shared_ptr<Http2Stream>& stream) {
    stream->started = true;
    ++children_;  // the connection waits for it from now on
    stream->handler_started();
    // The handler starts once the read that began it has been taken in whole, not inside the
    // session's callback (a task spawned on the strand it runs on would run at once, up to its
    // first wait): what came after its request in the same read, a reset of its stream among
    // them, is known when it starts.
    asio::post(ex_, [this, stream] {
        auto run = [](std::shared_ptr<Http2Stream> s, const Router& router) -> Awaitable<void> {
            co_await router.handle(s->request(), *s);
        };
        // The completion holds the stream alone: small enough for std::function to keep in
        // place.
        start_request_task(ex_, request_task_name(stream->request()), run(stream, router_),
                           stream->cancel_signal().slot(), [stream](std::exception_ptr failure) {
                               stream->connection().handler_done(*stream, failure);
                           });
    });
}

void Http2Connection::handler_done(Http2Stream& stream, std::exception_ptr failure) {
    // A handler cancelled because its client went away may end by the cancellation's
    // exception: that is no failure.
    if (failure && !stream.gone())
        report_handler_failure(failure);
    if (session_ != nullptr && !stream.closed) {
        if (stream.reset_sent) {
            // Ended by the agent already: nothing more goes out on it.
        } else if (failure || (stream.head_sent() && !stream.complete())) {
            reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
        } else if (!stream.head_sent() && stream.refused()) {
            // Its trailer fields went beyond the limits, which its handler read as a failure.
            stream.answer_refusal();
        } else if (!stream.head_sent()) {
            const Headers headers{{"content-length", "0"}};
            const std::string status = "500";
            const NvList nva(status, headers);
            if (nghttp2_submit_response(session_, stream.id(), nva.data(), nva.size(), nullptr) !=
                0) {
                reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
            }
        }
        wake_writer();
    }
    stream.handler_ended();
    if (--children_ == 0) {
        children_done_.notify();
        update_idle();
    }
}

bool Http2Connection::feed(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t len = bytes.size();
    while (len > 0) {
        ssize_t rv = nghttp2_session_mem_recv(session_, data, len);
        if (rv < 0) {
            if (failure_why_.empty()) {
                KORB_DEBUG(kHttp2LogTarget, "HTTP/2 session error: {}",
                           nghttp2_strerror(static_cast<int>(rv)));
            } else {
                KORB_DEBUG(kHttp2LogTarget, "{}", failure_why_);
            }
            // nghttp2 has queued a GOAWAY where the protocol asks for one; make sure of it.
            nghttp2_session_terminate_session(session_, failure_code_);
            fail("its session failed");
            return false;
        }
        data += rv;
        len -= static_cast<std::size_t>(rv);
    }
    // What the session made of it goes ahead while a write waits: a GOAWAY of its own among it.
    gather_ahead();
    note_session_end();
    return !fatal_;
}

void Http2Connection::note_session_end() {
    if (session_ == nullptr || nghttp2_session_want_read(session_) != 0)
        return;
    // An error it answered with a GOAWAY of its own, its client's GOAWAY once its streams are
    // done, or the end of the connection's GOAWAY: the connection ends, whatever its client sends
    // next.
    if (!goaway_last_ && !fatal_ && !session_end_told_) {
        session_end_told_ = true;
        if (client_goaway_) {
            KORB_DEBUG(kHttp2LogTarget,
                       "HTTP/2 connection: its client has ended it with a GOAWAY, its streams are "
                       "done, connection ended");
        } else {
            KORB_DEBUG(kHttp2LogTarget,
                       "HTTP/2 connection: its session has ended with a GOAWAY of its own for what "
                       "its client sent, connection ended");
        }
    }
    ending("its session has ended");
}

bool Http2Connection::count_reset() {
    if (resets_.take(Clock::now()))
        return true;
    return end_for_resets(
        fmt::format("HTTP/2 connection: the agent has reset {} streams for its client's faults, "
                    "beyond {} at once and {} a second, connection ended",
                    resets_.taken(), limits_.reset_burst, limits_.reset_rate),
        false);
}

bool Http2Connection::reset_is_premature(std::int32_t id) {
    const Http2Stream* stream = find(id);
    return stream != nullptr && !stream->reset_sent && !stream->answering() &&
           Clock::now() - stream->opened_at < limits_.premature_reset_time;
}

bool Http2Connection::premature_reset(bool never_opened) {
    if (premature_.reset(never_opened))
        return true;
    return end_for_resets(
        fmt::format("HTTP/2 connection: its client has reset {} of its last {} streams "
                    "prematurely ({} in all: before their answers, within {} ms of opening them, "
                    "or never opened), connection ended",
                    premature_.premature(), premature_.judged(), premature_.total(),
                    limits_.premature_reset_time.count()),
        !never_opened);
}

bool Http2Connection::end_for_resets(std::string why, bool in_receive) {
    if (in_receive) {
        // The session fails once the callback returns; `feed` ends it.
        failure_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
        failure_why_ = std::move(why);
        return false;
    }
    if (fatal_)
        return false;
    KORB_DEBUG(kHttp2LogTarget, "{}", why);
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    fail("its client had too many streams reset");
    wake_writer();
    return false;
}

bool Http2Connection::holding_new_streams(std::int32_t stream) {
    // A stream of what was kept and is now refused goes on, to be refused (`on_begin_headers`).
    if (stream <= refuse_through_ || !new_streams_wait())
        return false;
    if (!budget_.server_admits())
        budget_.note_held_back();
    return true;
}

bool Http2Connection::receive(std::string_view bytes) {
    closing_watch_->see(bytes);
    const bool received = hold_.receive(
        bytes, [this](std::int32_t stream) { return holding_new_streams(stream); },
        [this](std::string_view part) { return pass_on(part); });
    // A connection whose client's new work waits is not idle.
    if (hold_.keeps())
        idle_watch_.set(false);
    return received;
}

void Http2Connection::room() {
    reader_wake_.notify();
    // What was kept goes on from the strand's own turn: the room may come from within the
    // session's callbacks (a stream that closes lets go of what it held), which must not be
    // handed more of what the client sent.
    if (hold_.keeps()) {
        asio::post(ex_, [this, alive = std::weak_ptr<const bool>(alive_)] {
            if (!alive.expired())
                release_kept();
        });
    }
}

void Http2Connection::release_kept() {
    // A connection that reads no more (closed, failed, its reader done) takes no new call.
    if (!hold_.keeps() || session_ == nullptr || fatal_ || stalled_ || reading_done_ ||
        writing_done_)
        return;
    if (!budget_.server_admits()) {
        // The server takes no new work from it again: woken once it does.
        budget_.note_held_back();
        return;
    }
    // The write's end wakes the reader, which looks again.
    if (new_streams_wait())
        return;
    if (hold_.release([this](std::int32_t stream) { return holding_new_streams(stream); },
                      [this](std::string_view part) { return pass_on(part); }))
        wake_writer();
}

bool Http2Connection::pass_on(std::string_view bytes) {
    const auto outcome = gate_.receive(bytes, [this](std::string_view part) { return feed(part); });
    if (gate_.longest_string() > kDecoderLongest && !long_field_told_) {
        long_field_told_ = true;
        KORB_DEBUG(kHttp2LogTarget,
                   "HTTP/2 connection: a header field of {} bytes on the wire, longer than the {} "
                   "its decoder takes: the session ends (COMPRESSION_ERROR)",
                   gate_.longest_string(), kDecoderLongest);
    }
    if (outcome == HeaderBlockGate::Outcome::TooLarge) {
        // The session cannot drop a block without decoding it: the connection ends.
        if (gate_.crossed() == HeaderBlockGate::Crossed::Fields) {
            KORB_DEBUG(kHttp2LogTarget,
                       "HTTP/2 connection: a header block of more than {} fields, connection "
                       "ended",
                       block_limits(limits_).fields);
        } else {
            KORB_DEBUG(kHttp2LogTarget,
                       "HTTP/2 connection: a header block of more than {} bytes on the wire or "
                       "{} frames, connection ended",
                       block_limits(limits_).bytes, HeaderBlockGate::kMostFrames);
        }
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        fail("its client sent a header block beyond its limits");
        return false;
    }
    if (outcome == HeaderBlockGate::Outcome::Stopped)
        return false;
    if (gate_.in_progress()) {
        idle_watch_.set(false);
        watch_block();
    }
    return true;
}

void Http2Connection::watch_block() {
    if (block_watched_ == gate_.began())
        return;
    block_watched_ = gate_.began();
    block_deadline_.expires_at(gate_.began() + limits_.header_timeout);
    block_deadline_.async_wait(
        asio::bind_executor(ex_, [this, alive = std::weak_ptr<const bool>(alive_),
                                  began = gate_.began()](boost::system::error_code ec) {
            if (ec || alive.expired() || !gate_.in_progress() || gate_.began() != began)
                return;
            cut("its client has not finished a header block in time");
        }));
}

const char* Http2Connection::reading_held_back() {
    // One rule, whatever the connection is in the middle of (a header block included): nothing
    // more is read while what it would bring could only wait, for a socket its client does not
    // empty or for new work to be taken. Otherwise the connection reads on, also at its limit and
    // while a write waits: its client's window updates are what an answer in progress needs, a
    // new stream is kept or refused, and a header block holds no more than its own limits
    // (`HeaderBlockGate`).
    // What the session has made of what the client sent fills the batch after the write: more
    // would only wait behind it, in the session.
    if (write_in_flight_ && ahead_full_)
        return "the client takes nothing of the socket, and the session has more for it than the "
               "next write takes";
    // Going away, every new stream is refused: the refusals wait for the socket like the rest.
    if (goaway_last_ && write_in_flight_)
        return "the connection goes away and its client takes nothing of the socket";
    // A header block under way, while its client takes nothing of the socket and new streams
    // wait: its end would open a stream (or end one) that could only wait too, and nothing else
    // can come before its end.
    if (gate_.in_progress() && write_in_flight_ && new_streams_wait()) {
        if (!budget_.server_admits())
            budget_.note_held_back();
        return "the client takes nothing of the socket while its header block would open new "
               "work";
    }
    // What its client sends of new streams waits for the refusals before them to go out: the
    // write's end wakes the reader.
    if (hold_.keeps() && refusals_wait())
        return "the connection holds its limit and its refusals wait to be written";
    // What its client sends of new streams waits while they cannot be taken (`hold_`): once that
    // is this much, the rest waits in the socket (once they are taken again, what is kept goes on
    // at the end of the frame being read). Unless what the connection has begun needs what its
    // client sends next (the rest of a request, a window update for an answer), and the client
    // takes what it is sent: what is kept is refused, so that the rest is read.
    if (hold_.kept() >= kMostKept && new_streams_wait()) {
        if (!write_in_flight_ && begun_waits_on_client()) {
            (void)refuse_kept("what its calls begun need comes behind them");
        } else {
            if (!budget_.server_admits())
                budget_.note_held_back();
            return "what its client sends of new streams waits to be taken";
        }
    }
    // While the server holds its limit, a header block that holds this much already is read no
    // further: its client finishes it once there is room, or it goes with its connection (its
    // deadline, or a round: it holds up the connection).
    if (gate_.in_progress() && gate_.held() >= kBlockWhileOver && budget_.server_over()) {
        budget_.note_held_back();
        return "the server holds its limit and the client's header block is large";
    }
    return nullptr;
}

bool Http2Connection::begun_waits_on_client() const {
    if (session_ == nullptr)
        return false;
    const bool connection_shut = nghttp2_session_get_remote_window_size(session_) <= 0;
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
        const Http2Stream& stream = *entry.second;
        if (stream.closed || stream.reset_sent)
            return false;
        return !stream.request_complete() ||
               (stream.data_pending() &&
                (connection_shut ||
                 nghttp2_session_get_stream_remote_window_size(session_, entry.first) <= 0));
    });
}

std::size_t Http2Connection::refuse_kept(const char* why) {
    if (!hold_.keeps() || session_ == nullptr || fatal_ || stalled_ || reading_done_ ||
        writing_done_)
        return 0;
    const std::size_t held = hold_.counted();
    // Every new stream up to the last one kept is refused as it reaches the session, whenever
    // that is (what is kept goes on at the end of the frame being read).
    refuse_through_ = std::max(refuse_through_, hold_.highest_kept());
    KORB_DEBUG(kHttp2LogTarget,
               "HTTP/2 connection: what its client sent of new streams ({} bytes, through stream "
               "{}) refused unprocessed ({})",
               hold_.kept(), refuse_through_, why);
    if (hold_.release([this](std::int32_t stream) { return holding_new_streams(stream); },
                      [this](std::string_view part) { return pass_on(part); }))
        wake_writer();
    return held;
}

void Http2Connection::close_whole() {
    budget_.count_shed(1);
    // Idle, it goes away as one making room for a newcomer does: its client, told with GOAWAY,
    // opens a new connection for its next call. Otherwise at once, with all it holds.
    if (!go_away_idle("for what it holds at rest, at the server's limit"))
        cut("the server needs what it holds, at rest too");
}

namespace {

// Where a connection's reader reads: bytes are handed on before anything else runs on the
// thread, so that a connection waiting for its client keeps no read buffer of its own.
std::span<char> read_buffer() {
    thread_local std::array<char, Http2Connection::kReadChunk> buffer;
    return buffer;
}

}  // namespace

Awaitable<void> Http2Connection::reader(std::string initial) {
    const bool received = receive(initial);
    // Handed on: the connection's first bytes are kept no longer than any others.
    std::string().swap(initial);
    if (!received) {
        reading_done_ = true;
        wake_writer();
        co_return;
    }
    wake_writer();
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    bool readable = false;  // the socket may hold more: read before waiting
    const char* paused_for = nullptr;
    while (!fatal_ && !writing_done_ && !stalled_) {
        release_kept();
        if (const char* why = reading_held_back()) {
            // Told once for each pause, not for every look while it lasts.
            if (!std::exchange(reading_paused_, true) || why != paused_for) {
                KORB_DEBUG(kHttp2LogTarget,
                           "HTTP/2 connection: holds {} bytes, nothing more is read from it for "
                           "now ({})",
                           budget_.held(), why);
            }
            paused_for = why;
            co_await reader_wake_.wait();
            readable = true;
            continue;
        }
        reading_paused_ = false;
        if (!readable) {
            auto [ec] =
                co_await socket_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec != asio::error::operation_aborted)
                    budget_.ending();
                break;
            }
            // Looked at again: what came meanwhile may have held the reading back.
            readable = true;
            continue;
        }
        const auto buf = read_buffer();
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            readable = false;
            continue;
        }
        if (ec) {
            // The client has ended the connection, or it failed: it makes room for a newcomer.
            budget_.ending();
            break;
        }
        if (!receive(std::string_view(buf.data(), n)))
            break;
        wake_writer();
        readable = n == buf.size();
        // What this read started (handlers, the writer) goes first: a handler's answer may be
        // what holds the next streams back.
        if (readable)
            co_await asio::post(ex_, asio::use_awaitable);
    }
    reading_done_ = true;
    ending("it reads no more");
    wake_writer();
}

void Http2Connection::update_idle() {
    const bool idle = session_ != nullptr && !goaway_last_ && !reading_done_ && streams_.empty() &&
                      children_ == 0 && !gate_.in_progress() && !hold_.keeps() &&
                      !write_in_flight_ && batch_.empty() && ahead_.empty();
    // An idle connection keeps no room for copied bytes either.
    if (idle && batch_.copied.capacity() > std::string().capacity()) {
        std::string().swap(batch_.copied);
        count_copy_room();
    }
    idle_watch_.set(idle, last_exchange_end_);
}

Awaitable<void> Http2Connection::run(std::string initial) {
    using namespace asio::experimental::awaitable_operators;
    if (!init_session())
        co_return;
    // A reset of a stream its client never opened goes no further than the walker, and is judged
    // there.
    hold_.on_idle_reset([this](std::int32_t id) {
        KORB_TRACE(kHttp2LogTarget,
                   "HTTP/2 stream {}: reset by its client before it opened it, taken as a cancel",
                   id);
        return premature_reset(true);
    });
    control_.set_on_stop([this] { begin_stop(); });
    if (control_.stop_requested())
        begin_stop();
    budget_.attach(this);
    update_idle();
    (void)co_await ((reader(std::move(initial)) && writer()) || end_watch());
    control_.set_on_stop({});
    if (stalled_) {
        // Nothing of what is left would reach the client: no wait for it to read the end.
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    finish_connection();
    while (children_ > 0)
        co_await children_done_.wait();
    idle_watch_.set(false);
    budget_.attach(nullptr);
    nghttp2_session_del(session_);
    session_ = nullptr;
}

Awaitable<std::function<bool(std::string_view)>> serve_http2(Socket& socket, std::string initial,
                                                             const Router& router,
                                                             ConnectionControl& control,
                                                             ConnectionBudget& budget) {
    auto ex = co_await asio::this_coro::executor;
    Http2Connection connection(socket, router, control, budget, ex);
    co_await connection.run(std::move(initial));
    co_return connection.closing_check();
}

}  // namespace korb_agent::net

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
