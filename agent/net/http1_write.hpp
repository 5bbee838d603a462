// The writes of a connection's HTTP/1.1 answers: how far they have gone, as the stop's watch and
// the budget see them, and the answers of the transport's own.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>

#include "agent/net/budget.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/http_model.hpp"

namespace korb_agent::net::http1 {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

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
                                                  std::span<asio::const_buffer> buffers);

// Writes a complete answer of the transport's own (400, 408, 431, 500, 501) as the connection's
// answers are written (`write_answer`); one that ends the connection (`close`) has `linger` to go
// out, and the write is given up then. Whether it was written whole.
Awaitable<bool> send_simple(Socket& socket, WriteProgress& writes, unsigned status, bool close,
                            std::chrono::milliseconds linger);

}  // namespace korb_agent::net::http1
