// The writer of an HTTP/2 connection: what the session sends, gathered into batches and written
// to the socket in one gathered write each (frame bytes copied, DATA payloads held where their
// answers left them), counted until written; while a write waits, the frames the session makes
// of what the client sends gathered behind it (`gather_ahead`); and what the socket shows of what
// the client takes.
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "agent/net/http2_connection.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: the coroutines of
// this file, to the pop at its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net {

namespace asio = boost::asio;

void Http2Connection::copy_out(const std::uint8_t* data, std::size_t len) {
    Batch& batch = gathering();
    if (batch.segments.empty() || !batch.segments.back().copied)
        batch.segments.push_back({true, batch.copied.size(), 0, {}});
    batch.segments.back().size += len;
    batch.copied.append(reinterpret_cast<const char*>(data), len);
    batch.bytes += len;
    count_copied(batch);
    count_copy_room();
}

void Http2Connection::count_copied(Batch& batch) {
    const std::size_t kept = &batch == &batch_ ? kKeptCopyCapacity : 0;
    const std::size_t counted = batch.copied.size() > kept ? batch.copied.size() - kept : 0;
    if (counted > batch.copied_counted)
        budget_.hold_answer(counted - batch.copied_counted);
    else
        budget_.let_go_answer(batch.copied_counted - counted);
    batch.copied_counted = counted;
}

void Http2Connection::count_copy_room() {
    static const std::size_t kInPlace = std::string().capacity();
    const std::size_t used = std::max(batch_.copied.size(), kKeptCopyCapacity);
    std::size_t room = batch_.copied.capacity() > used ? batch_.copied.capacity() - used : 0;
    if (ahead_.copied.capacity() > kInPlace)
        room += ahead_.copied.capacity() - ahead_.copied.size();
    if (room > copy_room_counted_)
        budget_.add(room - copy_room_counted_);
    else
        budget_.remove(copy_room_counted_ - room);
    copy_room_counted_ = room;
}

bool Http2Connection::gathering_full() {
    if (!gathering_ahead_)
        return batch_.bytes >= kWriteBatch;
    if (ahead_.bytes >= kAheadBatch)
        ahead_full_ = true;
    return ahead_full_;
}

// Every frame the session serialises itself: copied into the batch (valid only during the
// call), unless the batch is full.
ssize_t Http2Connection::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length,
                                 int, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (self->gathering_full())
        return NGHTTP2_ERR_WOULDBLOCK;
    self->copy_out(data, length);
    return static_cast<ssize_t>(length);
}

// A DATA frame whose payload `produce` left in its stream's queue: the frame header is copied,
// the payload is held as it is until written.
int Http2Connection::on_send_data(nghttp2_session*, nghttp2_frame* frame,
                                  const std::uint8_t* framehd, std::size_t length,
                                  nghttp2_data_source* source, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (self->gathering_full())
        return NGHTTP2_ERR_WOULDBLOCK;
    self->copy_out(framehd, 9);
    const std::size_t padlen = frame->data.padlen;
    if (padlen > 0) {
        const auto pad_length = static_cast<std::uint8_t>(padlen - 1);
        self->copy_out(&pad_length, 1);
    }
    static_cast<Http2Stream*>(source->ptr)->pull_payload(length, self->gathering().segments);
    self->gathering().bytes += length;
    if (padlen > 1) {
        static constexpr std::array<std::uint8_t, 256> kZeros{};
        self->copy_out(kZeros.data(), padlen - 1);
    }
    return 0;
}

void Http2Connection::gather_ahead() {
    if (!write_in_flight_ || session_ == nullptr || fatal_ || ahead_full_)
        return;
    gathering_ahead_ = true;
    const int rv = nghttp2_session_send(session_);
    gathering_ahead_ = false;
    if (rv != 0)
        fail("its session failed");
}

void Http2Connection::take_ahead() {
    ahead_full_ = false;
    for (const std::int32_t id : std::exchange(resume_after_write_, {})) {
        if (Http2Stream* stream = find(id);
            stream != nullptr && stream->deferred_ && !stream->closed) {
            stream->deferred_ = false;
            nghttp2_session_resume_data(session_, id);
        }
    }
    if (ahead_.empty())
        return;
    // The last write's batch has been let go: what was gathered ahead is the next one.
    budget_.let_go_answer(std::exchange(ahead_.copied_counted, 0));
    batch_ = std::move(ahead_);
    ahead_ = Batch{};
    count_copied(batch_);
    count_copy_room();
}

