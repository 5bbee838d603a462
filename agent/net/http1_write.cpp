// HTTP/1.1 answers: our own serializer for responses, and their writes.
//
// The exchange's answer (`Http1Exchange`'s side as a ResponseWriter) is serialised here: its
// head, delimited by content-length, by the chunked coding, or (HTTP/1.0) by the connection's
// close; its body's chunks; its trailer fields. Every answer of the connection, the exchange's
// and the transport's own alike, is written piece by piece, each piece looked at
// (`WriteProgress`), so that the stop's watch and the budget's rounds tell a client that takes
// its answer slowly from one that takes none of it.
#include "agent/net/http1_write.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/net/http1_exchange.hpp"
#include "agent/net/http1_framing.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: the coroutines of
// this file, to the pop at its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net::http1 {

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

}  // namespace korb_agent::net::http1

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
