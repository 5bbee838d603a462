// One HTTP/2 connection: an nghttp2 server session driven on the connection's strand.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log/log.hpp"
#include "agent/net/budget.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/http2_frames.hpp"
#include "agent/net/http2_memory.hpp"
#include "agent/net/http2_stream.hpp"
#include "agent/net/log_target.hpp"
#include "agent/net/router.hpp"
#include "agent/net/strand_event.hpp"

namespace korb_agent::net {

class Http2Connection final : public BudgetTransport {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kReadChunk = 16 * 1024;
    // What one gathered write of the connection carries at most (a frame started below it goes in
    // whole). Frame bytes the session serialises are copied into the batch; the payload of a DATA
    // frame is held where the answer left it.
    static constexpr std::size_t kWriteBatch = 256 * 1024;
    // The room for copied bytes a connection keeps between its writes, which its charge covers;
    // beyond it, copied bytes and the buffer's room count while the buffer has them, and the
    // buffer goes once the connection has nothing more to write.
    static constexpr std::size_t kKeptCopyCapacity = 4 * 1024;
    // While a write waits, the frames the session makes of what the client sends are gathered
    // behind it, up to this much (a frame begun below it goes in whole), as the client's bytes are
    // read: so every frame the session makes, its resets, its acknowledgements and its own GOAWAY
    // included, is known as it is made, and goes out in order once the write has ended. Answers
    // wait in their streams meanwhile (but for a DATA frame the session had begun). It holds more
    // than a client may have the session make before the connection ends (a thousand
    // acknowledgements, `kMostAcksOwed`, and as many resets, `TransportLimits::reset_burst`,
    // beside that frame). A connection whose session has more than that to send reads no more
    // until the write has ended, and what its client sent of new streams meanwhile is kept
    // (`new_streams_wait`). So a connection whose client takes nothing holds beyond its limit no
    // more than the answer of a handler that went on as it reached it (a handler reads on while
    // its connection holds no answer), this batch and a frame begun below it, at most a read
    // (`kReadChunk`) kept, and the refusals its session holds (`kMostQueuedAtLimit`).
    static constexpr std::size_t kAheadBatch = 64 * 1024;
    // While the server holds its limit, a header block in progress that holds this much is read
    // no further (a client sends a whole block at once: one that has yet to finish so large a
    // block is taken back with its connection).
    static constexpr std::size_t kBlockWhileOver = 16 * 1024;
    // While new streams wait (`new_streams_wait`), what a client sends of them is kept
    // (`NewWorkHold`), up to this much: beyond it, nothing more is read until they are taken
    // again, unless a call the connection has begun waits for what its client sends next (then
    // what is kept is refused, so that the rest is read).
    static constexpr std::size_t kMostKept = kReadChunk;
    // At its limit a connection refuses new streams, and the session keeps each refusal (the
    // stream's state and its RST_STREAM, some 400 bytes) until it is written: a read of bare
    // HEADERS frames (some 20 bytes each) would queue some 800 of them. Once its session holds
    // this many frames to send, what the client sends of new streams waits (kept) until they have
    // gone, and nothing more is read meanwhile: the refusals go out this many at a time.
    static constexpr std::size_t kMostQueuedAtLimit = 32;
    // What the session keeps of a stream refused at its HEADERS until its refusal is written, at
    // most (its state and the RST_STREAM queued).
    static constexpr std::size_t kQueuedRefusalBytes = 512;

    Http2Connection(Socket& socket, const Router& router, ConnectionControl& control,
                    ConnectionBudget& budget, boost::asio::any_io_executor ex)
        : socket_(socket),
          router_(router),
          control_(control),
          budget_(budget),
          limits_(budget.limits()),
          ex_(std::move(ex)),
          idle_watch_(socket_, budget_, ex_),
          flush_(ex_),
          reader_wake_(ex_),
          children_done_(ex_),
          end_begun_(ex_) {}

    ~Http2Connection() {
        let_go(batch_);
        let_go(ahead_);
        budget_.remove(copy_room_counted_);
        budget_.attach(nullptr);
        if (session_ != nullptr)
            nghttp2_session_del(session_);
    }

