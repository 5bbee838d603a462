// HTTP/1.1: Boost.Beast's parser for requests, our own serializer for responses.
//
// One request at a time per connection (pipelined requests wait in the buffer). The request
// body is read from the socket only when the handler asks for it. While the handler works on
// a request whose body has been read, a watch read on the socket notices a client that closes
// the connection, so the handler learns that its client is gone; bytes of a pipelined next
// request that the watch picks up are kept for the parser.
//
// What the connection holds for its client counts in its budget (budget.hpp): the exchange's
// charge, its handler's and its header fields while the handler runs, the request bytes the
// handler has read until it answers, and the answer being written; and what Beast holds for it,
// counted as Beast allocates it (counted_allocator.hpp): the parser's own copy of the request
// line and fields until the exchange ends, and the read buffer. The buffer holds no memory while
// the connection waits for its next request, and gives back the room a large head or chunk-size
// line took once it is through. One exchange at a time holds far less than a connection's limit.
// Its client holds it up when it sends nothing more of a body being read, or takes nothing of an
// answer being written, for `held_up_after`; when the server asks the connection to let go of
// that (or of more), it closes. A connection waiting for the first byte of its next request is
// idle, and closes when the server needs its place.
//
// The stop: an answer written after it has begun is the connection's last. While an answer is
// being written, a client that takes none of it (no write completes and the socket's untaken
// bytes do not shrink) for `stop_unread_limit` has its connection closed, as over HTTP/2.
//
// A head of more than `max_header_fields` fields is refused with 431, as one beyond
// `max_header_bytes` is, and the connection closes; the trailer fields of a chunked body count
// towards the same limit (431 for the body, as for a trailer section beyond the byte limit).
//
// Framing: a body is delimited by content-length or by the chunked coding alone. A request whose
// transfer codings are anything else, or that carries both, is refused before it reaches the
// router and the connection closes after the answer: what follows it on the connection cannot
// be told apart from its body. The read buffer holds at most one request head's worth of bytes
// that the parser has not consumed, so a chunk-size line or a trailer section that never ends
// is refused (400, 431) instead of being buffered.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// g++ 12 reports a maybe-uninitialized boost::optional inside Beast's parser constructor.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/log/log.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/counted_allocator.hpp"
#include "agent/net/log_target.hpp"
#include "agent/net/strand_event.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: the coroutines of
// this file, to the pop at its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kBodyChunk = 16 * 1024;

// What the parser and the read buffer allocate counts in the connection's budget.
using Parser = http::request_parser<http::buffer_body, CountedAllocator<char>>;
using ReadBuffer = beast::basic_flat_buffer<CountedAllocator<char>>;
using Clock = std::chrono::steady_clock;

// Between requests, and once a request's body has been read, the read buffer keeps no more than
// it must: empty, it lets go of its memory (a connection waiting for its client holds none of
// it); grown beyond a read's size for a large head or chunk-size line, it gives the room back as
// soon as little of what it holds is left (the start of a pipelined request).
void settle(ReadBuffer& buffer) {
    if (buffer.size() == 0 || (buffer.capacity() > kBodyChunk && buffer.size() <= kBodyChunk / 4))
        buffer.shrink_to_fit();
}

// The writes of a connection's answers, as the stop's watch and the budget see them.
struct WriteProgress {
    explicit WriteProgress(Clock::duration horizon) : pace(horizon) {}
    bool in_flight = false;   // a write waits for room in the socket
    bool progressed = false;  // a write completed since the watch last looked
    // The bytes written so far, what the client had taken of them at the last look, when a write
    // last went on, and the pace at which the client takes them while a write waits.
    std::size_t written = 0;
    std::size_t taken = 0;
    Clock::time_point last_progress{};
    TakingPace pace;
    // The write under way: when it began, what the client had taken then, and what it had to
    // take from then on (what the socket held untaken, and the write's bytes).
    Clock::time_point began{};
    std::size_t taken_before = 0;
    std::size_t owed = 0;

    // The client has something waiting for it while a write waits and the socket holds bytes
    // it has not taken (one that waits only for the agent to learn it has completed is not the
    // client's doing).
    void look(Socket& socket, Clock::time_point now) {
        const std::size_t untaken = std::min(written, untaken_bytes(socket).value_or(0));
        taken = written - untaken;
        pace.look(now, taken, in_flight && untaken > 0);
    }
    // A write of `bytes` begins.
    void begin(Socket& socket, std::size_t bytes) {
        began = Clock::now();
        look(socket, began);
        taken_before = taken;
        owed = written - taken + bytes;
        in_flight = true;
    }
    // A piece of the write of `n` bytes has gone to the socket.
    void wrote(Socket& socket, std::size_t n) {
        progressed = true;
        written += n;
        last_progress = Clock::now();
        look(socket, last_progress);
    }
    // Whether, at the pace the client has taken the write's bytes since it began (as last looked
    // at), it would take the rest of them within `limit`. A client that reads its socket as it
    // comes, kept from it a moment, does; one that reads nothing, once its socket's buffers
    // are full, soon does not.
    bool keeps_pace(Clock::time_point now, Clock::duration limit) const {
        const std::size_t got = taken - taken_before;
        if (!in_flight || got == 0)
            return false;
        const std::size_t rest = owed > got ? owed - got : 0;
        return static_cast<double>(rest) * std::chrono::duration<double>(now - began).count() <=
               std::chrono::duration<double>(limit).count() * static_cast<double>(got);
    }
    // Whether its client holds up the write under way (as last looked at): it has left it
    // waiting for `held_up_after` while taking so little that what the connection keeps for it
    // (`kept`) would last it longer than `slowest_taking`.
    bool held_up(const TransportLimits& limits, std::size_t kept) const {
        return in_flight && pace.waited() >= limits.held_up_after &&
               pace.slower_than(kept, limits.slowest_taking);
    }
};

