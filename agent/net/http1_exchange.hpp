// One HTTP/1.1 exchange: what the handler of a request on the connection is given, its request's
// body (RequestBody), its answer's writer (ResponseWriter) and its room for the answer in the
// connection's budget (AnswerRoom). http1_exchange.cpp reads the body, http1_write.cpp serialises
// the answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/net/budget.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/http1_framing.hpp"
#include "agent/net/http1_write.hpp"
#include "agent/net/http_model.hpp"
#include "agent/net/strand_event.hpp"

namespace korb_agent::net::http1 {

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

}  // namespace korb_agent::net::http1
