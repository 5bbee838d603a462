#include "agent/net/http2_stream.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "agent/log/log.hpp"
#include "agent/net/grpc_message.hpp"
#include "agent/net/http2_connection.hpp"
#include "agent/net/log_target.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {

ssize_t data_source_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* flags, nghttp2_data_source* source, void*) {
    return static_cast<Http2Stream*>(source->ptr)->produce(buf, length, flags);
}

}  // namespace

Http2Stream::Http2Stream(Http2Connection& conn, std::int32_t id, const asio::any_io_executor& ex)
    : conn_(conn),
      budget_(conn.budget()),
      id_(id),
      pace_(8 * conn.limits().held_up_after),
      readable_(ex),
      writable_(ex),
      gone_event_(ex) {
    budget_.add(fixed() + conn.limits().handler_charge);
}

void Http2Stream::on_header(std::string_view name, std::string_view value, bool trailer) {
    const auto& limits = conn_.limits();
    const bool pseudo = !trailer && !name.empty() && name.front() == ':';
    const std::size_t bytes = header_field_bytes(name.size(), value.size());
    header_list_bytes_ += bytes;
    if (!pseudo)
        ++header_fields_;
    if (crossed_ == Crossed::None) {
        if (header_list_bytes_ > limits.max_header_bytes)
            crossed_ = Crossed::Bytes;
        else if (header_fields_ > limits.max_header_fields)
            crossed_ = Crossed::Fields;
        crossed_in_trailers_ = trailer && crossed_ != Crossed::None;
    }
    // Looked at in every field of the head, those beyond the limit too: the refusal of a gRPC
    // call takes gRPC's form.
    if (!trailer && name == "content-type" && value.starts_with("application/grpc"))
        grpc_ = true;
    if (crossed_ != Crossed::None)
        return;
    // A field kept counts for what its copy holds besides.
    const std::size_t held = pseudo ? bytes : bytes + sizeof(Header);
    header_bytes_ += held;
    budget_.add(held);
    if (trailer) {
        pending_trailers_.add(std::string(name), std::string(value));
        return;
    }
    if (!name.empty() && name.front() == ':') {
        if (name == ":method") {
            request_.method = value;
            head_request_ = value == "HEAD";
        } else if (name == ":path") {
            auto q = value.find('?');
            request_.path = value.substr(0, q);
            if (q != std::string_view::npos)
                request_.query = value.substr(q + 1);
        } else if (name == ":authority") {
            request_.authority = value;
        }
        return;
    }
    if (name == "content-length") {
        std::uint64_t n = 0;
        bool ok = !value.empty();
        for (char c : value) {
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (ok)
            content_length_ = n;
    }
    request_.headers.add(std::string(name), std::string(value));
}

bool Http2Stream::note_refusal() {
    if (!refused() || refusal_noted_)
        return false;
    refusal_noted_ = true;
    const auto& limits = conn_.limits();
    const char* fields = crossed_in_trailers_ ? "header and trailer fields" : "header fields";
    if (crossed_ == Crossed::Bytes) {
        KORB_DEBUG(kHttp2LogTarget,
                   "HTTP/2 stream {}: refused, its {} hold {} bytes, the limit is {}", id_, fields,
                   header_list_bytes_, limits.max_header_bytes);
    } else {
        KORB_DEBUG(kHttp2LogTarget, "HTTP/2 stream {}: refused, its {} number {}, the limit is {}",
                   id_, fields, header_fields_, limits.max_header_fields);
    }
    return true;
}

void Http2Stream::answer_refusal() {
    release_handler_charge();  // none starts
    if (reset_sent)
        return;  // nothing more goes out on it
    const auto& limits = conn_.limits();
    std::string status;
    Headers headers;
    if (grpc_) {
        // In the words a gRPC server uses for metadata beyond its own limits, so that a client
        // reads it as it would read theirs.
        const std::string message =
            crossed_ == Crossed::Bytes
                ? fmt::format("received metadata size exceeds hard limit ({} vs. {})",
                              header_list_bytes_, limits.max_header_bytes)
                : fmt::format("received metadata field count exceeds limit ({} vs. {})",
                              header_fields_, limits.max_header_fields);
        status = "200";
        headers = {{"content-type", "application/grpc"},
                   {"grpc-status", "8"},  // RESOURCE_EXHAUSTED
                   {"grpc-message", percent_encode_message(message)}};
    } else {
        status = "431";
        headers = {{"content-length", "0"}};
    }
    // The whole answer, in one header block ending the stream, as `send_head` sends one.
    head_sent_ = true;
    complete_ = true;
    end_requested_ = true;
    answer_since_ = Clock::now();
    const NvList nva(status, headers);
    if (nghttp2_submit_response(conn_.session(), id_, nva.data(), nva.size(), nullptr) != 0)
        conn_.reset_stream(*this, NGHTTP2_INTERNAL_ERROR);
    conn_.wake_writer();
}

void Http2Stream::on_data(const std::uint8_t* data, std::size_t len) {
    if (len == 0)
        return;
    if (request_dropped_) {
        // Nobody reads it any more: only the connection's window gets it back, the stream's
        // stays shut until the reset stops the client.
        nghttp2_session_consume_connection(conn_.session(), len);
        conn_.wake_writer();
        return;
    }
    on_request_bytes();
    body_.emplace_back(reinterpret_cast<const char*>(data), len);
    buffered_ += len;
    budget_.add(len);
    unconsumed_ += len;
    readable_.notify();
}

void Http2Stream::on_end_stream() {
    body_end_ = true;
    conn_.progress_of(id_);
    readable_.notify();
}

void Http2Stream::on_request_bytes() {
    request_since_ = Clock::now();
    conn_.progress_of(id_);
}

void Http2Stream::on_progress(bool head, std::size_t data) {
    progressed_ = true;
    head_out_ = head_out_ || head;
    data_out_ = data_out_ || !head;
    answer_since_ = Clock::now();
    data_sent_ += data;
    pace_.look(answer_since_, data_sent_, output_pending());
    conn_.progress_of(id_);
}

void Http2Stream::mark_gone(StreamError error) {
    if (gone_)
        return;
    gone_ = error;
    readable_.notify();
    writable_.notify();
    gone_event_.notify();
    // Emitted from a fresh handler rather than from inside an nghttp2 callback, so whatever
    // the cancelled operation does cannot re-enter the session.
    asio::post(conn_.executor(), [self = shared_from_this()] {
        self->cancel_.emit(asio::cancellation_type::terminal);
    });
}

std::size_t Http2Stream::own_bytes() const {
    return (fixed_released_ ? 0 : fixed()) +
           (handler_charged_ ? conn_.limits().handler_charge : 0) + buffered_ + read_unanswered +
           owned_out_ + waiting_out_ + behind_waiting_ + reserved_;
}

Http2Stream::HeldUp Http2Stream::held_up(Clock::time_point now, bool client_slow) const {
    if (reset_sent || closed)
        return HeldUp::No;
    const auto limit = conn_.limits().held_up_after;
    nghttp2_session* session = conn_.session();
    // A request whose window the agent keeps shut (its handler reads no more of it for now), or
    // whose connection the agent reads nothing of for now, cannot come on: that is not its
    // client's doing. (The connection's window is the client's to fill: what shuts it is what
    // the client sent on its other streams.)
    if (now - request_since_ >= limit && request_waits_on_client())
        return HeldUp::Request;
    pace_.look(now, data_sent_, output_pending());
    if (!output_pending())
        return HeldUp::No;
    if (client_slow)
        return HeldUp::Answer;
    if (out_bytes_ == 0)
        return HeldUp::No;  // what waits takes no window
    const std::int32_t window = nghttp2_session_get_stream_remote_window_size(session, id_);
    if (window <= 0 && !data_out_)
        return HeldUp::Answer;
    return slow_window(limit) ? HeldUp::Answer : HeldUp::No;
}

bool Http2Stream::request_waits_on_client() const {
    return !body_end_ && !conn_.reading_paused() &&
           nghttp2_session_get_stream_local_window_size(conn_.session(), id_) > 0;
}

bool Http2Stream::slow_window(Clock::duration watched) const {
    if (!head_out_ || !output_pending() || out_bytes_ == 0 || pace_.waited() < watched)
        return false;
    // Its own window holds it back while it is smaller than what waits (a client granting a few
    // bytes at a time keeps it so, although it is seldom shut when looked at); otherwise it
    // waits its turn, which the connection judges.
    const std::int32_t window = nghttp2_session_get_stream_remote_window_size(conn_.session(), id_);
    if (window > 0 && static_cast<std::size_t>(window) >= out_bytes_)
        return false;
    return pace_.slower_than(out_bytes_, conn_.limits().slowest_taking);
}

void Http2Stream::handler_started() {
    handler_running_ = true;
    if (!handler_charged_) {
        handler_charged_ = true;
        budget_.add(conn_.limits().handler_charge);
    }
}

void Http2Stream::handler_ended() {
    handler_running_ = false;
    release_reserved();
    release_handler_charge();
    // What it read is no longer held for it, whether or not its stream is still open.
    if (!request_dropped_)
        drop_request();
    release_fixed();
}

void Http2Stream::set_closed() {
    closed = true;
    release_fixed();
}

void Http2Stream::release_handler_charge() {
    if (handler_charged_ && !handler_running_) {
        handler_charged_ = false;
        budget_.remove(conn_.limits().handler_charge);
    }
}

void Http2Stream::release_fixed() {
    if (closed)
        release_handler_charge();
    if (fixed_released_ || !closed || handler_running_)
        return;
    fixed_released_ = true;
    budget_.remove(fixed());
}

void Http2Stream::drop_request() {
    request_dropped_ = true;
    conn_.answered(*this);
    body_.clear();
    budget_.remove(std::exchange(buffered_, 0));
    if (unconsumed_ > 0 && conn_.session() != nullptr)
        nghttp2_session_consume_connection(conn_.session(), unconsumed_);
    unconsumed_ = 0;
    stop_request_if_unread();
}

// A client still sending a body nobody will read is told to stop (RST_STREAM NO_ERROR), but
// only once the whole answer is out: a reset queued earlier makes nghttp2 drop what of the
// answer is still waiting to be sent.
void Http2Stream::stop_request_if_unread() {
    if (!answer_sent_ || !request_dropped_ || body_end_ || closed || stop_sent_ || reset_sent)
        return;
    stop_sent_ = true;
    nghttp2_submit_rst_stream(conn_.session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
    conn_.wake_writer();
}

void Http2Stream::hold(const OutBytes& piece) {
    if (const void* owner = piece.shared_owner()) {
        budget_.hold_shared(owner, piece.size());
    } else {
        owned_out_ += piece.size();
        budget_.hold_answer(piece.size());
    }
}

void Http2Stream::let_go(const OutBytes& piece, std::size_t n, bool whole) {
    if (const void* owner = piece.shared_owner()) {
        if (whole)
            budget_.let_go_shared(owner);
    } else {
        owned_out_ -= n;
        budget_.let_go_answer(n);
    }
}

void Http2Stream::drop_output() {
    conn_.answered(*this);
    // What the handler counted for the answer it makes goes once it hands it over or ends: it
    // holds that meanwhile, whatever becomes of the stream.
    handed_ = 0;
    // Emptied first: a letting go that gives the connection room may start a waiting handler's
    // turn, which must not find these pieces still queued.
    auto out = std::move(out_);
    out_.clear();
    out_bytes_ = 0;
    for (const auto& piece : out)
        let_go(piece, piece.size(), true);
}

void Http2Stream::shed(std::uint32_t code) {
    conn_.reset_stream(*this, code);
    if (!started)
        release_handler_charge();  // none starts
    if (handed_ == 0) {
        drop_output();
    } else {
        // nghttp2 sends the frame it was handed before the reset, and takes its payload from the
        // queue then (`pull_payload`): that stays; what follows it goes.
        conn_.answered(*this);
        std::deque<OutBytes> kept;
        OutBytes split;  // the rest of a piece the frame ends within
        for (std::size_t left = handed_; left > 0;) {
            auto& front = out_.front();
            if (front.size() <= left) {
                left -= front.size();
                kept.push_back(std::move(front));
            } else {
                kept.push_back(front.split_front(left));
                split = std::move(front);
                left = 0;
            }
            out_.pop_front();
        }
        auto dropped = std::exchange(out_, std::move(kept));
        out_bytes_ = handed_;
        // The half of a split piece that stays keeps it counted as a piece of its owner.
        let_go(split, split.size(), false);
        for (const auto& piece : dropped)
            let_go(piece, piece.size(), true);
    }
    drop_request();
    mark_gone(code == NGHTTP2_CANCEL ? StreamError{StreamError::Kind::Cancelled, code}
                                     : StreamError{StreamError::Kind::Reset, code});
}

void Http2Stream::on_close(std::uint32_t error_code) {
    // Unread request bytes will never be read through this stream: give them back to the
    // connection's window so other streams are not starved.
    if (unconsumed_ > 0 && conn_.session() != nullptr) {
        nghttp2_session_consume_connection(conn_.session(), unconsumed_);
        unconsumed_ = 0;
    }
    const bool answered = out_bytes_ == 0;
    drop_output();
    set_closed();
    if (end_requested_ && error_code == NGHTTP2_NO_ERROR && answered)
        return;
    if (error_code == NGHTTP2_CANCEL) {
        mark_gone({StreamError::Kind::Cancelled, error_code});
    } else {
        mark_gone({StreamError::Kind::Reset, error_code});
    }
}

Awaitable<bool> Http2Stream::wait_turn(bool for_answer, std::size_t bytes) {
    // The client has not taken its answers, or the server holds its limit: the handler waits
    // (what is left of its request unread, its window shut) until its turn has come.
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    const std::function<bool()> gone = [this] { return gone_.has_value(); };
    const std::function<void()> waiting = [this] {
        KORB_TRACE(kHttp2LogTarget, "HTTP/2 stream {}: waits for room", id_);
    };
    co_return co_await room_wait_.wait(for_answer, bytes, gone, waiting);
}

Awaitable<bool> Http2Stream::reserve(std::size_t bytes) const {
    // What the exchange counts for its answer to come is the stream's own to change.
    co_return co_await const_cast<Http2Stream&>(*this).make_room(bytes);
}

Awaitable<bool> Http2Stream::make_room(std::size_t bytes) {
    const bool turn = co_await wait_turn(true, bytes);
    if (!turn || gone_)
        co_return false;
    reserved_ += bytes;
    budget_.add(bytes);
    co_return true;
}

void Http2Stream::release_reserved() {
    budget_.remove(std::exchange(reserved_, 0));
}

Awaitable<StreamResult<std::optional<std::string>>> Http2Stream::read() {
    while (true) {
        // Awaited only when the handler must wait: a handler cancelled as its client went away
        // still reads what has come (awaiting anything would end it at once).
        if (gone_ || budget_.handler_may_go_on()) {
            budget_.pass_turn();
        } else {
            const bool turn = co_await wait_turn(false, std::size_t{0});
            if (!turn)
                co_return korb::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0});
        }
        if (!body_.empty() && !conn_.may_read(*this, body_.front().size())) {
            // Too much is being read on this connection: this request is dropped unprocessed,
            // and the client may send it again.
            KORB_TRACE(kHttp2LogTarget,
                       "HTTP/2 stream {}: refused, the requests being read hold {} bytes", id_,
                       conn_.reading());
            conn_.note_requests_held_back();
            drop_request();
            conn_.reset_stream(*this, NGHTTP2_REFUSED_STREAM);
            mark_gone({StreamError::Kind::Reset, NGHTTP2_REFUSED_STREAM});
            co_return korb::unexpected(*gone_);
        }
        if (!body_.empty()) {
            std::string chunk = std::move(body_.front());
            body_.pop_front();
            buffered_ -= chunk.size();
            std::size_t n = std::min(unconsumed_, chunk.size());
            unconsumed_ -= n;
            // A closed stream's bytes are the client's no longer: neither counted nor given
            // back to its window.
            if (!closed) {
                conn_.read_by(*this, chunk.size());
                conn_.consume(id_, n);
            } else {
                budget_.remove(chunk.size());
            }
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (body_end_) {
            // Its trailer fields went beyond the limits: the request is refused, and answered so
            // by the transport if the handler gives no answer of its own (`handler_done`).
            if (refused())
                co_return korb::unexpected(StreamError{StreamError::Kind::BadBody, 0});
            if (trailers_.empty() && !pending_trailers_.empty()) {
                trailers_ = std::move(pending_trailers_);
            }
            co_return std::optional<std::string>();
        }
        if (gone_)
            co_return korb::unexpected(*gone_);
        co_await readable_.wait();
        // Kept out of the condition: g++ 12 mishandles co_await inside && and ||.
        auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = state.cancelled() != asio::cancellation_type::none;
        if (cancelled && !gone_ && body_.empty() && !body_end_) {
            co_return korb::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0});
        }
    }
}