Awaitable<void> Http2Connection::writer() {
    while (true) {
        // What was gathered while the last write waited goes first; then everything else the
        // session has ready, up to the batch's size, in one gathered write.
        take_ahead();
        if (nghttp2_session_send(session_) != 0)
            fail("its session failed");
        note_session_end();
        if (!batch_.empty()) {
            buffers_.clear();
            for (const auto& segment : batch_.segments) {
                if (segment.copied)
                    buffers_.emplace_back(batch_.copied.data() + segment.begin, segment.size);
                else
                    buffers_.emplace_back(segment.payload.view().data(), segment.size);
            }
            // Where the batch ends among the bytes written, and the answers' bytes in it.
            answer_marks_.wrote(written_ + batch_.bytes, data_written_ += batch_.data);
            const auto failed = co_await write_all(buffers_);
            if (!failed)
                acks_written_ += batch_.acks;
            // The payloads are released once written.
            let_go(batch_);
            if (failed)
                break;
            continue;
        }
        // Nothing more to write for now: a batch's worth of copied bytes is not kept for an
        // idle connection.
        if (batch_.copied.capacity() > kKeptCopyCapacity) {
            std::string().swap(batch_.copied);
            count_copy_room();
        }
        update_idle();
        if (fatal_ || reading_done_)
            break;
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
            // Every stream has ended after a GOAWAY: the closing PING goes last, unless the
            // connection was idle and made room for another (its client has nothing to read).
            if (evicted_)
                break;
            buffers_.assign(1, asio::buffer(kClosingPing));
            closing_ping_sent_ = !co_await write_all(buffers_);
            break;
        }
        co_await flush_.wait();
    }
    // What was gathered for a write that will not come goes with it.
    let_go(ahead_);
    writing_done_ = true;
    reader_wake_.notify();
    // The last frame has gone out: the client reads the end after it. The reader stops; what
    // the client still sends stays in the socket until `close_after_peer` reads it, waiting for
    // the acknowledgement of the closing PING.
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    socket_.cancel(ignored);
}

Awaitable<boost::system::error_code> Http2Connection::write_all(
    std::vector<asio::const_buffer>& buffers) {
    if (stalled_)
        co_return asio::error::operation_aborted;
    // Closed for taking nothing: a write that was taken just before goes no further. Named: g++
    // 12 may destroy temporaries of a co_await expression twice.
    const std::span<asio::const_buffer> pieces(buffers);
    // The socket is looked at each time it takes a piece of the write: a write that has to wait
    // for room is where the client begins to have something waiting for it.
    const std::function<bool(std::size_t)> wrote = [this](std::size_t n) {
        write_progressed_ = true;
        written_ += n;
        look_at_socket(Clock::now());
        progress_of(0);
        return !stalled_;
    };
    write_in_flight_ = true;
    idle_watch_.set(false);
    const auto failed = co_await write_in_pieces(socket_, pieces, wrote);
    write_in_flight_ = false;
    reader_wake_.notify();
    co_return failed;
}

void Http2Connection::look_at_socket(Clock::time_point now) {
    // The client has something waiting for it while the socket holds bytes it has not taken (a
    // write that waits only for the agent to learn that it has completed is not the client's
    // doing), or while it leaves the connection's window shut on answers.
    const std::size_t untaken = std::min(written_, untaken_bytes(socket_).value_or(0));
    const bool waiting = untaken > 0 || (session_ != nullptr &&
                                         nghttp2_session_get_remote_window_size(session_) <= 0 &&
                                         budget_.answers() > 0);
    socket_pace_.look(now, written_ - untaken, untaken > 0);
    const std::size_t taken = answer_marks_.taken(written_ - untaken);
    if (taken > taken_) {
        taken_ = taken;
        last_taken_at_ = now;
    }
    answer_pace_.look(now, taken, waiting);
}

void Http2Connection::let_go(Batch& batch) {
    for (const auto& segment : batch.segments) {
        if (segment.copied)
            continue;
        if (const void* owner = segment.payload.shared_owner())
            budget_.let_go_shared(owner);
        else
            budget_.let_go_answer(segment.size);
    }
    budget_.let_go_answer(std::exchange(batch.copied_counted, 0));
    batch.segments.clear();
    batch.copied.clear();
    batch.bytes = 0;
    batch.data = 0;
    batch.acks = 0;
    count_copy_room();
}

}  // namespace korb_agent::net

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
