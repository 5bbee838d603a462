// One HTTP/2 exchange: a stream, its request as it comes and its answer as it goes out.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/net/budget.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/http_model.hpp"
#include "agent/net/strand_event.hpp"

namespace korb_agent::net {

class Http2Connection;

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
    OutBytes split_front(std::size_t n) {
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
    bool shared_in_ = false;  // handed over shared (not made shared by `split_front`)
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
                          public AnswerRoom,
                          public std::enable_shared_from_this<Http2Stream> {
  public:
    using Clock = std::chrono::steady_clock;
    // A DATA frame carrying at most this much is copied into the batch: a piece of its own
    // costs more than the copy.
    static constexpr std::size_t kCopiedUpTo = 1024;
    // An answer's own bytes beyond this much are queued in pieces of a frame's payload, as they
    // count: a byte short of the largest frame a client takes unless it says otherwise, so that
    // a piece with its string's terminator takes the allocator's 16 KiB (16 KiB and the
    // terminator would take its next size class, 20 KiB: a quarter more than counted).
    static constexpr std::size_t kWholeUpTo = 64 * 1024;
    static constexpr std::size_t kFramePiece = 16 * 1024 - 1;

    Http2Stream(Http2Connection& conn, std::int32_t id, const boost::asio::any_io_executor& ex);

    // RequestBody
    Awaitable<StreamResult<std::optional<std::string>>> read() override;
    bool finished() const override { return body_end_ && body_.empty() && !refused(); }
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

    // AnswerRoom
    Awaitable<bool> reserve(std::size_t bytes) const override;

    // Connection side.
    // A header field was received. The first that brings the stream's fields beyond
    // `max_header_bytes` or `max_header_fields` refuses the request (`refused`): from it on,
    // fields are counted, neither kept nor counted in the budget, so that the refusal can name
    // what the whole block holds.
    void on_header(std::string_view name, std::string_view value, bool trailer);
    // The request's fields crossed a limit: no handler may start for it, and one that has
    // started reads the end of its body as a failure (BadBody).
    bool refused() const { return crossed_ != Crossed::None; }
    // At the end of a header block of a refused request: logs the refusal at DEBUG (the limit
    // crossed and what the fields hold against it) the first time, and tells whether it was.
    bool note_refusal();
    // Answers a refused request in its handler's place: 431 with an empty body, or for a gRPC
    // call (its content-type begins with application/grpc) a trailers-only RESOURCE_EXHAUSTED
    // whose message names the limit, as a gRPC server does for metadata beyond its own.
    void answer_refusal();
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
    // Its answer has begun to reach its client: a DATA frame of it, or its end, has gone out.
    bool answering() const { return data_out_ || answer_sent_; }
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
    bool progress_seen() { return std::exchange(progressed_, false); }
    // How long, of the stop, the client has held this answer up (see `check_stalls`).
    Clock::duration quiet{};
    // Its handler starts / has ended. The handler's charge counts from the stream's first frame,
    // as what its request will hold once it has come (a connection at its limit takes no stream
    // whose handler would take it beyond), until the handler has ended, or until it is clear
    // that none will start (the stream was refused, reset or closed first).
    void handler_started();
    void handler_ended();
    // Nobody reads the request any more (its handler has ended, or the stream was refused or
    // reset): what has arrived of it goes, and what still arrives is given back at once.
    void drop_request();
    // The answer still queued will never be sent (the stream or the connection has ended, and
    // nghttp2 has let go of any frame it was handed).
    void drop_output();
    // Reset at the server's request (or at the stop's limit, `code` CANCEL): everything it holds
    // goes, but for its charge until the reset has gone out, and the payload of a DATA frame
    // already handed to nghttp2, which goes out ahead of the reset.
    void shed(std::uint32_t code = NGHTTP2_ENHANCE_YOUR_CALM);
    ssize_t produce(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
    // The payload of a DATA frame that `produce` left uncopied: the first `length` bytes queued.
    // They leave the stream's count and stay in the connection's until they are written.
    void pull_payload(std::size_t length, std::vector<OutSegment>& into);

    // What this stream holds for its client, as its connection counts it (bytes shared with
    // other streams aside).
    std::size_t own_bytes() const;
    // Of what it holds, the bytes of its answer that it owns (they count among the connection's
    // answers).
    std::size_t owned_answer_bytes() const { return owned_out_ + waiting_out_; }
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
    // Whether it waits on its client: for the rest of its request (`request_waits_on_client`), or
    // to take its answer; and since when (`waiting_since`).
    bool waits_on_client() const { return output_pending() || request_waits_on_client(); }
    // Whether its client has yet to send the rest of its request, and may (unless the agent keeps
    // its window shut, its handler reading no more of it for now).
    bool request_waits_on_client() const;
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
    // When its HEADERS came.
    const Clock::time_point opened_at = Clock::now();
    Http2Connection& connection() const { return conn_; }
    Request& request() { return request_; }
    boost::asio::cancellation_signal& cancel_signal() { return cancel_; }
    bool headers_done = false;
    bool started = false;  // its handler has begun
    // The handler waits to read more until the client takes its answers.
    bool waiting_for_room() const { return room_wait_.in_line(); }
    // Request bytes the handler has read and not answered yet (see `TransportLimits::
    // connection_request_bytes`).
    std::size_t read_unanswered = 0;
    bool closed = false;
    bool reset_sent = false;       // by the agent, with an error code
    Clock::time_point reset_at{};  // when
    // The stream has closed (or its connection has ended).
    void set_closed();

  private:
    StreamResult<void> check_writable() const;
    // Waits in the connection's line until the handler may go on: read more of its request, or
    // (`for_answer`) make an answer of `bytes` it counts first; false when it was cancelled
    // meanwhile.
    Awaitable<bool> wait_turn(bool for_answer, std::size_t bytes);
    Awaitable<bool> make_room(std::size_t bytes);
    // What was counted for the answer to come goes (its bytes are handed over, or it never comes).
    void release_reserved();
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

    // Counted: the stream's charge and header fields (what their copies hold), and whether its
    // handler runs.
    std::size_t header_bytes_ = 0;
    // Its fields as `max_header_bytes` and `max_header_fields` count them, all of them, beyond
    // a limit too.
    std::size_t header_list_bytes_ = 0;
    std::size_t header_fields_ = 0;
    // The limit its fields crossed first, and whether they crossed it in its trailer block.
    enum class Crossed { None, Bytes, Fields };
    Crossed crossed_ = Crossed::None;
    bool crossed_in_trailers_ = false;
    bool refusal_noted_ = false;
    bool grpc_ = false;  // its content-type begins with application/grpc
    bool fixed_released_ = false;
    bool handler_running_ = false;
    bool handler_charged_ = true;  // from its construction
    void release_handler_charge();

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
    // Handed over by the handler and waiting for room in the queue (`write`), counted meanwhile.
    class Waiting;
    std::size_t waiting_out_ = 0;
    std::size_t behind_waiting_ = 0;  // what handlers keep behind their waiting writes
    std::size_t reserved_ = 0;        // counted for the answer to come (`reserve`)

    std::optional<StreamError> gone_;
    StrandEvent readable_;
    StrandEvent writable_;
    StrandEvent gone_event_;
    // The handler's place in `ConnectionBudget`'s line while it waits for room.
    RoomWait room_wait_{budget_, readable_};
    boost::asio::cancellation_signal cancel_;

    friend class Http2Connection;
};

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

}  // namespace korb_agent::net
