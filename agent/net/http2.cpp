// HTTP/2 with prior knowledge: an nghttp2 server session driven by the connection's strand.
//
// The connection runs two loops: the reader feeds received bytes to the session (whose
// callbacks create streams, queue request data and start one handler coroutine per request),
// the writer drains the session's output to the socket whenever something woke it. Each
// stream is both the RequestBody and the ResponseWriter of its exchange.
//
// Every stream ends: a frame of an answer that cannot be sent (a header block beyond what the
// session sends, a trailer block that cannot be queued) resets its stream with INTERNAL_ERROR,
// so the client sees the call end. Once the stop has begun, a stream whose answer makes no
// progress while its client takes nothing for `stop_stall_limit` (`stop_unread_limit` while the
// socket holds bytes the client has not taken) is reset with CANCEL, and a connection whose
// socket takes nothing for `stop_unread_limit`, with no other stream left, is closed at once.
//
// What the connection holds for its client counts in its `ConnectionBudget` (budget.hpp): each
// stream's charge and header fields from its HEADERS until it has closed and its handler has
// ended, each handler's charge while it runs, request bytes from their arrival until they are
// answered, and answers not taken (bytes shared with their owner once however many streams hold
// them). Beyond the connection's limit it gets no new work until its client takes some: new
// streams are refused with REFUSED_STREAM, handlers wait before they read more of their requests
// and go on one at a time once there is room, and while the socket takes nothing either the
// connection reads nothing more. When the server asks it to let go of what its client holds up,
// it resets those streams, the largest first (and closes once its client has taken nothing of
// the socket for as long and no such stream is left to reset); of the rest, when asked, the
// streams waiting on their client first. The requests that handlers have read and not answered
// are bounded on their own too: beyond their limit a stream whose handler would read more is
// refused, unless it has read the most. An idle connection asked for its place sends GOAWAY and
// closes.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/log/log.hpp"
#include "agent/net/budget.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/log_target.hpp"
#include "agent/net/strand_event.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What one gathered write of the connection carries at most (a frame started below it goes in
// whole). Frame bytes the session serialises are copied into the batch; the payload of a DATA
// frame is held where the answer left it.
constexpr std::size_t kWriteBatch = 256 * 1024;
// A DATA frame carrying at most this much is copied into the batch: a piece of its own costs
// more than the copy.
constexpr std::size_t kCopiedUpTo = 1024;
// The room for copied bytes a connection keeps between its writes, which its charge covers;
// beyond it, copied bytes count while they are written, and the buffer goes once the connection
// has nothing more to write.
constexpr std::size_t kKeptCopyCapacity = 4 * 1024;
// While the server holds its limit, a connection opens a new stream only against a credit: it
// has this many to begin with, and earns one for every answer its client has taken whole, up to
// the most. A client that takes its answers keeps its calls in flight; one that takes nothing
// gets no more than its first few while the others' answers fill the server.
constexpr std::size_t kFirstCredits = 8;
constexpr std::size_t kMostCredits = 8192;

using Clock = std::chrono::steady_clock;

class Http2Connection;

// The last frame of a connection that ends in order: a PING whose acknowledgement shows that the
// client has read every frame sent before it.
constexpr std::array<std::uint8_t, 8> kClosingPingData = {'k', 'o', 'r', 'b', '-', 'e', 'n', 'd'};
// The frame: length 8, type PING, no flags, stream 0, then the data.
constexpr std::array<char, 17> kClosingPing = [] {
    std::array<char, 17> frame{0, 0, 8, NGHTTP2_PING};
    for (std::size_t i = 0; i < kClosingPingData.size(); ++i)
        frame[9 + i] = static_cast<char>(kClosingPingData[i]);
    return frame;
}();

// Follows the frame boundaries of what the client sends (from its preface on) to find the
// acknowledgement of the closing PING, also after the session has stopped reading.
class ClosingPingWatch {
  public:
    // True once the acknowledgement has been seen, in `bytes` or before.
    bool see(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size() && !acked_) {
            if (preface_left_ > 0) {
                std::size_t n = std::min(preface_left_, bytes.size() - i);
                preface_left_ -= n;
                i += n;
            } else if (payload_left_ > 0) {
                std::size_t n = std::min(payload_left_, bytes.size() - i);
                for (std::size_t k = 0; capture_ && k < n; ++k)
                    data_[data_len_++] = static_cast<std::uint8_t>(bytes[i + k]);
                payload_left_ -= n;
                i += n;
                if (payload_left_ == 0 && capture_)
                    acked_ = data_ == kClosingPingData;
            } else {
                head_[head_len_++] = static_cast<std::uint8_t>(bytes[i++]);
                if (head_len_ < head_.size())
                    continue;
                head_len_ = 0;
                payload_left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) |
                                std::size_t{head_[2]};
                capture_ = head_[3] == NGHTTP2_PING && (head_[4] & NGHTTP2_FLAG_ACK) != 0 &&
                           payload_left_ == data_.size();
                data_len_ = 0;
            }
        }
        return acked_;
    }

  private:
    std::size_t preface_left_ = 24;  // the client connection preface
    std::array<std::uint8_t, 9> head_{};
    std::size_t head_len_ = 0;
    std::size_t payload_left_ = 0;
    bool capture_ = false;  // the frame is a PING acknowledgement
    std::array<std::uint8_t, 8> data_{};
    std::size_t data_len_ = 0;
    bool acked_ = false;
};

// Bytes of an answer on their way to the socket: owned, or shared with their owner. A piece
// split at a frame boundary is shared by both halves, so each lives until it has been written.
class OutBytes {
  public:
    OutBytes() = default;
    explicit OutBytes(std::string owned) : owned_(std::move(owned)) {}
    OutBytes(std::shared_ptr<const void> owner, std::string_view bytes)
        : owner_(std::move(owner)), shared_(bytes), shared_in_(true) {}

