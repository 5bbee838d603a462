// One HTTP/1.1 exchange, its request's side: the body is read from the socket only when the
// handler asks for it, a chunk's worth at a time, and what the handler has read counts in the
// connection's budget until it answers; an answer complete before the body has been read drops
// what has already arrived of the rest, so that the connection can carry the next request. The
// handler's room for its answer and the client's going are told here too; the answer itself is
// serialised in http1_write.cpp.
//
// The trailer fields of a chunked body count towards the head's limit of `max_header_fields`:
// beyond it the body is refused with 431, as a trailer section beyond `max_header_bytes` is, and
// the handler's read of the body fails (BadBody).
#include "agent/net/http1_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "agent/log/log.hpp"
#include "agent/net/log_target.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: the coroutines of
// this file, to the pop at its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net::http1 {

Awaitable<bool> Http1Exchange::make_room(std::size_t bytes) {
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    const std::function<bool()> gone = [this] { return gone_.has_value(); };
    const std::function<void()> waiting = [] {
        KORB_TRACE(kHttp1LogTarget, "HTTP/1.1 exchange: waits for room");
    };
    const bool turn = co_await room_wait_.wait(true, bytes, gone, waiting);
    if (!turn || gone_)
        co_return false;
    reserved_ += bytes;
    budget_.add(bytes);
    co_return true;
}

bool Http1Exchange::note_body_done() {
    if (body_done_)
        return true;
    if (body_refusal_ != 0)
        return false;
    // Fields that arrived after the header block are the chunked body's trailer fields.
    const auto& fields = parser_.get();
    if (const auto count = static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
        count > budget_.limits().max_header_fields) {
        KORB_DEBUG(kHttp1LogTarget,
                   "HTTP/1.1 connection: refused, its request's header and trailer fields number "
                   "{}, the limit is {}",
                   count, budget_.limits().max_header_fields);
        broken_ = true;
        body_refusal_ = 431;
        return false;
    }
    body_done_ = true;
    settle(buffer_);
    if (on_body_done != nullptr)
        on_body_done->notify();
    std::size_t index = 0;
    for (const auto& field : fields) {
        if (index++ < header_field_count)
            continue;
        trailers_.add(lower(field.name_string()), std::string(field.value()));
    }
    return true;
}

bool Http1Exchange::discard_arrived_body() {
    std::array<char, 8192> scratch;
    parser_.eager(true);
    for (;;) {
        if (parser_.is_done())
            return note_body_done();  // trailer fields beyond the limit: it closes after the answer
        auto& body = parser_.get().body();
        body.data = scratch.data();
        body.size = scratch.size();
        boost::system::error_code ec;
        std::size_t used = buffer_.size() == 0 ? 0 : parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer)
            return false;  // a broken body: the connection closes after the answer
        if (used > 0 || ec == http::error::need_buffer || parser_.is_done())
            continue;
        // The buffer holds no more of the body: take what the socket has already received.
        std::size_t available = socket_.available(ec);
        // A full buffer holds a framing line that has not ended: the body cannot be dropped.
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (ec || available == 0 || room == 0)
            return false;
        auto space = buffer_.prepare(std::min({available, kBodyChunk, room}));
        std::size_t n = socket_.read_some(space, ec);
        if (ec || n == 0)
            return false;
        buffer_.commit(n);
    }
}

Awaitable<StreamResult<std::optional<std::string>>> Http1Exchange::read() {
    if (gone_)
        co_return korb::unexpected(*gone_);
    if (body_done_ || parser_.is_done()) {
        if (!note_body_done())
            co_return korb::unexpected(StreamError{StreamError::Kind::BadBody, 0});
        co_return std::optional<std::string>();
    }
    if (expect_continue && !continue_sent_ && !head_sent_) {
        continue_sent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::array<asio::const_buffer, 1> buffers{asio::buffer(kContinue)};
        const auto ec = co_await write_answer(socket_, writes_, buffers);
        if (ec) {
            gone_ = StreamError{StreamError::Kind::ConnectionLost, 0};
            co_return korb::unexpected(*gone_);
        }
    }
    // The chunk the body is read into counts from its allocation, while the read waits for the
    // client too; what it brings counts as what the handler has read once handed over. A byte
    // short of `kBodyChunk`: with its terminating NUL it takes `kBodyChunk` of the allocator, not
    // its next size class (20 KiB).
    std::string chunk(kBodyChunk - 1, '\0');
    struct Counted {
        ConnectionBudget& budget;
        std::size_t bytes;
        ~Counted() { budget.remove(bytes); }
    } counted{budget_, kBodyChunk};
    budget_.add(counted.bytes);
    while (true) {
        auto& body = parser_.get().body();
        body.data = chunk.data();
        body.size = chunk.size();
        // What comes of the body is read a chunk's worth at a time, however little room the
        // head left in the buffer (Beast reads only what fits, 512 bytes at least).
        if (buffer_.size() == 0 && buffer_.capacity() < kBodyChunk)
            buffer_.reserve(std::min(kBodyChunk, buffer_.max_size()));
        body_wait_since_ = Clock::now();
        auto [ec, n] = co_await http::async_read_some(socket_, buffer_, parser_,
                                                      asio::as_tuple(asio::use_awaitable));
        body_wait_since_.reset();
        std::size_t produced = chunk.size() - parser_.get().body().size;
        if (ec && ec != http::error::need_buffer) {
            if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                ec == asio::error::eof || ec == asio::error::operation_aborted ||
                ec == asio::error::connection_reset) {
                gone_ = StreamError{StreamError::Kind::ConnectionLost, 0};
            } else {
                broken_ = true;
                body_refusal_ = ec == http::error::buffer_overflow ? overflow_status(buffer_) : 400;
                if (body_refusal_ == 431) {
                    KORB_DEBUG(kHttp1LogTarget,
                               "HTTP/1.1 connection: refused, its request's trailer section goes "
                               "beyond the limit of {} bytes",
                               budget_.limits().max_header_bytes);
                }
                co_return korb::unexpected(StreamError{StreamError::Kind::BadBody, 0});
            }
            co_return korb::unexpected(*gone_);
        }
        if (parser_.is_done() && !note_body_done())
            co_return korb::unexpected(StreamError{StreamError::Kind::BadBody, 0});
        if (produced > 0) {
            chunk.resize(produced);
            // The handler keeps what came, not the chunk: a body trickling in a byte at a time
            // would have it keep 16 KiB for each read (a gRPC call's message reader keeps the
            // first), counted as the byte.
            if (produced <= kBodyChunk / 2)
                chunk.shrink_to_fit();
            read_held_ += produced;
            budget_.add(produced);
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (parser_.is_done())
            co_return std::optional<std::string>();
    }
}

Awaitable<StreamError> Http1Exchange::wait_gone() {
    while (!gone_) {
        co_await gone_event_.wait();
        // Kept out of the condition: g++ 12 mishandles co_await inside && and ||.
        auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = state.cancelled() != asio::cancellation_type::none;
        if (!gone_ && cancelled) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    co_return *gone_;
}

}  // namespace korb_agent::net::http1

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