    Awaitable<void> run(std::string initial);
    // After `run`: what the end of the connection waits for (`close_after_peer`).
    std::function<bool(std::string_view)> closing_check() const;

    // Stream side.
    nghttp2_session* session() const { return session_; }
    ConnectionBudget& budget() const { return budget_; }
    const TransportLimits& limits() const { return limits_; }
    void wake_writer() { flush_.notify(); }
    // While a write waits, the session's frames are gathered behind it, but for answers'
    // DATA: a stream whose answer waits (`Http2Stream::produce`) goes on once the write has ended.
    bool gathering_ahead() const { return gathering_ahead_; }
    void resume_after_write(std::int32_t id) { resume_after_write_.push_back(id); }
    void consume(std::int32_t id, std::size_t n) {
        if (session_ == nullptr || n == 0)
            return;
        nghttp2_session_consume(session_, id, n);
        wake_writer();
    }
    // Ends the stream with RST_STREAM `error_code` (once).
    void reset_stream(Http2Stream& stream, std::uint32_t error_code);
    const boost::asio::any_io_executor& executor() const { return ex_; }

    std::size_t reading() const { return reading_; }
    // The reader reads nothing for now: what its client sends waits in the socket.
    bool reading_paused() const { return reading_paused_; }
    // A stream was refused for the requests being read (logged once until they fall below the
    // limit).
    void note_requests_held_back() {
        if (requests_held_back_)
            return;
        requests_held_back_ = true;
        KORB_DEBUG(kHttp2LogTarget,
                   "HTTP/2 connection: the requests being read hold {} bytes, streams refused "
                   "until they are answered",
                   reading_);
    }
    // The handler of `stream` may read `n` more bytes of its request: the requests being read
    // hold less than `connection_request_bytes` with them, or `stream` has read the most of
    // them (one request always goes on).
    bool may_read(const Http2Stream& stream, std::size_t n) const {
        if (reading_ + n <= limits_.connection_request_bytes)
            return true;
        return std::none_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
            return entry.second->read_unanswered > stream.read_unanswered;
        });
    }
    // Bytes of the request of `stream` that arrived (and counted) go to its handler: they count
    // on until it answers.
    void read_by(Http2Stream& stream, std::size_t n) {
        stream.read_unanswered += n;
        reading_ += n;
    }
    // The handler of `stream` has answered (or ended): what it read is no longer held for it.
    void answered(Http2Stream& stream) {
        reading_ -= stream.read_unanswered;
        budget_.remove(std::exchange(stream.read_unanswered, 0));
        if (requests_held_back_ && reading_ < limits_.connection_request_bytes)
            requests_held_back_ = false;
    }
    // An answer was queued on stream `id`, which its client has given no window: the client
    // holds it up.
    void note_held_up(std::int32_t id) {
        holds_up_ = true;
        holds_up_by_ = id;
        holds_up_seen_ = Clock::now();
    }
    // Stream `id` made progress (0: the socket took some): a verdict that its client holds
    // something up, if that stream is what it held up, is looked at anew.
    void progress_of(std::int32_t id) {
        if (holds_up_ && holds_up_by_ == id)
            holds_up_seen_ = {};
    }

    // BudgetTransport
    bool holds_up() override;
    HeldBytes survey() override;
    void shed(const ShedAsk& ask) override;
    void room() override;
    bool evict() override;

  private:
    bool init_session();
    Awaitable<void> reader(std::string initial);
    Awaitable<void> writer();
    Awaitable<boost::system::error_code> write_all(std::vector<boost::asio::const_buffer>& buffers);
    // A batch of what the session sends, in the order it goes out: frame bytes the session
    // serialised, copied into `copied`, and DATA payloads, held in `segments`.
    struct Batch {
        std::string copied;
        std::vector<OutSegment> segments;
        std::size_t bytes = 0;           // copied and held
        std::size_t data = 0;            // of them, the answers' bytes (DATA payloads)
        std::size_t copied_counted = 0;  // of `copied`, what counts until the batch has gone
        std::size_t acks = 0;            // acknowledgements of the client's PINGs and SETTINGS
        bool empty() const { return segments.empty(); }
    };
    // The batch the session's frames go to now: the next write's, or while a write waits the
    // one gathered ahead of it.
    Batch& gathering() { return gathering_ahead_ ? ahead_ : batch_; }
    // Whether the batch the frames go to takes no more (a frame begun below its size goes in
    // whole).
    bool gathering_full();
    void copy_out(const std::uint8_t* data, std::size_t len);
    // Copied bytes count until their batch has gone, beyond the few that the connection's charge
    // covers for the batch being written.
    void count_copied(Batch& batch);
    // The copy buffers' room beyond the bytes of the batches in them (a batch of many small
    // frames leaves it large) and beyond what the connection's charge covers counts besides.
    void count_copy_room();
    // While a write waits: what the session has to send next goes to the batch ahead, up to
    // `kAheadBatch`.
    void gather_ahead();
    // Once the last write has ended: what was gathered ahead of it becomes the next write's.
    void take_ahead();
    // Lets go of what `batch` carried, once written (or never to be).
    void let_go(Batch& batch);
    // The session reads no more (it has ended, after a GOAWAY of its own or the connection's):
    // the connection ends.
    void note_session_end();
    // One more stream reset by the agent for its client's fault (`TransportLimits::reset_burst`);
    // false once beyond the limit, the session then being ended (GOAWAY ENHANCE_YOUR_CALM).
    bool count_reset();
    // Whether its client's RST_STREAM of stream `id` (an open stream, or one closed) is premature
    // (`TransportLimits::premature_resets_least`): the stream is open, was not reset by the agent,
    // nothing of its answer has gone out (`Http2Stream::answering`), and it opened less than
    // `premature_reset_time` ago.
    bool reset_is_premature(std::int32_t id);
    // One more stream its client has reset prematurely (`never_opened`: a reset of a stream it has
    // not opened, which `hold_` drops before the session sees it); false once the client is
    // beyond the judgement (`premature_`), the session then being ended (GOAWAY
    // ENHANCE_YOUR_CALM, by `failure_code_` for a reset the session has received, at once for one
    // dropped).
    bool premature_reset(bool never_opened);
    // Ends the session for the streams its client has had reset (`why`, logged at DEBUG): by
    // `failure_code_` when `in_receive` (from within a callback of the session), at once
    // otherwise; false.
    bool end_for_resets(std::string why, bool in_receive);
    // From the stop, or from the connection's end on: the bound of what is left (see
    // `check_stalls`, `TransportLimits::stop_limit` and `close_linger`).
    Awaitable<void> end_watch();
    void check_stalls(Clock::duration watched);
    // The stop has lasted `stop_limit`: every stream still open is reset, and the connection
    // ends.
    void end_streams_at_stop_limit();
    // The connection ends (`why`): what it still has to write has `close_linger`.
    void ending(const char* why);
    // Its session has failed: it reads no more, and ends.
    void fail(const char* why) {
        fatal_ = true;
        ending(why);
    }
    // Hands what the client sent to the session, what it sends of new work once the server takes
    // it (`hold_`), its header blocks whole (`gate_`); false once the connection can read no
    // more.
    bool receive(std::string_view bytes);
    // Whether a frame that would open a stream is kept now (`new_streams_wait`); a connection
    // kept from new work by the server hears once it takes new work again.
    bool holding_new_streams(std::int32_t stream);
    // Hands what goes on (`hold_`) to the session through the gate; false once the connection can
    // read no more.
    bool pass_on(std::string_view bytes);
    // The server takes new work again, or the write that held the session's frames back has
    // ended: what was kept of it goes on.
    void release_kept();
    // Whether what the client sends of new streams waits now (`hold_`): the server takes no new
    // work; or a write waits and the session's frames fill the batch gathered behind it, or the
    // connection holds its limit (its refusals could not go out, and the session would keep them
    // meanwhile: some 400 bytes each); or the connection holds its limit and its session has
    // refusals enough to send (`refusals_wait`).
    bool new_streams_wait() const {
        return !budget_.server_admits() ||
               (write_in_flight_ && (ahead_full_ || budget_.at_limit())) || refusals_wait();
    }
    // Whether a call the connection has begun waits for what its client sends next: the rest of
    // its request, or a window update for its answer (the stream's or the connection's).
    bool begun_waits_on_client() const;
    // Refuses what is kept of new streams (RST_STREAM REFUSED_STREAM: nothing of them ran, and
    // their client may send them again), at a round's request or to read on; what it held.
    std::size_t refuse_kept(const char* why);
    // The connection closes at a round's request, with all it holds: idle, as one making room for
    // a newcomer does (`go_away_idle`); otherwise at once.
    void close_whole();
    // Idle, the connection goes away (GOAWAY, naming the last stream it processed; `why` for the
    // log); false when it is not idle.
    bool go_away_idle(const char* why);
    // At the connection's limit, the session holds `kMostQueuedAtLimit` frames to send already
    // (what a new stream would add is its refusal).
    bool refusals_wait() const {
        return session_ != nullptr && budget_.at_limit() &&
               nghttp2_session_get_outbound_queue_size(session_) >= kMostQueuedAtLimit;
    }
    // Hands bytes to the session as they are; false once the session failed or wants no more.
    bool feed(std::string_view bytes);
    // Why the reader reads no more for now; null when it reads.
    const char* reading_held_back();
    // A header block has begun: it has `header_timeout` to end.
    void watch_block();
    void start_request(const std::shared_ptr<Http2Stream>& stream);
    // Looks at what the client has taken of the socket and of the answers sent (`socket_pace_`,
    // `answer_pace_`).
    void look_at_socket(Clock::time_point now);
    // Whether a write has waited for `held_up_after`, its client taking nothing of the socket
    // meanwhile (as far back as its pace is measured). Looked at first.
    bool socket_stuck() const {
        return write_in_flight_ && socket_pace_.waited() >= limits_.held_up_after &&
               socket_pace_.took_nothing() && !writable_now(socket_);
    }
    // Whether the client has left what waits for the socket or the connection's window waiting
    // for `held_up_after`, and takes so little of it that it would take longer than
    // `slowest_taking` to take what its waiting answers keep: their bytes, and the charges of their
    // streams and of the calls that wait for room behind them (a call that waits for its answer
    // keeps some 8 KiB for an answer of a few hundred bytes). Looked at first.
    bool client_slow() const {
        return answer_pace_.waited() >= limits_.held_up_after &&
               answer_pace_.slower_than(kept_by_waiting_answers(), limits_.slowest_taking);
    }
    std::size_t kept_by_waiting_answers() const;
    // Whether a header block is on its way and its client's to finish: the reader has read all
    // it sent, or holds it back for the block's size (while the server holds its limit).
    bool block_waits_on_client() const {
        return gate_.in_progress() && (gate_.held() >= kBlockWhileOver || nothing_unread());
    }
    // Whether such a block is not whole `held_up_after` after its first byte: its client holds it
    // up, and the connection with it (nothing else can come on it before the block's end).
    bool block_held_up(Clock::time_point now) const {
        return block_waits_on_client() && now - gate_.began() >= limits_.held_up_after;
    }
    // Whether the socket holds nothing that the client has sent and the reader has not read.
    bool nothing_unread() const {
        boost::system::error_code ec;
        return socket_.available(ec) == 0 || ec;
    }
    // The connection's streams as a round sees them at `now`.
    struct Streams {
        // Those its client holds up and, when there are any, those whose handlers wait for room:
        // they wait for that client too.
        std::vector<Http2Stream*> held_up;
        std::vector<Http2Stream*> waiting;  // on their client, not held up (yet)
        std::vector<Http2Stream*> rest;     // at work
        std::vector<Http2Stream*> taking;   // answers their client takes as they come
        std::vector<Http2Stream*> going;    // reset already, their charges waiting for the reset
        // Reset a while ago (`lagging_after`), the reset still not out: their client holds that
        // up.
        std::vector<Http2Stream*> reset_held_up;
    };
    Streams sort_streams(Clock::time_point now, bool client_slow) const;
    // Of the streams sorted, those a round may take back part by part when what no client holds
    // up must come down (not those held up, nor those going), as a round sees each.
    struct Part {
        Http2Stream* stream;
        HeldPart told;
    };
    std::vector<Part> parts(const Streams& sorted, Clock::time_point now) const;
    // Resets `streams` at the server's request, in their order, until they have let go of
    // `bytes`; what they let go of.
    std::size_t shed_streams(const std::vector<Http2Stream*>& streams, std::size_t bytes);
    // Closes the connection at once: nothing left would reach its client.
    void cut(std::string_view why);

  public:
    // The handler of `stream` has ended (with `failure` when by an exception).
    void handler_done(Http2Stream& stream, std::exception_ptr failure);

  private:
    void finish_connection();
    void begin_stop();
    // The connection goes away (the stop, or its place was needed): GOAWAY, once, naming the
    // last stream the agent has begun to process; any later one is refused (`on_begin_headers`).
    void go_away();
    // Tells the budget whether the connection is idle: no stream open, nothing being written.
    void update_idle();

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                         const std::uint8_t*, std::size_t, std::uint8_t, void*);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                             std::size_t, void*);
    static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame*, int, void*);
    static ssize_t on_send(nghttp2_session*, const std::uint8_t*, std::size_t, int, void*);
    static int on_send_data(nghttp2_session*, nghttp2_frame*, const std::uint8_t*, std::size_t,
                            nghttp2_data_source*, void*);
    static int on_error(nghttp2_session*, int, const char*, std::size_t, void*);
    static int on_invalid_frame(nghttp2_session*, const nghttp2_frame*, int, void*);

    Http2Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    Socket& socket_;
    const Router& router_;
    ConnectionControl& control_;
    ConnectionBudget& budget_;
    const TransportLimits& limits_;
    boost::asio::any_io_executor ex_;
    IdleWatch idle_watch_;
    // When its last stream closed (or it began): its idleness counts from then.
    Clock::time_point last_exchange_end_ = Clock::now();
    // What the session allocates counts in the budget; it outlives the session.
    SessionMemory session_memory_{budget_};
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
    StrandEvent flush_;
    // Wakes the reader when it waits for the client to take what the socket holds.
    StrandEvent reader_wake_;
    // Request bytes that handlers have read and not answered yet.
    std::size_t reading_ = 0;
    bool requests_held_back_ = false;  // a stream refused since the requests last fit
    StrandEvent children_done_;
    std::size_t children_ = 0;
    bool reading_done_ = false;
    bool writing_done_ = false;
    bool fatal_ = false;
    std::shared_ptr<ClosingPingWatch> closing_watch_ = std::make_shared<ClosingPingWatch>();
    // A block's limits, as it comes and as it is decoded: twice what its fields may hold (a block
    // of fields beyond their limits is decoded and refused, as its stream is answered), in bytes
    // (on the wire, its frames' headers besides; decoded, as `max_header_bytes` counts them) and
    // in fields. Beyond them the connection ends, so that a block costs its decoder a bounded
    // work, whatever HPACK makes of it.
    static constexpr HeaderBlockGate::Limits block_limits(const TransportLimits& limits) {
        return {2 * std::size_t{limits.max_header_bytes} +
                    HeaderBlockGate::kMostFrames * HeaderBlockGate::kFrameHeader,
                2 * limits.max_header_fields};
    }
    static constexpr std::size_t decoded_limit(const TransportLimits& limits) {
        return 2 * std::size_t{limits.max_header_bytes};
    }
    // The longest name or value nghttp2's decoder takes: a longer one ends the session
    // (COMPRESSION_ERROR).
    static constexpr std::uint64_t kDecoderLongest = 65'536;
    HeaderBlockGate gate_{block_limits(limits_), budget_};
    NewWorkHold hold_{budget_};
    // While what was kept is refused (`refuse_kept`): the highest stream it opens.
    std::int32_t refuse_through_ = 0;
    // The reader reads nothing for now (`reading_held_back`): requests do not wait on their
    // clients meanwhile.
    bool reading_paused_ = false;
    bool long_field_told_ = false;
    // What the decoder has made of the header block being decoded: its fields, as
    // `max_header_bytes` counts them.
    std::size_t block_decoded_ = 0;
    // Why the session failed, when a callback failed it: the code of its GOAWAY and the line that
    // tells why.
    std::uint32_t failure_code_ = NGHTTP2_PROTOCOL_ERROR;
    std::string failure_why_;
    // The deadline of the header block in progress, and the block it was set for.
    boost::asio::steady_timer block_deadline_{ex_};
    Clock::time_point block_watched_{};
    // Gone with the connection: a deadline's handler that comes later finds it expired.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    bool closing_ping_sent_ = false;

    // The batch being written (or gathered for the next write), and while a write waits what the
    // session has to send after it (`gather_ahead`), which goes out first once the write has
    // ended.
    Batch batch_;
    Batch ahead_;
    bool gathering_ahead_ = false;
    std::vector<std::int32_t> resume_after_write_;
    bool ahead_full_ = false;  // the session had more to send than the batch ahead takes
    std::vector<boost::asio::const_buffer> buffers_;

    // The stop and the clients that take nothing of it, and the end of the connection: since
    // when, and why it ends.
    bool stopping_ = false;
    Clock::time_point stop_began_{};
    std::optional<Clock::time_point> ending_since_;
    const char* ending_why_ = nullptr;
    StrandEvent end_begun_;
    bool write_in_flight_ = false;
    bool write_progressed_ = false;  // a write completed since the stall check last looked
    // The bytes written to the socket so far, the pace at which the client takes them, and when
    // it last took some (as a write went on, or a look found it).
    std::size_t written_ = 0;
    // Of the bytes written, the answers' bytes up to where each batch ended; the answers' bytes
    // in all batches so far.
    AnswerMarks answer_marks_;
    std::size_t data_written_ = 0;
    // Of the answers' bytes, those taken, and when some last were.
    std::size_t taken_ = 0;
    Clock::time_point last_taken_at_{};
    // The pace at which the client takes what the socket holds for it (any frame), and at which
    // it takes the answers that wait for it (DATA), whatever holds them back: the socket, the
    // connection's window.
    TakingPace socket_pace_{8 * limits_.held_up_after};
    TakingPace answer_pace_{8 * limits_.held_up_after};
    // Whether the client holds up anything, as last looked at (`holds_up`), and which stream it
    // held up (0: the socket).
    bool holds_up_ = false;
    std::int32_t holds_up_by_ = 0;
    // The client held up streams that a round reset, and has given no window nor taken any
    // DATA since: whatever it is given now, it holds up too.
    bool held_up_before_ = false;
    Clock::time_point holds_up_seen_{};
    bool evicted_ = false;  // closed to make room for a new connection
    // Once GOAWAY is decided: the last stream it names. nghttp2 ignores later streams only once
    // the frame has gone out; until then they reach `on_begin_headers`, which refuses them.
    std::optional<std::int32_t> goaway_last_;
    std::size_t copy_room_counted_ = 0;
    // The acknowledgements the session owes the client's PINGs and SETTINGS, and those written:
    // beyond `kMostAcksOwed` owed and not written, wherever they wait (in the session, gathered
    // ahead), the client sends what it does not read, and the connection ends, as nghttp2 ends
    // one whose acknowledgements fill its own queue.
    static constexpr std::size_t kMostAcksOwed = 1000;
    std::size_t acks_owed_ = 0;
    std::size_t acks_written_ = 0;
    // The streams the agent has reset for its client's faults, as `TransportLimits::reset_burst`
    // bounds them; those its client has reset prematurely, as `TransportLimits::
    // premature_resets_least` judges them.
    ResetLimit resets_{limits_.reset_burst, limits_.reset_rate};
    PrematureResets premature_{limits_.premature_resets_least};
    bool session_end_told_ = false;
    bool client_goaway_ = false;         // its client has sent GOAWAY
    std::optional<TakingWatch> taking_;  // from the stop on
    Clock::duration socket_quiet_{};     // of the stop, how long the socket has taken nothing
    Clock::time_point last_check_;
    bool stalled_ = false;  // closed for taking nothing (at the stop, or at the server's limit)
};

}  // namespace korb_agent::net