    // The owner that the handler shares these bytes with (other answers may hold them too);
    // null for bytes that the answer owns.
    const void* shared_owner() const { return shared_in_ ? owner_.get() : nullptr; }

    std::string_view view() const {
        return owner_ ? shared_ : std::string_view(owned_).substr(offset_);
    }
    std::size_t size() const { return view().size(); }
    void drop_front(std::size_t n) {
        if (owner_)
            shared_.remove_prefix(n);
        else
            offset_ += n;
    }
    // The first `n` bytes (fewer than `size()`), which the rest no longer holds.
    OutBytes take_front(std::size_t n) {
        if (!owner_) {
            auto owned = std::make_shared<const std::string>(std::move(owned_));
            shared_ = std::string_view(*owned).substr(offset_);
            owner_ = std::move(owned);
            owned_ = {};
            offset_ = 0;
        }
        OutBytes front(owner_, shared_.substr(0, n));
        front.shared_in_ = shared_in_;
        shared_.remove_prefix(n);
        return front;
    }

  private:
    std::string owned_;
    std::size_t offset_ = 0;  // of `owned_`, already gone
    std::shared_ptr<const void> owner_;
    std::string_view shared_;
    bool shared_in_ = false;  // handed over shared (not made shared by `take_front`)
};

// One part of a connection's gathered write: bytes copied into the batch, or a DATA payload.
// A payload counts among what the connection holds until the write has ended: its bytes when
// the answer owned them, or one piece of their owner.
struct OutSegment {
    bool copied = false;
    std::size_t begin = 0;  // copied: the part of the batch's copied bytes
    std::size_t size = 0;
    OutBytes payload;
};

