// How an HTTP/2 connection ends: the stop and its limit, the clients that take nothing of it,
// the linger of a connection that ends, and the cut of one that nothing more would reach.
//
// Once the stop has begun, a stream whose answer makes no progress while its client takes
// nothing for `stop_stall_limit` (`stop_unread_limit` while the socket holds bytes the client has
// not taken) is reset with CANCEL, a connection whose socket takes nothing for
// `stop_unread_limit` is closed at once, and once the stop has lasted `stop_limit` every stream
// left is reset with CANCEL. And every connection ends: one that ends (its session failed or
// ended, its client closed its side, it made room for a newcomer, the stop's limit passed) has
// `close_linger` to write what it still has, then its socket closes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "agent/net/http2_connection.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: the coroutines of
// this file, to the pop at its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net {

namespace asio = boost::asio;

Awaitable<void> Http2Connection::end_watch() {
    auto cancelled = []() -> Awaitable<bool> {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    };
    while (!stopping_ && !ending_since_) {
        co_await end_begun_.wait();
        if (co_await cancelled())
            co_return;
    }
    const auto step = std::max<Clock::duration>(
        std::min({limits_.stop_stall_limit, limits_.stop_limit, limits_.close_linger}) / 8,
        std::chrono::milliseconds(1));
    asio::steady_timer timer(ex_);
    last_check_ = Clock::now();
    taking_.emplace(socket_);
    while (true) {
        timer.expires_after(step);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (co_await cancelled())
            co_return;
        // A check that comes late found the agent itself held up (a loaded machine): the time
        // it did not watch counts as one step, so that only what the client withheld while the
        // agent was able to send adds up to the limit.
        const auto now = Clock::now();
        if (stopping_ && !ending_since_) {
            check_stalls(std::min<Clock::duration>(now - last_check_, 2 * step));
            if (now - stop_began_ >= limits_.stop_limit)
                end_streams_at_stop_limit();
        }
        last_check_ = now;
        // Its reader and writer end once cut; the watch goes with them.
        if (ending_since_ && now - *ending_since_ >= limits_.close_linger && !stalled_)
            cut(ending_why_);
    }
}

void Http2Connection::ending(const char* why) {
    if (ending_since_)
        return;
    ending_since_ = Clock::now();
    ending_why_ = why;
    end_begun_.notify();
}

void Http2Connection::end_streams_at_stop_limit() {
    std::size_t reset = 0;
    for (const auto& [id, stream] : streams_) {
        if (stream->closed || stream->reset_sent)
            continue;
        stream->shed(NGHTTP2_CANCEL);
        ++reset;
    }
    KORB_DEBUG(kHttp2LogTarget,
               "HTTP/2 connection: still open {} ms into the stop, {} streams reset",
               limits_.stop_limit.count(), reset);
    ending("the stop's limit has passed");
    wake_writer();
}

// Once the stop has begun, every `watched` interval: a stream adds the interval to its quiet
// time when nothing of its answer went out and the client took nothing of the connection
// either: the socket's writes are held up, or the answer has no window left (a receive window
// kept at 0), or its handler may read no more of its request until the client takes its answers
// (`TransportLimits::connection_bytes`), while the client takes none of what is already
// on its way. A stream merely waiting its turn, or its window, while the client takes bytes is
// not held up by its client: that, or any frame sent, clears the stream's quiet time.
//
// The client takes bytes when a write completes or when the socket holds fewer untaken bytes
// than at the last look (`TakingWatch`). A write alone tells too little: the socket reports room
// only once about a third of its buffer is free, which a client reading slowly but steadily may
// take far longer than the limit to free, and a client whose windows are shut grants more only once
// it has read what it was sent. While the socket holds untaken bytes, the quiet time may reach
// `stop_unread_limit` (TCP shows the client's reading only in steps); otherwise the client has
// everything it was sent and `stop_stall_limit` applies.
void Http2Connection::check_stalls(Clock::duration watched) {
    if (session_ == nullptr || fatal_ || stalled_)
        return;
    const bool client_took = taking_->took(std::exchange(write_progressed_, false));
    const bool socket_blocked = write_in_flight_ && !client_took;
    socket_quiet_ = socket_blocked ? socket_quiet_ + watched : Clock::duration{};
    const auto limit = socket_blocked || taking_->untaken().value_or(0) > 0
                           ? limits_.stop_unread_limit
                           : limits_.stop_stall_limit;
    const bool connection_window_shut = nghttp2_session_get_remote_window_size(session_) <= 0;
    // Streams whose answer is waiting for the client to take it; a stream that waits for its
    // handler, or for the rest of its request, is not the client's to hold up.
    for (auto& [id, stream] : streams_) {
        if (stream->reset_sent)
            continue;
        const bool window_shut = stream->data_pending() &&
                                 (connection_window_shut ||
                                  nghttp2_session_get_stream_remote_window_size(session_, id) <= 0);
        // A handler that may read no more of its request until the client takes its answers
        // is held up by the client as much as an answer that cannot go out.
        const bool waits = stream->waiting_for_room();
        if (stream->progress_seen() || (!stream->output_pending() && !waits))
            stream->quiet = {};
        else if (socket_blocked || ((window_shut || waits) && !client_took))
            stream->quiet += watched;
        else
            stream->quiet = {};  // the client reads: this answer waits its turn or its window
        if (stream->quiet >= limit) {
            KORB_DEBUG(kHttp2LogTarget,
                       "HTTP/2 stream {}: no progress of the answer seen for {} ms of the "
                       "stop, stream reset",
                       id, limit.count());
            reset_stream(*stream, NGHTTP2_CANCEL);
        }
    }
    // The socket takes nothing: nothing can reach this client any more, whatever is left.
    if (socket_quiet_ >= limits_.stop_unread_limit) {
        KORB_DEBUG(kHttp2LogTarget,
                   "HTTP/2 connection: no progress seen for {} ms of the stop, connection "
                   "closed",
                   limits_.stop_unread_limit.count());
        stalled_ = true;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
}

std::function<bool(std::string_view)> Http2Connection::closing_check() const {
    if (!closing_ping_sent_)
        return {};
    return [watch = closing_watch_](std::string_view bytes) { return watch->see(bytes); };
}

void Http2Connection::begin_stop() {
    if (session_ == nullptr)
        return;
    if (!stopping_) {
        stopping_ = true;
        stop_began_ = Clock::now();
        end_begun_.notify();
    }
    // Streams the client opened up to now are finished; later ones are refused.
    go_away();
}

void Http2Connection::go_away() {
    if (goaway_last_)
        return;
    goaway_last_ = nghttp2_session_get_last_proc_stream_id(session_);
    KORB_DEBUG(kHttp2LogTarget,
               "HTTP/2 connection: goes away after stream {}, later streams are refused",
               *goaway_last_);
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, *goaway_last_, NGHTTP2_NO_ERROR, nullptr, 0);
    wake_writer();
}

void Http2Connection::finish_connection() {
    // The connection is over: every open exchange has lost its client.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        stream->drop_output();
        stream->set_closed();
        stream->mark_gone({StreamError::Kind::ConnectionLost, 0});
    }
}

void Http2Connection::cut(std::string_view why) {
    KORB_DEBUG(kHttp2LogTarget, "HTTP/2 connection: closed at once ({}), holding {} bytes", why,
               budget_.held());
    stalled_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    // Whichever of its loops waits for something else than the socket ends too.
    reader_wake_.notify();
    wake_writer();
}

}  // namespace korb_agent::net

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