// Writes `buffers` as an answer of the connection's, piece by piece, each piece looked at
// (`WriteProgress`): the stop and the rounds see a client that takes none of it. What was written
// is gone from `buffers`.
Awaitable<boost::system::error_code> write_answer(Socket& socket, WriteProgress& writes,
                                                  std::span<asio::const_buffer> buffers) {
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    const std::function<bool(std::size_t)> wrote = [&](std::size_t n) {
        writes.wrote(socket, n);
        return true;
    };
    writes.begin(socket, asio::buffer_size(buffers));
    const auto ec = co_await write_in_pieces(socket, buffers, wrote);
    writes.in_flight = false;
    writes.look(socket, Clock::now());
    co_return ec;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool status_has_body(unsigned status) {
    return !(status < 200 || status == 204 || status == 304);
}

// An absolute-form request target ("http://host:port/path?query"): its authority and the rest
// from the path on ("/" when the target ends after the authority).
std::optional<std::pair<std::string_view, std::string_view>> split_absolute_form(
    std::string_view target) {
    if (target.empty() || target.front() == '/')
        return std::nullopt;
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return std::nullopt;
    for (char c : target.substr(0, scheme_end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    std::string_view rest = target.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view path =
        path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    return std::pair{authority, path};
}

// A header value or name that could split the response: refuse to send it.
bool unsafe_field(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
}

// The status refusing the framing of a request whose head has been read, or 0 when its body
// can be read as the parser delimits it. Beast decodes `chunked` only as the last coding of a
// single transfer-encoding field and reads any other transfer-encoding as no body at all (or
// as a content-length body), which would hand the body to the next request. So: `chunked`
// alone is read; `chunked` anywhere but last, or with parameters, is malformed (400); a list
// ending in another coding, or with codings before `chunked`, names codings this server does
// not implement (501). Content-length beside a transfer-encoding is ambiguous framing (400), as
// is any transfer-encoding in an HTTP/1.0 request, which cannot use it.
unsigned refused_framing(const Parser& parser) {
    const auto& msg = parser.get();
    auto [field, fields_end] = msg.equal_range(http::field::transfer_encoding);
    if (field == fields_end)
        return 0;
    if (msg.version() != 11 || msg.count(http::field::content_length) > 0)
        return 400;
    struct Coding {
        std::string_view name;
        bool parameters;
    };
    std::vector<Coding> codings;
    constexpr std::string_view kSpace = " \t";
    for (; field != fields_end; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            auto first = element.find_first_not_of(kSpace);
            if (first == std::string_view::npos)
                continue;  // an empty list element
            element = element.substr(first, element.find_last_not_of(kSpace) - first + 1);
            auto name_end = element.find_first_of(" \t;");
            codings.push_back({element.substr(0, name_end), name_end != std::string_view::npos});
        }
    }
    if (codings.empty())
        return 400;
    for (std::size_t i = 0; i < codings.size(); ++i) {
        if (iequals(codings[i].name, "chunked") &&
            (i + 1 != codings.size() || codings[i].parameters)) {
            return 400;
        }
    }
    if (codings.size() > 1 || !iequals(codings.back().name, "chunked"))
        return 501;
    // Only the parser's own view of the framing delimits the body.
    return parser.chunked() ? 0 : 400;
}

// The status refusing a chunked body whose framing outgrew the read buffer, judged from the
// bytes the parser could not consume: they start at the chunk-size line it is waiting for
// (after the end of the previous chunk's data). A last chunk whose line has ended means the
// trailer section is what never ended: its fields are header fields (431). Otherwise the chunk
// line itself, with its extensions, is too long (400).
unsigned overflow_status(const ReadBuffer& buffer) {
    std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (rest.starts_with("\r\n"))
        rest.remove_prefix(2);
    const auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos)
        return 400;
    const auto line = rest.substr(0, eol);
    const auto size_end = line.find_first_not_of('0');
    const bool last_chunk = !line.empty() && size_end != 0 &&
                            (size_end == std::string_view::npos ||
                             std::isxdigit(static_cast<unsigned char>(line[size_end])) == 0);
    return last_chunk ? 431 : 400;
}

class Http1Exchange final : public RequestBody, public ResponseWriter, public AnswerRoom {
  public:
    Http1Exchange(Socket& socket, ReadBuffer& buffer, Parser& parser, bool keep_alive, bool http10,
                  const ConnectionControl& control, WriteProgress& writes, ConnectionBudget& budget,
                  const asio::any_io_executor& ex)
        : socket_(socket),
          buffer_(buffer),
          parser_(parser),
          control_(control),
          writes_(writes),
          budget_(budget),
          keep_alive_(keep_alive),
          http10_(http10),
          gone_event_(ex),
          room_event_(ex) {}
    // What the handler read and had not answered, and what it counted for its answer to come, go
    // with the exchange.
    ~Http1Exchange() { budget_.remove(read_held_ + reserved_); }

    // AnswerRoom
    Awaitable<bool> reserve(std::size_t bytes) const override {
        // What the exchange counts for its answer to come is its own to change.
        return const_cast<Http1Exchange&>(*this).make_room(bytes);
    }

    Request request;
    bool head_request = false;
    bool expect_continue = false;
    std::size_t header_field_count = 0;

    // RequestBody
    Awaitable<StreamResult<std::optional<std::string>>> read() override;
    bool finished() const override { return body_done_; }
    const Headers& trailers() const override { return trailers_; }
    std::optional<std::uint64_t> content_length() const override {
        auto n = parser_.content_length();
        return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
    }

    // ResponseWriter
    Awaitable<StreamResult<void>> send_head(ResponseHead head, bool end_stream) override;
    Awaitable<StreamResult<void>> write(std::string data) override;
    Awaitable<StreamResult<void>> write_pieces(BodyPieces data) override;
    Awaitable<StreamResult<void>> finish(Headers trailers) override;
    bool head_sent() const override { return head_sent_; }
    bool complete() const override { return complete_; }
    std::optional<StreamError> gone() const override { return gone_; }
    Awaitable<StreamError> wait_gone() override;

    void mark_gone(StreamError error, asio::cancellation_signal& handler_cancel) {
        if (gone_)
            return;
        gone_ = error;
        gone_event_.notify();
        handler_cancel.emit(asio::cancellation_type::terminal);
    }

    // Since when a read of the body has waited for the client, while one does.
    std::optional<Clock::time_point> body_wait_since() const { return body_wait_since_; }

    // Whether the connection can carry another request after this one.
    bool reusable() const {
        return keep_alive_ && !close_after_ && complete_ && !gone_ && body_done_ && !broken_;
    }
    bool body_done() const { return body_done_; }
    bool broken() const { return broken_; }
    // The status that answers a request whose body broke the framing rules (400, or 431 for a
    // trailer section beyond the limit), for when its handler gave no answer; 0 while the body
    // is sound.
    unsigned body_refusal() const { return body_refusal_; }
    void set_close_after() { close_after_ = true; }
    bool body_done_ = false;
    StrandEvent* on_body_done = nullptr;

  private:
    // Waits in the connection's line while the connection may not make an answer it counts first
    // (`ConnectionBudget::room_for_answer`), then counts `bytes`; false when the client has gone.
    Awaitable<bool> make_room(std::size_t bytes);
    // Writes what is pending (the head, a chunk's size line), then `pieces`; counted among what
    // the connection holds until the write has ended.
    Awaitable<StreamResult<void>> send(BodyPieces pieces);
    // Whether a body chunk of `n` bytes may go out; with the chunked coding, its size line is
    // pending and the chunk must end with CRLF (`chunk_end`).
    StreamResult<void> check_chunk(std::size_t n);
    // The parser has the whole body: it is done, with its trailer fields, unless they bring the
    // request beyond `max_header_fields` (false: the body is refused with 431).
    bool note_body_done();
    bool discard_arrived_body();

    Socket& socket_;
    ReadBuffer& buffer_;
    Parser& parser_;
    const ConnectionControl& control_;
    WriteProgress& writes_;
    ConnectionBudget& budget_;
    bool keep_alive_;
    bool http10_;
    bool close_after_ = false;

    Headers trailers_;
    bool continue_sent_ = false;

    bool head_sent_ = false;
    bool complete_ = false;
    bool chunked_ = false;
    bool close_delimited_ = false;
    std::optional<std::uint64_t> fixed_length_;
    std::uint64_t written_ = 0;
    std::string pending_;  // the head, sent together with the first body bytes
    bool broken_ = false;  // the response cannot be completed properly: close after it
    unsigned body_refusal_ = 0;
    std::optional<StreamError> gone_;
    StrandEvent gone_event_;
    // Request bytes the handler has read and not answered yet, counted in the budget.
    std::size_t read_held_ = 0;
    // Since when a read of the body has waited for the client.
    std::optional<Clock::time_point> body_wait_since_;
    // Counted for the answer to come (`reserve`), and the handler's place in the connection's
    // line while it waits for room to make it.
    std::size_t reserved_ = 0;
    StrandEvent room_event_;
    RoomWait room_wait_{budget_, room_event_};
};

Awaitable<bool> Http1Exchange::make_room(std::size_t bytes) {
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    const std::function<bool()> gone = [this] { return gone_.has_value(); };
    const std::function<void()> waiting = [] {
        KORB_TRACE(kHttp1LogTarget, "HTTP/1.1 exchange: waits for room");
    };
    const bool turn = co_await room_wait_.wait(true, gone, waiting);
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
    std::string chunk(kBodyChunk, '\0');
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
            read_held_ += produced;
            budget_.add(produced);
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (parser_.is_done())
            co_return std::optional<std::string>();
    }
}