class Http2Stream final : public RequestBody,
                          public ResponseWriter,
                          public std::enable_shared_from_this<Http2Stream> {
  public:
    Http2Stream(Http2Connection& conn, std::int32_t id, const asio::any_io_executor& ex);

    // RequestBody
    Awaitable<StreamResult<std::optional<std::string>>> read() override;
    bool finished() const override { return body_end_ && body_.empty(); }
    const Headers& trailers() const override { return trailers_; }
    std::optional<std::uint64_t> content_length() const override { return content_length_; }

    // ResponseWriter
    Awaitable<StreamResult<void>> send_head(ResponseHead head, bool end_stream) override;
    Awaitable<StreamResult<void>> write(std::string data) override;
    Awaitable<StreamResult<void>> write_pieces(BodyPieces data) override;
    Awaitable<StreamResult<void>> finish(Headers trailers) override;
    bool head_sent() const override { return head_sent_; }
    bool complete() const override { return complete_; }
    std::optional<StreamError> gone() const override { return gone_; }
    Awaitable<StreamError> wait_gone() override;

    // Connection side.
    // A header field was received; false when the stream's fields would hold more than
    // `max_header_bytes` with it (the field is dropped).
    bool on_header(std::string_view name, std::string_view value, bool trailer);
    void on_data(const std::uint8_t* data, std::size_t len);
    void on_end_stream();
    // Bytes of the request arrived (or its stream began).
    void on_request_bytes();
    void on_close(std::uint32_t error_code);
    void mark_gone(StreamError error);
    void on_answer_sent() {
        answer_sent_ = true;
        stop_request_if_unread();
    }
    // A frame of the answer has gone out (`data`: the bytes of a DATA frame).
    void on_progress(bool head, std::size_t data);
    // The handler has handed over something of its answer that has not gone out yet: its head,
    // data, or the end.
    bool output_pending() const {
        return head_sent_ && !answer_sent_ && (!head_out_ || out_bytes_ > 0 || end_requested_);
    }
    // What is pending is flow-controlled: the head has gone out, data or the end has not.
    bool data_pending() const { return output_pending() && head_out_; }
    // Whether a frame went out since the last call.
    bool take_progress() { return std::exchange(progressed_, false); }
    // How long, of the stop, the client has held this answer up (see `check_stalls`).
    Clock::duration quiet{};
    // Its handler starts / has ended: its charge counts meanwhile.
    void handler_started();
    void handler_ended();
    // Nobody reads the request any more (its handler has ended, or the stream was refused or
    // reset): what has arrived of it goes, and what still arrives is given back at once.
    void drop_request();
    // The answer still queued will never be sent (the stream or the connection has ended, and
    // nghttp2 has let go of any frame it was handed).
    void drop_output();
    // Reset at the server's request: everything it holds goes, but for its charge until the
    // reset has gone out, and the payload of a DATA frame already handed to nghttp2, which goes
    // out ahead of the reset.
    void shed();
    ssize_t produce(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
    // The payload of a DATA frame that `produce` left uncopied: the first `length` bytes queued.
    // They leave the stream's count and stay in the connection's until they are written.
    void take_out(std::size_t length, std::vector<OutSegment>& into);

    // What this stream holds for its client, as its connection counts it (bytes shared with
    // other streams aside).
    std::size_t own_bytes() const;
    // Its charge, while it still counts (a stream reset at the server's request keeps it until
    // nghttp2 has sent the reset and closed the stream).
    std::size_t charge() const { return fixed_released_ ? 0 : fixed(); }
    // Each owner its queued answer shares bytes with, once for each piece.
    template <class F>
    void for_each_shared(F f) const {
        for (const auto& piece : out_) {
            if (const void* owner = piece.shared_owner())
                f(owner);
        }
    }
    // Whether it waits on its client: a request not finished, or an answer not taken; and since
    // when.
    bool waits_on_client() const { return !body_end_ || output_pending(); }
    bool request_complete() const { return body_end_; }
    Clock::time_point waiting_since() const {
        if (body_end_)
            return answer_since_;
        return output_pending() ? std::min(request_since_, answer_since_) : request_since_;
    }
    // Whether its client holds it up at `now` (see `TransportLimits::held_up_after`), and by
    // what: a request the client has sent nothing more of for that long, while it could (the
    // agent keeps its window open); an answer whose window it keeps shut, taking so little
    // that what waits would last it longer than `slowest_taking`; an answer it has given no
    // window at all; or any answer waiting while the connection's client takes too little of
    // the socket or of the connection's window (`client_slow`). An answer waiting its turn while
    // its own window is open is the connection's to judge.
    enum class HeldUp { No, Request, Answer };
    HeldUp held_up(Clock::time_point now, bool client_slow) const;
    // Whether its answer's window has kept it back for `watched` at least and, at the pace its
    // client has taken it meanwhile, what waits would last longer than `slowest_taking`: held up
    // once it has waited long enough (`held_up`), a round takes it back before other waiting
    // answers meanwhile.
    bool slow_window(Clock::duration watched) const;

    std::int32_t id() const { return id_; }
    Http2Connection& connection() const { return conn_; }
    Request& request() { return request_; }
    asio::cancellation_signal& cancel_signal() { return cancel_; }
    bool headers_done = false;
    // The handler waits to read more until the client takes its answers.
    bool waiting_for_room() const { return room_wait_.has_value(); }
    // Request bytes the handler has read and not answered yet (see `TransportLimits::
    // connection_request_bytes`).
    std::size_t read_unanswered = 0;
    bool closed = false;
    bool reset_sent = false;  // by the agent, with an error code
    // The stream has closed (or its connection has ended).
    void set_closed();

  private:
    StreamResult<void> check_writable() const;
    Awaitable<StreamResult<void>> wait_writable();
    // Adds `bytes` to the answer's queue (then `queued`).
    void push_out(OutBytes bytes);
    // Something was added to the answer's queue: the end, or bytes.
    void queued();
    void stop_request_if_unread();
    // A piece of the answer is held / `n` bytes of it have left the queue (`whole`: all of it).
    void hold(const OutBytes& piece);
    void let_go(const OutBytes& piece, std::size_t n, bool whole);
    // The stream's charge and header fields: they go once it has closed and its handler has
    // ended.
    std::size_t fixed() const { return budget_.limits().stream_charge + header_bytes_; }
    void release_fixed();
    // The handler leaves the line of those waiting for room, if it is in it.
    void leave_line();

    Http2Connection& conn_;
    ConnectionBudget& budget_;
    std::int32_t id_;
    Request request_;
    std::optional<std::uint64_t> content_length_;

    std::deque<std::string> body_;
    std::size_t buffered_ = 0;    // the bytes in `body_`
    std::size_t unconsumed_ = 0;  // received bytes not yet returned to the flow-control window
    bool body_end_ = false;
    Headers trailers_;
    Headers pending_trailers_;

    // Counted: the stream's charge and header fields (as `max_header_bytes` counts them), and
    // whether its handler runs.
    std::size_t header_bytes_ = 0;
    bool fixed_released_ = false;
    bool handler_running_ = false;

    bool head_request_ = false;
    bool head_sent_ = false;
    bool complete_ = false;  // the handler has ended the response
    bool end_requested_ = false;
    bool deferred_ = false;
    bool request_dropped_ = false;
    bool answer_sent_ = false;  // the frame ending the response has gone out
    bool head_out_ = false;     // the response's header block has gone out
    bool progressed_ = false;   // a frame went out since the stall check last looked
    bool data_out_ = false;     // a DATA frame of the answer has gone out
    // The bytes of its DATA frames sent so far, and the pace at which its client takes them
    // while its answer waits (looked at as frames go out and as it is judged).
    std::size_t data_sent_ = 0;
    mutable TakingPace pace_;
    // Since when the client has sent nothing of the request; since when the answer has waited
    // with nothing of it going out.
    Clock::time_point request_since_ = Clock::now();
    Clock::time_point answer_since_;
    bool stop_sent_ = false;
    Headers out_trailers_;
    std::deque<OutBytes> out_;
    std::size_t out_bytes_ = 0;
    // Of `out_bytes_`, the first: the payload of a DATA frame that `produce` handed to nghttp2
    // uncopied and that its writer has not taken yet (nghttp2 keeps such a frame while the
    // connection's batch is full, and sends it before anything queued after it).
    std::size_t handed_ = 0;
    std::size_t owned_out_ = 0;  // of `out_bytes_`: bytes the answer owns
    // The handler's place in `ConnectionBudget`'s line while it waits for room.
    std::optional<ConnectionBudget::Place> room_wait_;

    std::optional<StreamError> gone_;
    StrandEvent readable_;
    StrandEvent writable_;
    StrandEvent gone_event_;
    asio::cancellation_signal cancel_;

    friend class Http2Connection;
};

class Http2Connection final : public BudgetTransport {
  public:
    Http2Connection(Socket& socket, const Router& router, ConnectionControl& control,
                    ConnectionBudget& budget, asio::any_io_executor ex)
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
          stop_begun_(ex_) {}

    ~Http2Connection() {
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
    void consume(std::int32_t id, std::size_t n) {
        if (session_ == nullptr || n == 0)
            return;
        nghttp2_session_consume(session_, id, n);
        wake_writer();
    }
    // Ends the stream with RST_STREAM `error_code` (once).
    void reset_stream(Http2Stream& stream, std::uint32_t error_code);
    const asio::any_io_executor& executor() const { return ex_; }

    std::size_t reading() const { return reading_; }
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
    void shed(std::size_t held_up, std::size_t waiting, std::size_t others) override;
    void room() override { reader_wake_.notify(); }
    bool evict() override;

  private:
    bool init_session();
    Awaitable<void> reader(std::string initial);
    Awaitable<void> writer();
    Awaitable<boost::system::error_code> write_all(std::vector<asio::const_buffer>& buffers);
    void copy_out(const std::uint8_t* data, std::size_t len);
    Awaitable<void> stall_watch();
    void check_stalls(Clock::duration watched);
    bool feed(const std::uint8_t* data, std::size_t len);
    void start_request(const std::shared_ptr<Http2Stream>& stream);
    // Looks at what the client has taken of the socket (`socket_pace_`).
    void look_at_socket(Clock::time_point now);
    // Whether a write has waited for `held_up_after`, its client taking nothing of the socket
    // meanwhile (as far back as its pace is measured). Looked at first.
    bool socket_stuck() const {
        return write_in_flight_ && socket_pace_.waited() >= limits_.held_up_after &&
               socket_pace_.took_nothing() && !writable_now(socket_);
    }
    // Whether the client has left what waits for the socket or the connection's window waiting
    // for `held_up_after`, and takes so little of it that it would take longer than
    // `slowest_taking` to take it all. Looked at first.
    bool client_slow() const {
        return socket_pace_.waited() >= limits_.held_up_after &&
               socket_pace_.slower_than(budget_.answers(), limits_.slowest_taking);
    }
    // The connection's streams as a round sees them at `now`.
    struct Streams {
        // Those its client holds up and, when there are any, those whose handlers wait for room:
        // they wait for that client too.
        std::vector<Http2Stream*> held_up;
        std::vector<Http2Stream*> waiting;  // on their client, not held up (yet)
        std::vector<Http2Stream*> rest;
        std::vector<Http2Stream*> going;  // reset already, their charges waiting for the reset
    };
    Streams sort_streams(Clock::time_point now, bool client_slow) const;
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
    // Lets go of what the last write carried, once it has ended.
    void release_batch();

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

    Http2Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    Socket& socket_;
    const Router& router_;
    ConnectionControl& control_;
    ConnectionBudget& budget_;
    const TransportLimits& limits_;
    asio::any_io_executor ex_;
    IdleWatch idle_watch_;
    // When its last stream closed (or it began): its idleness counts from then.
    Clock::time_point last_exchange_end_ = Clock::now();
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
    bool closing_ping_sent_ = false;

    // The batch the writer gathers from the session: frame bytes copied into `copied_`, DATA
    // payloads held in `segments_`, in the order they go out.
    std::string copied_;
    std::vector<OutSegment> segments_;
    std::size_t batch_bytes_ = 0;
    std::vector<asio::const_buffer> buffers_;

    // The stop and the clients that take nothing of it.
    bool stopping_ = false;
    StrandEvent stop_begun_;
    bool write_in_flight_ = false;
    bool write_progressed_ = false;  // a write completed since the stall check last looked
    // The bytes written to the socket so far, the pace at which the client takes them, and when
    // it last took some (as a write went on, or a look found it).
    std::size_t written_ = 0;
    std::size_t taken_ = 0;
    Clock::time_point last_taken_at_{};
    TakingPace socket_pace_{8 * limits_.held_up_after};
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
    // Of the batch being written: the bytes copied into it that count, until the write has ended.
    std::size_t copied_counted_ = 0;
    std::size_t credits_ = kFirstCredits;
    std::optional<TakingWatch> taking_;  // from the stop on
    Clock::duration socket_quiet_{};     // of the stop, how long the socket has taken nothing
    Clock::time_point last_check_;
    bool stalled_ = false;  // closed for taking nothing (at the stop, or at the server's limit)
};

// ---- stream ---------------------------------------------------------------------------------

Http2Stream::Http2Stream(Http2Connection& conn, std::int32_t id, const asio::any_io_executor& ex)
    : conn_(conn),
      budget_(conn.budget()),
      id_(id),
      pace_(8 * conn.limits().held_up_after),
      readable_(ex),
      writable_(ex),
      gone_event_(ex) {
    budget_.add(fixed());
}

bool Http2Stream::on_header(std::string_view name, std::string_view value, bool trailer) {
    const std::size_t bytes = header_field_bytes(name.size(), value.size());
    if (header_bytes_ + bytes > conn_.limits().max_header_bytes)
        return false;
    header_bytes_ += bytes;
    budget_.add(bytes);
    if (trailer) {
        pending_trailers_.add(std::string(name), std::string(value));
        return true;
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
        return true;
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
    return true;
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
           (handler_running_ ? conn_.limits().handler_charge : 0) + buffered_ + read_unanswered +
           owned_out_;
}

Http2Stream::HeldUp Http2Stream::held_up(Clock::time_point now, bool client_slow) const {
    if (reset_sent || closed)
        return HeldUp::No;
    const auto limit = conn_.limits().held_up_after;
    nghttp2_session* session = conn_.session();
    // A request whose window the agent keeps shut (its handler reads no more of it for now)
    // cannot come on: that is not its client's doing. (The connection's window is the client's
    // to fill: what shuts it is what the client sent on its other streams.)
    if (!body_end_ && now - request_since_ >= limit &&
        nghttp2_session_get_stream_local_window_size(session, id_) > 0) {
        return HeldUp::Request;
    }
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
    budget_.add(conn_.limits().handler_charge);
}

void Http2Stream::handler_ended() {
    handler_running_ = false;
    budget_.remove(conn_.limits().handler_charge);
    // What it read is no longer held for it, whether or not its stream is still open.
    if (!request_dropped_)
        drop_request();
    release_fixed();
}

void Http2Stream::set_closed() {
    closed = true;
    release_fixed();
}

void Http2Stream::release_fixed() {
    if (fixed_released_ || !closed || handler_running_)
        return;
    fixed_released_ = true;
    budget_.remove(fixed());
}

void Http2Stream::leave_line() {
    if (room_wait_)
        budget_.leave_line(*std::exchange(room_wait_, std::nullopt));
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
    handed_ = 0;
    // Emptied first: a letting go that gives the connection room may start a waiting handler's
    // turn, which must not find these pieces still queued.
    auto out = std::move(out_);
    out_.clear();
    out_bytes_ = 0;
    for (const auto& piece : out)
        let_go(piece, piece.size(), true);
}

void Http2Stream::shed() {
    conn_.reset_stream(*this, NGHTTP2_ENHANCE_YOUR_CALM);
    if (handed_ == 0) {
        drop_output();
    } else {
        // nghttp2 sends the frame it was handed before the reset, and takes its payload from the
        // queue then (`take_out`): that stays; what follows it goes.
        conn_.answered(*this);
        std::deque<OutBytes> kept;
        OutBytes split;  // the rest of a piece the frame ends within
        for (std::size_t left = handed_; left > 0;) {
            auto& front = out_.front();
            if (front.size() <= left) {
                left -= front.size();
                kept.push_back(std::move(front));
            } else {
                kept.push_back(front.take_front(left));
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
    mark_gone({StreamError::Kind::Reset, NGHTTP2_ENHANCE_YOUR_CALM});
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

Awaitable<StreamResult<std::optional<std::string>>> Http2Stream::read() {
    bool had_turn = false;
    while (true) {
        if (!budget_.handler_may_go_on() && !gone_) {
            // The client has not taken its answers: what is left of the request waits, unread
            // (and its window shut), until it takes some and this handler's turn has come. A
            // handler whose turn came as the room went again keeps its place, the first.
            budget_.note_held_back();
            KORB_TRACE(kHttp2LogTarget,
                       "HTTP/2 stream {}: waits for the client to take its answers", id_);
            if (!room_wait_) {
                room_wait_ = budget_.enter_line(
                    [this] {
                        room_wait_.reset();
                        readable_.notify();
                    },
                    had_turn);
            }
            while (room_wait_ && !gone_) {
                co_await readable_.wait();
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none && !gone_) {
                    leave_line();
                    budget_.pass_turn();  // in case the turn had come to this one
                    co_return korb::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0});
                }
            }
            had_turn = !room_wait_;
            leave_line();
            continue;
        }
        // This handler goes on: the next one waiting for room may too.
        budget_.pass_turn();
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

namespace {

ssize_t data_source_read(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                         std::uint32_t* flags, nghttp2_data_source* source, void*) {
    return static_cast<Http2Stream*>(source->ptr)->produce(buf, length, flags);
}

// A header block as nghttp2 takes it: the fields point into `status` and `headers`, which must
// outlive it. A block of a few fields (every gRPC answer) needs no allocation.
class NvList {
  public:
    NvList(const std::string& status, const Headers& headers) {
        const std::size_t n = headers.size() + (status.empty() ? 0 : 1);
        if (n > small_.size()) {
            large_.resize(n);
            nva_ = large_.data();
        } else {
            nva_ = small_.data();
        }
        static const std::string kStatus = ":status";
        if (!status.empty())
            add(kStatus, status);
        for (const auto& h : headers)
            add(h.name, h.value);
    }
    NvList(const NvList&) = delete;
    NvList& operator=(const NvList&) = delete;

    const nghttp2_nv* data() const { return nva_; }
    std::size_t size() const { return size_; }

  private:
    void add(const std::string& name, const std::string& value) {
        nva_[size_++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    }

    std::array<nghttp2_nv, 8> small_;
    std::vector<nghttp2_nv> large_;
    nghttp2_nv* nva_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

ssize_t Http2Stream::produce(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (reset_sent) {
        // Nothing more goes out on a stream the agent has reset.
        deferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, out_bytes_);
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
        // The connection's writer takes the payload as it is (`take_out`).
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

void Http2Stream::take_out(std::size_t length, std::vector<OutSegment>& into) {
    handed_ = 0;
    out_bytes_ -= length;
    while (length > 0) {
        auto& front = out_.front();
        const std::size_t size = front.size();
        // The stream no longer holds these bytes; the connection counts them on for the batch
        // (`Http2Connection::release_batch`): a whole piece passes its count on, the front of a
        // split piece of a shared owner counts as one more piece of it.
        const std::size_t n = std::min(size, length);
        if (front.shared_owner() == nullptr)
            owned_out_ -= n;
        if (size <= length) {
            into.push_back({false, 0, size, std::move(front)});
            out_.pop_front();
        } else {
            auto piece = front.take_front(length);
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

Awaitable<StreamResult<void>> Http2Stream::write(std::string data) {
    if (auto ok = check_writable(); !ok)
        co_return ok;
    if (head_request_ || data.empty())
        co_return StreamResult<void>{};
    if (out_bytes_ >= kWriteHighWater || gone_) {
        if (auto ok = co_await wait_writable(); !ok)
            co_return ok;
    }
    push_out(OutBytes(std::move(data)));
    queued();
    co_return StreamResult<void>{};
}

Awaitable<StreamResult<void>> Http2Stream::write_pieces(BodyPieces data) {
    if (auto ok = check_writable(); !ok)
        co_return ok;
    if (head_request_ || data.empty())
        co_return StreamResult<void>{};
    if (out_bytes_ >= kWriteHighWater || gone_) {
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

// ---- connection -----------------------------------------------------------------------------

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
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
    // Read once: the sum may cross the limit meanwhile, and a credit spent must be one held.
    const bool over = self->budget_.server_over();
    if ((over && self->credits_ == 0) || !self->budget_.takes_new_work()) {
        // Refused before anything is held for it: the client may send it again once it has
        // taken its answers. Its header block is still decoded by the session (HPACK's state),
        // and dropped; whatever else arrives on it is given back to the connection's window.
        self->budget_.note_held_back();
        KORB_TRACE(kHttp2LogTarget,
                   "HTTP/2 stream {}: refused, the client has not taken its answers",
                   frame->hd.stream_id);
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_REFUSED_STREAM);
        self->wake_writer();
        return 0;
    }
    if (over)
        --self->credits_;
    auto stream = std::make_shared<Http2Stream>(*self, frame->hd.stream_id, self->ex_);
    static const auto kVersion = std::make_shared<const HttpVersion>(HttpVersion::Http2);
    stream->request().extensions.insert_shared(kVersion);
    stream->request().body = stream.get();
    nghttp2_session_set_stream_user_data(self->session_, frame->hd.stream_id, stream.get());
    self->streams_.emplace(frame->hd.stream_id, std::move(stream));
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
    Http2Stream* stream = self->find(frame->hd.stream_id);
    if (stream == nullptr)
        return 0;
    if (!stream->on_header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                           std::string_view(reinterpret_cast<const char*>(value), valuelen),
                           frame->headers.cat == NGHTTP2_HCAT_HEADERS && stream->headers_done)) {
        // Too large a header block: nghttp2 resets this stream, the connection goes on.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        // More room for one stream, or for all of them: whatever the client held up, it may
        // hold up no longer.
        self->held_up_before_ = false;
        self->holds_up_seen_ = {};
    }
    if (frame->hd.type == NGHTTP2_SETTINGS)
        self->holds_up_seen_ = {};  // the streams' windows may have changed
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end())
        return 0;
    auto stream = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done) {
        stream->headers_done = true;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            stream->on_end_stream();
        self->start_request(stream);
        return 0;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
        stream->on_end_stream();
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
    if (frame->hd.type == NGHTTP2_DATA)
        self->held_up_before_ = false;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    Http2Stream* stream = self->find(frame->hd.stream_id);
    if (stream == nullptr)
        return 0;
    stream->on_progress(frame->hd.type == NGHTTP2_HEADERS,
                        frame->hd.type == NGHTTP2_DATA ? frame->hd.length : 0);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream->on_answer_sent();
        self->credits_ = std::min(self->credits_ + 1, kMostCredits);
    }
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

// Copied bytes count until the batch has been written, beyond the few that the connection's
// charge covers.
void Http2Connection::copy_out(const std::uint8_t* data, std::size_t len) {
    if (segments_.empty() || !segments_.back().copied)
        segments_.push_back({true, copied_.size(), 0, {}});
    segments_.back().size += len;
    copied_.append(reinterpret_cast<const char*>(data), len);
    batch_bytes_ += len;
    const std::size_t counted =
        copied_.size() > kKeptCopyCapacity ? copied_.size() - kKeptCopyCapacity : 0;
    budget_.hold_answer(counted - copied_counted_);
    copied_counted_ = counted;
}

// Every frame the session serialises itself: copied into the batch (valid only during the
// call), unless the batch is full.
ssize_t Http2Connection::on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length,
                                 int, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (self->batch_bytes_ >= kWriteBatch)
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
    if (self->batch_bytes_ >= kWriteBatch)
        return NGHTTP2_ERR_WOULDBLOCK;
    self->copy_out(framehd, 9);
    const std::size_t padlen = frame->data.padlen;
    if (padlen > 0) {
        const auto pad_length = static_cast<std::uint8_t>(padlen - 1);
        self->copy_out(&pad_length, 1);
    }
    static_cast<Http2Stream*>(source->ptr)->take_out(length, self->segments_);
    self->batch_bytes_ += length;
    if (padlen > 1) {
        static constexpr std::array<std::uint8_t, 256> kZeros{};
        self->copy_out(kZeros.data(), padlen - 1);
    }
    return 0;
}

void Http2Connection::reset_stream(Http2Stream& stream, std::uint32_t error_code) {
    if (session_ == nullptr || stream.closed || stream.reset_sent)
        return;
    stream.reset_sent = true;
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
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_bytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          limits_.connection_window);
    return true;
}

void Http2Connection::start_request(const std::shared_ptr<Http2Stream>& stream) {
    ++children_;
    stream->handler_started();
    auto run = [](std::shared_ptr<Http2Stream> s, const Router& router) -> Awaitable<void> {
        co_await router.handle(s->request(), *s);
    };
    // The completion holds the stream alone: small enough for std::function to keep in place.
    start_request_task(ex_, request_task_name(stream->request()), run(stream, router_),
                       stream->cancel_signal().slot(), [stream](std::exception_ptr failure) {
                           stream->connection().handler_done(*stream, failure);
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
    if (--children_ == 0)
        children_done_.notify();
}

bool Http2Connection::feed(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        ssize_t rv = nghttp2_session_mem_recv(session_, data, len);
        if (rv < 0) {
            KORB_DEBUG(kHttp2LogTarget, "HTTP/2 session error: {}",
                       nghttp2_strerror(static_cast<int>(rv)));
            // nghttp2 has queued a GOAWAY where the protocol asks for one; make sure of it.
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
            fatal_ = true;
            return false;
        }
        data += rv;
        len -= static_cast<std::size_t>(rv);
    }
    return true;
}

Awaitable<void> Http2Connection::reader(std::string initial) {
    closing_watch_->see(initial);
    if (!feed(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size())) {
        reading_done_ = true;
        wake_writer();
        co_return;
    }
    wake_writer();
    std::array<std::uint8_t, kReadChunk> buf;
    while (!fatal_ && !writing_done_ && !stalled_) {
        // A client that takes nothing of what the socket holds, while the connection takes no
        // new work: nothing more is read from it (new streams would only be refused, and their
        // refusals could not go out either) until it takes some or there is room again.
        if (write_in_flight_ && !budget_.takes_new_work()) {
            budget_.note_held_back();
            KORB_DEBUG(kHttp2LogTarget,
                       "HTTP/2 connection: holds {} bytes, and the client takes nothing of the "
                       "socket: nothing more is read from it until it does",
                       budget_.held());
            co_await reader_wake_.wait();
            continue;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // The client has ended the connection, or it failed: it makes room for a newcomer.
            if (ec != asio::error::operation_aborted)
                budget_.ending();
            break;
        }
        closing_watch_->see(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
        if (!feed(buf.data(), n))
            break;
        wake_writer();
    }
    reading_done_ = true;
    wake_writer();
}

Awaitable<void> Http2Connection::writer() {
    while (true) {
        // Everything the session has ready, up to the batch's size, goes out in one gathered
        // write.
        if (nghttp2_session_send(session_) != 0)
            fatal_ = true;
        if (!segments_.empty()) {
            buffers_.clear();
            for (const auto& segment : segments_) {
                if (segment.copied)
                    buffers_.emplace_back(copied_.data() + segment.begin, segment.size);
                else
                    buffers_.emplace_back(segment.payload.view().data(), segment.size);
            }
            const auto failed = co_await write_all(buffers_);
            // The payloads are released once written.
            release_batch();
            if (failed)
                break;
            continue;
        }
        // Nothing more to write for now: a batch's worth of copied bytes is not kept for an
        // idle connection.
        if (copied_.capacity() > kKeptCopyCapacity)
            std::string().swap(copied_);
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
        const auto now = Clock::now();
        last_taken_at_ = now;
        look_at_socket(now);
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
    const std::size_t taken = written_ - untaken;
    if (taken > taken_) {
        taken_ = taken;
        last_taken_at_ = now;
    }
    socket_pace_.look(now, taken, waiting);
}

void Http2Connection::release_batch() {
    for (const auto& segment : segments_) {
        if (segment.copied)
            continue;
        if (const void* owner = segment.payload.shared_owner())
            budget_.let_go_shared(owner);
        else
            budget_.let_go_answer(segment.size);
    }
    budget_.let_go_answer(std::exchange(copied_counted_, 0));
    segments_.clear();
    copied_.clear();
    batch_bytes_ = 0;
}

void Http2Connection::update_idle() {
    idle_watch_.set(session_ != nullptr && !goaway_last_ && streams_.empty() && !write_in_flight_ &&
                        segments_.empty(),
                    last_exchange_end_);
}

Awaitable<void> Http2Connection::stall_watch() {
    auto cancelled = []() -> Awaitable<bool> {
        auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none;
    };
    while (!stopping_) {
        co_await stop_begun_.wait();
        if (co_await cancelled())
            co_return;
    }
    const auto step =
        std::max<Clock::duration>(limits_.stop_stall_limit / 8, std::chrono::milliseconds(1));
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
        check_stalls(std::min<Clock::duration>(now - last_check_, 2 * step));
        last_check_ = now;
    }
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
    bool only_reset_left = true;
    for (auto& [id, stream] : streams_) {
        if (stream->reset_sent)
            continue;
        const bool window_shut = stream->data_pending() &&
                                 (connection_window_shut ||
                                  nghttp2_session_get_stream_remote_window_size(session_, id) <= 0);
        // A handler that may read no more of its request until the client takes its answers
        // is held up by the client as much as an answer that cannot go out.
        const bool waits = stream->waiting_for_room();
        if (stream->take_progress() || (!stream->output_pending() && !waits))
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
            continue;
        }
        only_reset_left = false;
    }
    // The socket takes nothing, not even the resets: nothing can reach this client any more.
    if (only_reset_left && socket_quiet_ >= limits_.stop_unread_limit) {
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
        stop_begun_.notify();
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

bool Http2Connection::holds_up() {
    // Looked at anew at most this often (a stream whose client gives it no window is told at
    // once, `note_held_up`): new streams ask at every header block while the server holds its
    // limit. A verdict that the client holds something up goes at once when what it held up
    // makes progress (`progress_of`): a client that has just sent the rest of a request, or
    // taken an answer, holds that up no longer.
    constexpr auto kFresh = std::chrono::milliseconds(10);
    if (session_ == nullptr)
        return false;
    if (held_up_before_)
        return true;
    const auto now = Clock::now();
    if (now - holds_up_seen_ < kFresh)
        return holds_up_;
    holds_up_seen_ = now;
    look_at_socket(now);
    const bool stuck = socket_stuck();
    const bool slow = stuck || client_slow();
    holds_up_ = stuck;
    holds_up_by_ = 0;
    for (const auto& [id, stream] : streams_) {
        if (holds_up_)
            break;
        if (stream->held_up(now, slow) != Http2Stream::HeldUp::No) {
            holds_up_ = true;
            // A client slow to take the socket holds up every answer that waits: what it takes
            // of the socket is what may end that.
            holds_up_by_ = slow ? 0 : id;
        }
    }
    return holds_up_;
}

Http2Connection::Streams Http2Connection::sort_streams(Clock::time_point now,
                                                       bool client_slow) const {
    Streams sorted;
    std::vector<Http2Stream*> for_room;
    // An answer that waits its turn while the client takes others (the socket took some lately)
    // does not wait on its client: it goes with the rest, after what does. A stream whose small
    // window keeps it back at a trickle waits on its client all the same.
    const bool taking = now - last_taken_at_ < limits_.lagging_after();
    const auto waits_on_client = [&](const Http2Stream& stream) {
        if (!stream.waits_on_client())
            return false;
        return !(taking && stream.request_complete()) ||
               stream.slow_window(limits_.lagging_after());
    };
    for (const auto& [id, stream] : streams_) {
        if (stream->closed)
            continue;
        if (stream->reset_sent)
            sorted.going.push_back(stream.get());
        else if (stream->held_up(now, client_slow) != Http2Stream::HeldUp::No)
            sorted.held_up.push_back(stream.get());
        else if (stream->waiting_for_room())
            for_room.push_back(stream.get());
        else
            (waits_on_client(*stream) ? sorted.waiting : sorted.rest).push_back(stream.get());
    }
    for (auto* stream : for_room) {
        if (!sorted.held_up.empty())
            sorted.held_up.push_back(stream);
        else
            (waits_on_client(*stream) ? sorted.waiting : sorted.rest).push_back(stream);
    }
    return sorted;
}

HeldBytes Http2Connection::survey() {
    if (session_ == nullptr || fatal_)
        return {};
    if (stalled_)
        return {.going = budget_.held()};
    const auto now = Clock::now();
    look_at_socket(now);
    // A socket that takes nothing: nothing the connection holds reaches the client.
    if (socket_stuck())
        return {.held_up = budget_.held()};
    const Streams sorted = sort_streams(now, client_slow());
    HeldBytes held;
    for (const auto* stream : sorted.going)
        held.going += stream->own_bytes();
    const auto a_while = limits_.lagging_after();
    for (const auto* stream : sorted.waiting) {
        const bool lagging =
            now - stream->waiting_since() >= a_while || stream->slow_window(a_while);
        (lagging ? held.lagging : held.waiting) += stream->own_bytes();
    }
    // The other calls of a client that holds something up go before those of clients that do
    // not (a besieger's handlers at work before a reader's).
    if (!sorted.held_up.empty()) {
        for (const auto* stream : sorted.rest)
            held.lagging += stream->own_bytes();
    }
    std::size_t bytes = 0;
    std::unordered_map<const void*, std::size_t> shared_pieces;
    for (auto* stream : sorted.held_up) {
        bytes += stream->own_bytes();
        stream->for_each_shared([&](const void* owner) { ++shared_pieces[owner]; });
    }
    // Bytes shared with their owner go once every piece the connection holds of them is reset.
    for (const auto& [owner, pieces] : shared_pieces) {
        const auto held = budget_.shared(owner);
        if (held.pieces == pieces)
            bytes += held.bytes;
    }
    held.held_up = bytes;
    return held;
}

std::size_t Http2Connection::shed_streams(const std::vector<Http2Stream*>& streams,
                                          std::size_t bytes) {
    std::size_t freed = 0;
    std::size_t reset = 0;
    for (auto* stream : streams) {
        if (freed >= bytes)
            break;
        const std::size_t before = budget_.held();
        stream->shed();
        // Its charge goes once the reset is out.
        freed += before - budget_.held() + stream->charge();
        ++reset;
    }
    if (reset > 0) {
        budget_.count_shed(reset);
        KORB_DEBUG(kHttp2LogTarget,
                   "HTTP/2 connection: {} streams reset at the server's request ({} of the {} "
                   "bytes it held)",
                   reset, freed, budget_.held() + freed);
    }
    return freed;
}

void Http2Connection::shed(std::size_t held_up, std::size_t waiting, std::size_t others) {
    if (session_ == nullptr || fatal_ || stalled_)
        return;
    const auto now = Clock::now();
    look_at_socket(now);
    const bool stuck = socket_stuck();
    const bool slow = stuck || client_slow();
    Streams sorted = sort_streams(now, slow);
    auto& up = sorted.held_up;
    auto& waits = sorted.waiting;
    auto& rest = sorted.rest;
    if (held_up > 0 && stuck && up.empty()) {
        // Every stream it could reset has been: the resets cannot reach the client either.
        budget_.count_shed(1);
        cut("its client has taken nothing of the socket while the server holds its limit");
        return;
    }
    const auto largest_first = [](const Http2Stream* a, const Http2Stream* b) {
        return a->own_bytes() > b->own_bytes();
    };
    std::sort(up.begin(), up.end(), largest_first);
    std::sort(waits.begin(), waits.end(), [](const Http2Stream* a, const Http2Stream* b) {
        return a->waiting_since() < b->waiting_since();
    });
    std::sort(rest.begin(), rest.end(), largest_first);
    // Asked as what waits on the client (`survey`): the other calls of a client that holds
    // something up come after what waits on it.
    if (!up.empty()) {
        waits.insert(waits.end(), rest.begin(), rest.end());
        rest.clear();
    }
    // What its client holds up goes first, also when the round saw less of it (answers that
    // had not gone out yet), as far as all that was asked; then, as far as asked, what waits
    // on its client, what has waited the longest first, then the rest.
    const std::size_t asked = held_up + waiting + others;
    // A client whose answers it held up were reset holds up whatever it is given next, until it
    // gives some window or takes some DATA; one that held up a request only, not.
    const bool answers_held_up =
        slow || std::any_of(up.begin(), up.end(), [&](auto* stream) {
            return stream->held_up(now, false) == Http2Stream::HeldUp::Answer;
        });
    std::size_t freed = shed_streams(up, asked);
    held_up_before_ = held_up_before_ || (freed > 0 && answers_held_up);
    if (freed < asked && waiting + others > 0)
        freed += shed_streams(waits, std::min(waiting + others, asked - freed));
    if (freed < asked && others > 0)
        (void)shed_streams(rest, std::min(others, asked - freed));
    holds_up_seen_ = {};
    wake_writer();
}

void Http2Connection::cut(std::string_view why) {
    KORB_DEBUG(kHttp2LogTarget, "HTTP/2 connection: closed at once ({}), holding {} bytes", why,
               budget_.held());
    stalled_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

bool Http2Connection::evict() {
    if (session_ == nullptr || !streams_.empty() || evicted_ || goaway_last_)
        return false;
    // Streams the client has opened so far were all answered; any it opens now are refused
    // unprocessed, and it may open them again on another connection.
    evicted_ = true;
    KORB_DEBUG(kHttp2LogTarget, "HTTP/2 connection: idle, closed to make room for a new one");
    go_away();
    return true;
}

Awaitable<void> Http2Connection::run(std::string initial) {
    using namespace asio::experimental::awaitable_operators;
    if (!init_session())
        co_return;
    control_.set_on_stop([this] { begin_stop(); });
    if (control_.stop_requested())
        begin_stop();
    budget_.attach(this);
    update_idle();
    (void)co_await ((reader(std::move(initial)) && writer()) || stall_watch());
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

}  // namespace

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