StreamResult<void> Http2Stream::check_writable() const {
    if (gone_)
        return korb::unexpected(*gone_);
    if (!head_sent_ || complete_) {
        return korb::unexpected(StreamError{StreamError::Kind::Misuse, 0});
    }
    return {};
}

ssize_t Http2Stream::produce(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (conn_.gathering_ahead()) {
        // The connection's write waits: the answer waits for it here, and what is gathered
        // behind the write is the session's own frames; the answer goes on once the write has
        // ended.
        deferred_ = true;
        conn_.resume_after_write(id_);
        return NGHTTP2_ERR_DEFERRED;
    }
    if (reset_sent) {
        // Nothing more goes out on a stream the agent has reset.
        deferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, out_bytes_);
    if (n > kCopiedUpTo && n < out_bytes_) {
        // A frame of whole pieces where they fit (an answer queued in pieces of a frame's
        // payload): none of them split at the frame's end, and shared for it.
        std::size_t whole = 0;
        for (const auto& piece : out_) {
            if (whole + piece.size() > n)
                break;
            whole += piece.size();
        }
        if (whole > kCopiedUpTo)
            n = whole;
    }
    const bool last = end_requested_ && n == out_bytes_;
    if (n == 0 && !last) {
        deferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    if (last && !out_trailers_.empty()) {
        const NvList nva({}, out_trailers_);
        if (nghttp2_submit_trailer(conn_.session(), id_, nva.data(), nva.size()) != 0) {
            // The answer cannot end as it should: nghttp2 resets the stream (INTERNAL_ERROR).
            reset_sent = true;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    if (last)
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (n > kCopiedUpTo) {
        // The connection's writer pulls the payload out as it is (`pull_payload`).
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        handed_ = n;
        return static_cast<ssize_t>(n);
    }
    std::size_t copied = 0;
    out_bytes_ -= n;
    while (copied < n) {
        auto& front = out_.front();
        const auto bytes = front.view();
        const std::size_t k = std::min(n - copied, bytes.size());
        std::memcpy(buf + copied, bytes.data(), k);
        copied += k;
        // The copy counts as part of the batch (`Http2Connection::copy_out`).
        let_go(front, k, k == bytes.size());
        if (k == bytes.size())
            out_.pop_front();
        else
            front.drop_front(k);
    }
    if (n > 0 && out_bytes_ < kWriteHighWater)
        writable_.notify();
    return static_cast<ssize_t>(n);
}

void Http2Stream::pull_payload(std::size_t length, std::vector<OutSegment>& into) {
    handed_ = 0;
    out_bytes_ -= length;
    while (length > 0) {
        auto& front = out_.front();
        const std::size_t size = front.size();
        // The stream no longer holds these bytes; the connection counts them on for the batch
        // (`Http2Connection::let_go`): a whole piece passes its count on, the front of a
        // split piece of a shared owner counts as one more piece of it.
        const std::size_t n = std::min(size, length);
        if (front.shared_owner() == nullptr)
            owned_out_ -= n;
        if (size <= length) {
            into.push_back({false, 0, size, std::move(front)});
            out_.pop_front();
        } else {
            auto piece = front.split_front(length);
            if (const void* owner = piece.shared_owner())
                budget_.hold_shared(owner, piece.size());
            into.push_back({false, 0, length, std::move(piece)});
        }
        length -= n;
    }
    if (out_bytes_ < kWriteHighWater)
        writable_.notify();
}

Awaitable<StreamResult<void>> Http2Stream::send_head(ResponseHead head, bool end_stream) {
    if (gone_)
        co_return korb::unexpected(*gone_);
    if (head_sent_)
        co_return korb::unexpected(StreamError{StreamError::Kind::Misuse, 0});
    head_sent_ = true;
    answer_since_ = Clock::now();
    std::string status = std::to_string(head.status);
    const NvList nva(status, head.headers);
    if (end_stream || head_request_) {
        conn_.answered(*this);
        complete_ = end_stream;
        end_requested_ = true;
        int rv = nghttp2_submit_response(conn_.session(), id_, nva.data(), nva.size(), nullptr);
        if (rv != 0) {
            conn_.reset_stream(*this, NGHTTP2_INTERNAL_ERROR);
            co_return korb::unexpected(
                StreamError{StreamError::Kind::Reset, NGHTTP2_INTERNAL_ERROR});
        }
    } else {
        nghttp2_data_provider provider{};
        provider.source.ptr = this;
        provider.read_callback = &data_source_read;
        int rv = nghttp2_submit_response(conn_.session(), id_, nva.data(), nva.size(), &provider);
        if (rv != 0) {
            conn_.reset_stream(*this, NGHTTP2_INTERNAL_ERROR);
            co_return korb::unexpected(
                StreamError{StreamError::Kind::Reset, NGHTTP2_INTERNAL_ERROR});
        }
    }
    conn_.wake_writer();
    co_return StreamResult<void>{};
}

Awaitable<StreamResult<void>> Http2Stream::wait_writable() {
    while (out_bytes_ >= kWriteHighWater && !gone_) {
        co_await writable_.wait();
        auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = state.cancelled() != asio::cancellation_type::none;
        if (cancelled && !gone_) {
            co_return korb::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0});
        }
    }
    if (gone_)
        co_return korb::unexpected(*gone_);
    co_return StreamResult<void>{};
}

void Http2Stream::push_out(OutBytes bytes) {
    release_reserved();
    if (!output_pending()) {
        answer_since_ = Clock::now();
        pace_.look(answer_since_, data_sent_, true);
    }
    out_bytes_ += bytes.size();
    hold(bytes);
    out_.push_back(std::move(bytes));
}

void Http2Stream::queued() {
    conn_.answered(*this);
    if (deferred_) {
        deferred_ = false;
        nghttp2_session_resume_data(conn_.session(), id_);
    }
    // An answer its client has given no window: held up from now on.
    if (out_bytes_ > 0 && !data_out_ &&
        nghttp2_session_get_stream_remote_window_size(conn_.session(), id_) <= 0) {
        conn_.note_held_up(id_);
    }
    conn_.wake_writer();
}

// Bytes a handler has handed over and that wait for room in their stream's queue: they count
// among the stream's answer from the moment they are handed over; and what the handler keeps
// behind its waiting write (`TransportLimits::waiting_writer_charge`) counts with them.
class Http2Stream::Waiting {
  public:
    Waiting(Http2Stream& stream, std::size_t bytes)
        : stream_(stream), bytes_(bytes), behind_(stream.conn_.limits().waiting_writer_charge) {
        stream_.waiting_out_ += bytes_;
        stream_.behind_waiting_ += behind_;
        stream_.budget_.hold_answer(bytes_);
        stream_.budget_.add(behind_);
    }
    ~Waiting() {
        stream_.waiting_out_ -= bytes_;
        stream_.behind_waiting_ -= behind_;
        stream_.budget_.let_go_answer(bytes_);
        stream_.budget_.remove(behind_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    Http2Stream& stream_;
    std::size_t bytes_;
    std::size_t behind_;
};

Awaitable<StreamResult<void>> Http2Stream::write(std::string data) {
    if (auto ok = check_writable(); !ok)
        co_return ok;
    if (head_request_ || data.empty())
        co_return StreamResult<void>{};
    if (out_bytes_ >= kWriteHighWater || gone_) {
        const Waiting waiting(*this, data.size());
        if (auto ok = co_await wait_writable(); !ok)
            co_return ok;
    }
    if (data.size() <= kWholeUpTo) {
        push_out(OutBytes(std::move(data)));
    } else {
        // Kept in pieces of a frame's size: a piece is let go once the socket has taken it, where
        // the whole answer would stay allocated until its last frame had gone (a frame's payload
        // holds its answer's bytes), its bytes already sent no longer counting.
        for (std::size_t at = 0; at < data.size(); at += kFramePiece)
            push_out(OutBytes(data.substr(at, kFramePiece)));
    }
    queued();
    co_return StreamResult<void>{};
}

Awaitable<StreamResult<void>> Http2Stream::write_pieces(BodyPieces data) {
    if (auto ok = check_writable(); !ok)
        co_return ok;
    if (head_request_ || data.empty())
        co_return StreamResult<void>{};
    if (out_bytes_ >= kWriteHighWater || gone_) {
        // Bytes shared with their owner count as the stream's own while they wait: a little
        // more than once queued, never less.
        const Waiting waiting(*this, data.size());
        if (auto ok = co_await wait_writable(); !ok)
            co_return ok;
    }
    for (auto& piece : data.pieces()) {
        if (piece.owner)
            push_out(OutBytes(std::move(piece.owner), piece.shared));
        else if (!piece.owned.empty())
            push_out(OutBytes(std::move(piece.owned)));
    }
    queued();
    co_return StreamResult<void>{};
}

Awaitable<StreamResult<void>> Http2Stream::finish(Headers trailers) {
    if (auto ok = check_writable(); !ok) {
        // A HEAD answer was already complete with its head: finishing it is no misuse.
        if (head_request_ && head_sent_ && !gone_ && !complete_) {
            complete_ = true;
            co_return StreamResult<void>{};
        }
        co_return ok;
    }
    complete_ = true;
    if (head_request_)
        co_return StreamResult<void>{};
    if (!output_pending())
        answer_since_ = Clock::now();
    end_requested_ = true;
    out_trailers_ = std::move(trailers);
    queued();
    co_return StreamResult<void>{};
}

Awaitable<StreamError> Http2Stream::wait_gone() {
    while (!gone_) {
        co_await gone_event_.wait();
        auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = state.cancelled() != asio::cancellation_type::none;
        if (!gone_ && cancelled) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    co_return *gone_;
}
}  // namespace korb_agent::net