Awaitable<StreamResult<void>> Http1Exchange::send(BodyPieces pieces) {
    // The answer's bytes count from here on, in place of what was counted for them.
    budget_.remove(std::exchange(reserved_, 0));
    static constexpr std::string_view kChunkEnd = "\r\n";
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.pieces().size() + 2);
    buffers.emplace_back(pending_.data(), pending_.size());
    // What is written counts until the write has ended, whole: the bytes stay allocated until
    // then, however many of them the socket has taken. Bytes shared with their owner (one
    // encoding handed to many calls) go out as they are and count once, as over HTTP/2.
    std::size_t owned = pending_.size();
    for (auto& piece : pieces.pieces()) {
        const auto bytes = piece.bytes();
        buffers.emplace_back(bytes.data(), bytes.size());
        if (piece.owner)
            budget_.hold_shared(piece.owner.get(), bytes.size());
        else
            owned += bytes.size();
    }
    if (chunked_ && !pieces.empty())
        buffers.emplace_back(kChunkEnd.data(), kChunkEnd.size());
    budget_.hold_answer(owned);
    // Piece by piece, so that the stop can tell a slow client from one that takes nothing.
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    const std::span<asio::const_buffer> parts(buffers);
    const auto ec = co_await write_answer(socket_, writes_, parts);
    budget_.let_go_answer(owned);
    for (const auto& piece : pieces.pieces()) {
        if (piece.owner)
            budget_.let_go_shared(piece.owner.get());
    }
    pending_.clear();
    if (ec) {
        broken_ = true;
        gone_ = StreamError{StreamError::Kind::ConnectionLost, 0};
        gone_event_.notify();
        co_return korb::unexpected(*gone_);
    }
    co_return StreamResult<void>{};
}

Awaitable<StreamResult<void>> Http1Exchange::send_head(ResponseHead head, bool end_stream) {
    if (gone_)
        co_return korb::unexpected(*gone_);
    if (head_sent_)
        co_return korb::unexpected(StreamError{StreamError::Kind::Misuse, 0});
    head_sent_ = true;
    // Answered: what the handler read of its request no longer counts.
    budget_.remove(std::exchange(read_held_, 0));
    // A request whose body is still unread cannot be followed by another on this connection,
    // unless the answer is complete and the rest of the body has already arrived: then it is
    // dropped here and the connection stays open.
    if (!body_done_ && !parser_.is_done() && !(end_stream && discard_arrived_body()))
        close_after_ = true;
    // An answer sent during the orderly stop is the connection's last.
    if (control_.stop_requested())
        close_after_ = true;

    std::string& out = pending_;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(head.status);
    out += ' ';
    out += http::obsolete_reason(static_cast<http::status>(head.status));
    out += "\r\n";
    bool has_length = false;
    for (const auto& h : head.headers) {
        if (unsafe_field(h.name) || unsafe_field(h.value))
            continue;
        if (h.name == "content-length") {
            has_length = true;
            std::uint64_t n = 0;
            for (char c : h.value)
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            fixed_length_ = n;
        }
        if (h.name == "connection" || h.name == "transfer-encoding")
            continue;
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    bool body_allowed = status_has_body(head.status);
    if (end_stream) {
        if (!has_length && body_allowed)
            out += "content-length: 0\r\n";
        fixed_length_ = 0;
    } else if (!has_length && body_allowed && !head_request) {
        if (http10_) {
            close_delimited_ = true;
            close_after_ = true;
        } else {
            chunked_ = true;
            out += "transfer-encoding: chunked\r\n";
        }
    }
    if (!keep_alive_ || close_after_) {
        out += "connection: close\r\n";
    } else if (http10_) {
        out += "connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (end_stream) {
        complete_ = true;
        BodyPieces nothing;
        co_return co_await send(std::move(nothing));
    }
    co_return StreamResult<void>{};
}

StreamResult<void> Http1Exchange::check_chunk(std::size_t n) {
    if (gone_)
        return korb::unexpected(*gone_);
    if (!head_sent_ || complete_)
        return korb::unexpected(StreamError{StreamError::Kind::Misuse, 0});
    if (n == 0 || head_request)
        return {};
    if (fixed_length_ && written_ + n > *fixed_length_) {
        broken_ = true;
        return korb::unexpected(StreamError{StreamError::Kind::Misuse, 0});
    }
    written_ += n;
    if (chunked_) {
        char size_line[24];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        pending_.append(size_line, static_cast<std::size_t>(len));
    }
    return {};
}

Awaitable<StreamResult<void>> Http1Exchange::write(std::string data) {
    BodyPieces pieces;
    pieces.append(std::move(data));
    co_return co_await write_pieces(std::move(pieces));
}

Awaitable<StreamResult<void>> Http1Exchange::write_pieces(BodyPieces data) {
    if (auto ok = check_chunk(data.size()); !ok)
        co_return ok;
    if (data.empty() || head_request)
        co_return StreamResult<void>{};
    co_return co_await send(std::move(data));
}

Awaitable<StreamResult<void>> Http1Exchange::finish(Headers trailers) {
    if (gone_)
        co_return korb::unexpected(*gone_);
    if (!head_sent_ || complete_) {
        co_return korb::unexpected(StreamError{StreamError::Kind::Misuse, 0});
    }
    complete_ = true;
    BodyPieces nothing;
    if (head_request)
        co_return co_await send(std::move(nothing));
    if (fixed_length_ && written_ != *fixed_length_)
        broken_ = true;
    if (chunked_) {
        pending_ += "0\r\n";
        for (const auto& h : trailers) {
            if (unsafe_field(h.name) || unsafe_field(h.value))
                continue;
            pending_ += h.name;
            pending_ += ": ";
            pending_ += h.value;
            pending_ += "\r\n";
        }
        pending_ += "\r\n";
    }
    co_return co_await send(std::move(nothing));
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

// Reads from the socket while a handler works on a request whose body is complete: data is the
// start of a pipelined request, kept for the parser; an end of the connection or an error means
// the client is gone (`ended`): the connection ends once the answer is written (whole, when it
// is complete already), and nothing reads the socket again. The reactor reports an end once: a
// later read would wait for it forever.
Awaitable<void> watch_socket(Socket& socket, asio::mutable_buffer buf, std::string& early,
                             bool& ended, Http1Exchange& exchange,
                             asio::cancellation_signal& handler_cancel) {
    auto [ec, n] = co_await socket.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
        early.assign(static_cast<const char*>(buf.data()), n);
    } else if (ec != asio::error::operation_aborted) {
        ended = true;
        if (!exchange.complete())
            exchange.mark_gone({StreamError::Kind::ConnectionLost, 0}, handler_cancel);
    }
}

// Once the stop has begun: ends the connection (cancels what waits on the socket) when an
// answer is being written and the client has taken none of it for `stop_unread_limit`. The
// client takes bytes when a write completes or when the socket holds fewer untaken bytes than
// at the last look; TCP shows a slow reader's taking only in steps, hence the long limit. Once
// the stop has lasted `stop_limit`, the connection ends whatever it is in the middle of
// (`at_limit`).
Awaitable<void> watch_stop(Socket& socket, WriteProgress& writes, bool& stalled,
                           const TransportLimits& limits, std::function<void()> at_limit) {
    const auto step = std::max<Clock::duration>(
        std::min(limits.stop_stall_limit, limits.stop_limit) / 8, std::chrono::milliseconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    TakingWatch taking(socket);
    const auto began = Clock::now();
    auto last_check = began;
    Clock::duration quiet{};
    writes.progressed = false;
    for (;;) {
        timer.expires_after(step);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;  // the connection ends
        // A check that comes late found the agent itself held up: that time counts as one step.
        const auto now = Clock::now();
        const auto watched = std::min<Clock::duration>(now - last_check, 2 * step);
        last_check = now;
        const bool client_took = taking.took(std::exchange(writes.progressed, false));
        quiet = writes.in_flight && !client_took ? quiet + watched : Clock::duration{};
        const bool beyond_limit = now - began >= limits.stop_limit;
        if (quiet >= limits.stop_unread_limit || beyond_limit) {
            if (beyond_limit) {
                KORB_DEBUG(kHttp1LogTarget,
                           "HTTP/1.1 connection: still open {} ms into the stop, connection "
                           "closed",
                           limits.stop_limit.count());
            } else {
                KORB_DEBUG(kHttp1LogTarget,
                           "HTTP/1.1 connection: no progress of the answer seen for {} ms of the "
                           "stop, connection closed",
                           limits.stop_unread_limit.count());
            }
            stalled = true;
            at_limit();
            co_return;
        }
    }
}

// Writes a complete answer of the transport's own (400, 408, 431, 500, 501) as the connection's
// answers are written (`write_answer`); one that ends the connection (`close`) has `linger` to go
// out, and the write is given up then. Whether it was written whole.
Awaitable<bool> send_simple(Socket& socket, WriteProgress& writes, unsigned status, bool close,
                            std::chrono::milliseconds linger) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += http::obsolete_reason(static_cast<http::status>(status));
    out += "\r\ncontent-length: 0\r\n";
    if (close)
        out += "connection: close\r\n";
    out += "\r\n";
    // The timer's handler may run once this frame has gone: it touches the socket only while the
    // write waits.
    auto ex = co_await asio::this_coro::executor;
    auto written = std::make_shared<bool>(false);
    asio::steady_timer timer(ex);
    if (close) {
        timer.expires_after(linger);
        timer.async_wait(asio::bind_executor(ex, [written, &socket](boost::system::error_code ec) {
            if (ec || *written)
                return;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }));
    }
    std::array<asio::const_buffer, 1> buffers{asio::buffer(out)};
    const auto ec = co_await write_answer(socket, writes, buffers);
    *written = true;
    co_return !ec;
}

// What the budget asks of an HTTP/1.1 connection: its client holds up what waits on it (a head
// not whole `held_up_after` after its first byte, a body it sends nothing more of for that
// long, an answer it takes too little of), or nothing; asked to let go, the connection closes at
// once, and its exchange ends.
class Http1Transport final : public BudgetTransport {
  public:
    Http1Transport(Socket& socket, ConnectionBudget& budget, WriteProgress& writes,
                   asio::cancellation_signal& idle_cancel)
        : socket_(socket), budget_(budget), writes_(writes), idle_cancel_(idle_cancel) {
        budget_.attach(this);
    }
    ~Http1Transport() {
        budget_.set_idle(false);
        budget_.attach(nullptr);
    }
    Http1Transport(const Http1Transport&) = delete;
    Http1Transport& operator=(const Http1Transport&) = delete;

    // The exchange whose handler runs, and the handler's cancellation.
    Http1Exchange* current = nullptr;
    asio::cancellation_signal* current_cancel = nullptr;
    // Since when a request head has been on its way (from its first byte), while one is.
    std::optional<Clock::time_point> head_since;
    bool closed = false;  // at the server's request, to make room, or at the stop's limit

    bool holds_up() override {
        const auto now = Clock::now();
        writes_.look(socket_, now);
        const auto& limits = budget_.limits();
        if (head_since && now - *head_since >= limits.held_up_after)
            return true;
        if (current != nullptr) {
            if (const auto since = current->body_wait_since();
                since && now - *since >= limits.held_up_after) {
                return true;
            }
        }
        // Everything the connection holds waits for its answer to be taken.
        return writes_.held_up(limits, budget_.held());
    }
    HeldBytes survey() override {
        if (closed)
            return {.going = budget_.held()};
        if (holds_up())
            return {.held_up = budget_.held()};
        return {.parts = {{budget_.own(), stand()}}};
    }
    void shed(std::size_t held_up, std::size_t rest) override {
        if (closed || (rest == 0 && !(held_up > 0 && holds_up())))
            return;
        budget_.count_shed(1);
        close("at the server's request");
    }
    void room() override {}
    // Asked only while idle (`ConnectionBudget::set_idle`): waiting for the first byte of the
    // next request. The wait ends; if it had brought bytes already, the connection is busy after
    // all and keeps its place (`evicted_read`).
    bool evict() override {
        if (closed || evicting)
            return false;
        evicting = true;
        idle_cancel_.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        return true;
    }
    // The wait for the next request ended (`failed`: without bytes) while an eviction was on its
    // way: whether the connection closes.
    bool evicted_read(bool failed) {
        if (!std::exchange(evicting, false))
            return false;
        if (!failed) {
            budget_.keep_place();
            return false;
        }
        KORB_DEBUG(kHttp1LogTarget, "HTTP/1.1 connection: idle, closed to make room for a new one");
        closed = true;
        // What its client has not taken yet of its last answer is still on its way: the close
        // waits for it (`close_after_peer`), as at the end of any connection.
        drains = untaken_bytes(socket_).value_or(0) > 0;
        return true;
    }
    // Closes the connection at once, whatever it is in the middle of: its exchange ends.
    void close(const char* why) {
        if (closed)
            return;
        KORB_DEBUG(kHttp1LogTarget, "HTTP/1.1 connection: closed {} ({} bytes held)", why,
                   budget_.held());
        closed = true;
        if (current != nullptr)
            current->mark_gone({StreamError::Kind::ConnectionLost, 0}, *current_cancel);
        idle_cancel_.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
    bool drains = false;    // closed to make room, its last answer not taken yet
    bool evicting = false;  // asked for its place while waiting for the next request

  private:
    // How what the connection holds stands with its client, not held up (see `HeldPart`): the
    // head or the body it has yet to send, an answer being written (taken as it comes, when the
    // socket took some of it lately or it would take the rest within `held_up_after` at its pace
    // so far), a handler at work, or its next request.
    HeldPart::Stand stand() const {
        const auto now = Clock::now();
        const auto a_while = budget_.limits().lagging_after();
        const auto waited = [&](Clock::time_point since) {
            return now - since >= a_while ? HeldPart::Stand::Lagging : HeldPart::Stand::Waiting;
        };
        if (head_since)
            return waited(*head_since);
        if (current != nullptr) {
            if (const auto since = current->body_wait_since())
                return waited(*since);
        }
        if (writes_.in_flight) {
            if (now - writes_.last_progress < a_while ||
                writes_.keeps_pace(now, budget_.limits().held_up_after)) {
                return HeldPart::Stand::Taking;
            }
            return writes_.pace.waited() >= a_while ? HeldPart::Stand::Lagging
                                                    : HeldPart::Stand::Waiting;
        }
        return current != nullptr ? HeldPart::Stand::AtWork : HeldPart::Stand::Waiting;
    }

    Socket& socket_;
    ConnectionBudget& budget_;
    WriteProgress& writes_;
    asio::cancellation_signal& idle_cancel_;
};

}  // namespace

Awaitable<void> serve_http1(Socket& socket, std::string initial, const Router& router,
                            ConnectionControl& control, ConnectionBudget& budget) {
    auto ex = co_await asio::this_coro::executor;
    const TransportLimits& limits = budget.limits();
    // Bounded: the parser consumes a body as it arrives, so what waits in the buffer is a head
    // (limited to the same size), a chunk-size line or a trailer section, or pipelined bytes
    // read along with them. Its memory counts in `budget`, which outlives it.
    ReadBuffer buffer(std::max<std::size_t>(limits.max_header_bytes, initial.size()),
                      CountedAllocator<char>(budget));
    {
        auto dst = buffer.prepare(initial.size());
        asio::buffer_copy(dst, asio::buffer(initial));
        buffer.commit(initial.size());
        std::string().swap(initial);
    }
    // The bytes of a read outside the buffer: the first of a request head, read while the
    // connection waits without a buffer, or those the watch picks up while a handler works.
    std::array<char, 4096> read_bytes;

    // Shutdown while idle cancels the wait for the next request; in any case the watch of the
    // stop starts (`watch_stop`), which acts only while an answer is being written: a head that
    // the parser completed from the buffer just as the stop came is answered under its watch.
    asio::cancellation_signal idle_cancel;
    bool idle = false;
    WriteProgress writes(8 * limits.held_up_after);
    bool stalled = false;
    // The server asks the connection to let go, or for its place: its one exchange ends, and so
    // does the connection, at once.
    Http1Transport transport(socket, budget, writes, idle_cancel);
    IdleWatch idle_watch(socket, budget, ex);
    bool watching_stop = false;
    asio::cancellation_signal stop_watch_cancel;
    StrandEvent stop_watch_done(ex);
    control.set_on_stop([&] {
        if (idle)
            idle_cancel.emit(asio::cancellation_type::terminal);
        watching_stop = true;
        start_child(ex,
                    watch_stop(socket, writes, stalled, limits,
                               [&] { transport.close("as the stop ends it"); }),
                    stop_watch_cancel.slot(), [&](std::exception_ptr) {
                        watching_stop = false;
                        stop_watch_done.notify();
                    });
    });
    // An answer of the transport's own that ends the connection: one its client does not take
    // within `close_linger` is given up, and the connection closes at once.
    const auto refused = [&](unsigned status) -> Awaitable<void> {
        const bool sent = co_await send_simple(socket, writes, status, true, limits.close_linger);
        if (!sent)
            stalled = true;
    };

    // A request head must be complete within the header timeout of its first byte. Between
    // requests the connection waits for that byte without a deadline (the stop ends the wait).
    // An expiry may already be queued on the strand when the connection ends: the handler owns
    // `deadline` and touches the connection's locals only while `deadline->waiting` says they
    // are there.
    struct HeadDeadline {
        bool waiting = false;  // a head is being read; cleared before the frame goes
        bool timed_out = false;
        std::uint64_t wait = 0;  // which head an expiry belongs to: stale ones do nothing
    };
    auto deadline = std::make_shared<HeadDeadline>();
    struct StopWaiting {
        HeadDeadline& deadline;
        ~StopWaiting() { deadline.waiting = false; }
    } stop_waiting{*deadline};
    asio::steady_timer header_deadline(ex);

    while (!control.stop_requested()) {
        settle(buffer);
        // Its request line and fields count in `budget`, which outlives it.
        Parser parser(std::piecewise_construct, std::make_tuple(),
                      std::make_tuple(CountedAllocator<char>(budget)));
        parser.header_limit(limits.max_header_bytes);
        // Bodies stream to the handler and are never buffered whole: no limit here.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());

        idle = true;
        if (buffer.size() == 0) {
            // The head's first bytes arrive without a deadline. They are read, not waited for:
            // the reactor may report the socket readable for bytes that an earlier read has
            // already taken, and such a report would start the deadline of a head that has not
            // begun. The empty buffer holds no memory meanwhile: they go to it once read.
            const asio::mutable_buffer space(read_bytes.data(),
                                             std::min(read_bytes.size(), buffer.max_size()));
            // Its answers may still be on their way to the client: closed to make room, it waits
            // for the client to take them, and so goes after connections idle with nothing left.
            idle_watch.set(true, Clock::now());
            auto [rec, n] = co_await socket.async_read_some(
                space, asio::bind_cancellation_slot(idle_cancel.slot(),
                                                    asio::as_tuple(asio::use_awaitable)));
            idle_watch.set(false);
            if (transport.evicted_read(rec.failed())) {
                idle = false;
                break;
            }
            if (rec) {
                idle = false;
                KORB_TRACE(kHttp1LogTarget, "connection ends: {}", rec.message());
                break;
            }
            auto dst = buffer.prepare(n);
            buffer.commit(asio::buffer_copy(dst, asio::buffer(read_bytes.data(), n)));
        }
        transport.head_since = Clock::now();
        deadline->waiting = true;
        deadline->timed_out = false;
        ++deadline->wait;
        header_deadline.expires_after(limits.header_timeout);
        header_deadline.async_wait(asio::bind_executor(
            ex, [deadline, wait = deadline->wait, &idle_cancel](boost::system::error_code tec) {
                if (tec || !deadline->waiting || deadline->wait != wait)
                    return;  // cancelled, or its head is over: the frame may be gone
                deadline->timed_out = true;
                idle_cancel.emit(asio::cancellation_type::terminal);
            }));
        auto [ec, n] = co_await http::async_read_header(
            socket, buffer, parser,
            asio::bind_cancellation_slot(idle_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
        idle = false;
        transport.head_since.reset();
        deadline->waiting = false;
        header_deadline.cancel();
        if (ec) {
            if (transport.closed) {
                // Closed at the server's request: nothing more is written.
            } else if (deadline->timed_out) {
                co_await refused(408);
            } else if (ec == http::error::header_limit) {
                KORB_DEBUG(kHttp1LogTarget,
                           "HTTP/1.1 connection: refused, its request head goes beyond the limit "
                           "of {} bytes",
                           limits.max_header_bytes);
                co_await refused(431);
            } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                co_await refused(400);
            }
            KORB_TRACE(kHttp1LogTarget, "connection ends: {}", ec.message());
            break;
        }
        const auto& msg = parser.get();
        if (const auto fields = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));
            fields > limits.max_header_fields) {
            KORB_DEBUG(kHttp1LogTarget,
                       "HTTP/1.1 connection: refused, its request head holds {} header fields, "
                       "the limit is {}",
                       fields, limits.max_header_fields);
            // What the parser made of the head goes with it, before the exchange begins.
            co_await refused(431);
            KORB_TRACE(kHttp1LogTarget, "connection ends: a head of {} header fields", fields);
            break;
        }
        if (unsigned framing = refused_framing(parser); framing != 0) {
            // Nothing after this head is parsed: the body's end is unknown.
            co_await refused(framing);
            KORB_TRACE(kHttp1LogTarget, "connection ends: transfer-encoding refused with {}",
                       framing);
            break;
        }

        bool http10 = msg.version() == 10;
        Http1Exchange exchange(socket, buffer, parser, parser.keep_alive(), http10, control, writes,
                               budget, ex);
        Request& request = exchange.request;
        request.method = std::string(msg.method_string());
        std::string_view target = msg.target();
        std::optional<std::string_view> target_authority;
        if (auto parts = split_absolute_form(target)) {
            target_authority = parts->first;
            target = parts->second;
        }
        auto q = target.find('?');
        request.path = std::string(target.substr(0, q));
        if (request.path.empty())
            request.path = "/";  // "http://host?query"
        if (q != std::string_view::npos)
            request.query = std::string(target.substr(q + 1));
        for (const auto& field : msg) {
            ++exchange.header_field_count;
            std::string name = lower(field.name_string());
            if (name == "host")
                request.authority = std::string(field.value());
            if (name == "expect" && iequals(field.value(), "100-continue")) {
                exchange.expect_continue = true;
            }
            request.headers.add(std::move(name), std::string(field.value()));
        }
        // The authority of an absolute-form target stands in place of the "host" field.
        if (target_authority)
            request.authority = std::string(*target_authority);
        request.extensions.insert(HttpVersion::Http11);
        // Not owned: the exchange outlives its handler.
        request.extensions.insert_shared(
            std::shared_ptr<const AnswerRoom>(std::shared_ptr<const void>(), &exchange));
        request.body = &exchange;
        exchange.head_request = request.method == "HEAD";
        if (parser.is_done()) {
            exchange.body_done_ = true;
            settle(buffer);
        }

        // Run the handler; meanwhile, once the body has been read, watch the socket. The
        // exchange, its handler and its header fields count until the handler has ended.
        asio::cancellation_signal handler_cancel;
        StrandEvent changed(ex);
        exchange.on_body_done = &changed;
        bool finished = false;
        std::exception_ptr failure;
        std::size_t charge = limits.stream_charge + limits.handler_charge;
        for (const auto& field : request.headers)
            charge += header_field_bytes(field.name.size(), field.value.size());
        budget.add(charge);
        transport.current = &exchange;
        transport.current_cancel = &handler_cancel;
        start_request_task(ex, request_task_name(request), router.handle(request, exchange),
                           handler_cancel.slot(), [&](std::exception_ptr e) {
                               failure = e;
                               finished = true;
                               changed.notify();
                           });

        std::string early;  // bytes of the next request picked up by the watch, kept for the
                            // parser: no more than the buffer has room for
        bool client_ended = false;  // the watch saw the client's end, or an error
        asio::cancellation_signal watch_cancel;
        bool watching = false;
        bool watched = false;
        int yields = 0;
        while (!finished) {
            const std::size_t room = buffer.max_size() - buffer.size();
            if (!watched && exchange.body_done() && !exchange.gone() && room > 0) {
                // Most handlers answer within a few turns of the strand: give them those
                // before paying for a read on the socket.
                if (yields < 4) {
                    ++yields;
                    co_await asio::post(ex, asio::use_awaitable);
                    continue;
                }
                watched = true;
                watching = true;
                start_child(
                    ex,
                    watch_socket(socket,
                                 asio::buffer(read_bytes.data(), std::min(read_bytes.size(), room)),
                                 early, client_ended, exchange, handler_cancel),
                    watch_cancel.slot(), [&](std::exception_ptr) {
                        watching = false;
                        changed.notify();
                    });
            }
            co_await changed.wait();
        }
        // The handler ended: stop the watch and wait until it has let go of the socket.
        if (watching)
            watch_cancel.emit(asio::cancellation_type::terminal);
        while (watching)
            co_await changed.wait();
        exchange.on_body_done = nullptr;
        transport.current = nullptr;
        transport.current_cancel = nullptr;
        budget.remove(charge);
        if (transport.closed)
            break;  // nothing more is written
        if (!early.empty()) {
            auto dst = buffer.prepare(early.size());
            asio::buffer_copy(dst, asio::buffer(early));
            buffer.commit(early.size());
        }

        if (failure) {
            if (!exchange.gone())
                report_handler_failure(failure);
            break;  // no answer: close the connection
        }
        if (!exchange.head_sent()) {
            // A body that broke the framing explains the missing answer: the client's fault.
            const unsigned status = exchange.body_refusal() != 0 ? exchange.body_refusal() : 500;
            if (!exchange.body_done() || client_ended) {
                co_await refused(status);
                break;
            }
            const bool sent = co_await send_simple(socket, writes, status, false, {});
            if (!sent)
                break;
            continue;
        }
        if (!exchange.reusable() || client_ended)
            break;
    }
    control.set_on_stop({});
    if (watching_stop)
        stop_watch_cancel.emit(asio::cancellation_type::terminal);
    while (watching_stop)
        co_await stop_watch_done.wait();
    // The caller closes the connection; one that took nothing of the stop, or that the server
    // asked to let go, at once, as nothing left would reach its client; one closed to make room,
    // at once unless its client has yet to take its last answer.
    if (stalled || (transport.closed && !transport.drains)) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace korb_agent::net

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
