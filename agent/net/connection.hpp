// One accepted connection: protocol detection and the two transports behind it.
//
// `serve_connection` reads the first bytes: the HTTP/2 client preface sends the connection to
// the nghttp2 session (`serve_http2`), anything else to the Beast HTTP/1.1 parser
// (`serve_http1`), with the bytes already read handed on. Both feed requests through the one
// router. The connection, its session and every handler it runs share one strand: the
// executor the connection's coroutine runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/net/budget.hpp"
#include "agent/net/http_model.hpp"
#include "agent/net/router.hpp"
#include "agent/net/strand_event.hpp"
#include "agent/runtime/task_executor.hpp"

namespace korb_agent::net {

using Socket = boost::asio::generic::stream_protocol::socket;

// The stop switch of one connection, shared with the server's registry.
class ConnectionControl : public std::enable_shared_from_this<ConnectionControl> {
  public:
    explicit ConnectionControl(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

    // Any thread: asks the connection to finish the requests in progress and close (HTTP/2:
    // GOAWAY; HTTP/1.1: close after the current response, at once when idle).
    void request_stop();

    // Connection strand only.
    bool stop_requested() const { return stop_requested_; }
    void set_on_stop(std::function<void()> on_stop) { on_stop_ = std::move(on_stop); }

  private:
    boost::asio::any_io_executor strand_;
    bool stop_requested_ = false;
    std::function<void()> on_stop_;
};

// Serves one accepted socket until the connection ends, then closes it with
// `close_after_peer`. What it holds for its client counts in `server`, which outlives the
// connection; a connection beyond what the server's budget lets it hold is closed at once.
Awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ConnectionControl> control, TransportLimits limits,
                                 ServerBudget& server);

// The two transports; what the connection holds counts in `budget`, whose limits they follow.
Awaitable<void> serve_http1(Socket& socket, std::string initial, const Router& router,
                            ConnectionControl& control, ConnectionBudget& budget);
// Returns what the end of the connection waits for (see `close_after_peer`): the client's
// acknowledgement of the closing PING, when the connection ended in order.
Awaitable<std::function<bool(std::string_view)>> serve_http2(Socket& socket, std::string initial,
                                                             const Router& router,
                                                             ConnectionControl& control,
                                                             ConnectionBudget& budget);

// The end of a connection whose answers have all been written: shuts down the sending side (the
// client reads the end after the last answer), then reads and drops what the client still sends
// until the socket can close without costing the client an answer, and closes it. A socket
// closed with unread bytes answers with a reset and drops what it has not sent yet; one closed
// before the client has read the answers resets the client as soon as it writes anything (a
// window update, a ping's acknowledgement), and a client may then drop the answers still
// unread in its socket. So the socket closes once the client has closed its side (or failed);
// or once `confirmed` (called with every chunk the client sends, first with none; empty when
// nothing can confirm) has seen that the client has read every answer, the client's kernel has
// acknowledged every byte, and the client has been quiet for a moment; or when `linger` passes.
Awaitable<void> close_after_peer(Socket& socket, std::chrono::milliseconds linger,
                                 std::function<bool(std::string_view)> confirmed);

// Whether the socket takes more bytes now: a write that waits for it is only late to learn so.
bool writable_now(Socket& socket);

// Bytes written to the socket that the client has not taken yet: on TCP those its kernel has not
// acknowledged, on a Unix socket those it has not read. Only the client's taking shrinks the
// count; nullopt when the socket does not tell.
std::optional<std::size_t> untaken_bytes(Socket& socket);

// Whether a client takes what it is sent, looked at from time to time (during the stop): it has
// taken some since the last look when a write completed meanwhile or when the socket holds fewer
// untaken bytes than then (nothing else shrinks that count, and no write added to it unless one
// completed).
class TakingWatch {
  public:
    explicit TakingWatch(Socket& socket) : socket_(socket), untaken_(untaken_bytes(socket)) {}
    // `write_completed`: a write of the socket completed since the last look.
    bool took(bool write_completed) {
        const auto untaken = untaken_bytes(socket_);
        const bool shrank = untaken && untaken_ && *untaken < *untaken_;
        untaken_ = untaken;
        return write_completed || shrank;
    }
    // What the socket held untaken at the last look.
    std::optional<std::size_t> untaken() const { return untaken_; }

  private:
    Socket& socket_;
    std::optional<std::size_t> untaken_;
};

// How fast a client takes what it is sent, while it has something waiting for it: a count of
// what it has taken in all, looked at from time to time (at least whenever it changes, and when
// it is judged). Its pace is measured from a look between half a horizon and a horizon back (or
// from when the wait began), so that a client whose taking shows only in steps (TCP reopens a
// receive window once about half of it has been read: every 5 to 6.5 s for a client reading
// 20 KB/s) is judged by its steps, not by the gaps between them.
class TakingPace {
  public:
    using Clock = std::chrono::steady_clock;
    explicit TakingPace(Clock::duration horizon) : horizon_(horizon) {}

    // By `now` the client has taken `total` bytes in all, and has (`waiting`) or has not
    // something waiting for it. A wait that begins starts the measure anew.
    void look(Clock::time_point now, std::size_t total, bool waiting) {
        if (!waiting) {
            waiting_ = false;
            return;
        }
        if (!waiting_) {
            waiting_ = true;
            began_ = now;
            from_ = mid_ = {now, total};
        } else if (now - mid_.at >= horizon_ / 2) {
            from_ = mid_;
            mid_ = {now, total};
        }
        last_ = {now, total};
    }
    // How long, as last looked at, the client has had something waiting for it.
    Clock::duration waited() const { return waiting_ ? last_.at - began_ : Clock::duration{}; }
    // Whether it has taken nothing over its measure.
    bool took_nothing() const { return waiting_ && last_.total == from_.total; }
    // Whether, at its pace, taking `held` bytes more would take it longer than `limit`.
    bool slower_than(std::size_t held, Clock::duration limit) const {
        if (!waiting_ || held == 0)
            return false;
        if (last_.total == from_.total)
            return true;  // it has taken nothing
        const double taken = static_cast<double>(last_.total - from_.total);
        const double over = std::chrono::duration<double>(last_.at - from_.at).count();
        return static_cast<double>(held) * over >
               std::chrono::duration<double>(limit).count() * taken;
    }

  private:
    struct Look {
        Clock::time_point at{};
        std::size_t total = 0;
    };
    Clock::duration horizon_;
    bool waiting_ = false;
    Clock::time_point began_{};
    Look from_, mid_, last_;
};

// Tells a connection's budget whether the connection is idle, and whether its socket still holds
// bytes its client has not taken (then it makes room for a newcomer only after connections with
// nothing left: `ConnectionBudget::set_idle`). While it is idle with such bytes, it looks again
// from time to time (soon, then less often), until the client has taken them. Lives on the
// connection's strand.
class IdleWatch {
  public:
    IdleWatch(Socket& socket, ConnectionBudget& budget, const boost::asio::any_io_executor& strand);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // `since`: when the connection's last exchange ended (its idleness counts from then).
    void set(bool idle, std::chrono::steady_clock::time_point since = {});

  private:
    struct State;
    void look_again();

    Socket& socket_;
    ConnectionBudget& budget_;
    std::shared_ptr<State> state_;
};

// A handler's wait for room in its connection's line (`ConnectionBudget`): it keeps the handler's
// place while it waits, and leaves the line when it goes. `wake` is the event the handler waits
// on, on the connection's strand.
class RoomWait {
  public:
    RoomWait(ConnectionBudget& budget, StrandEvent& wake) : budget_(budget), wake_(wake) {}
    ~RoomWait() { leave(); }
    RoomWait(const RoomWait&) = delete;
    RoomWait& operator=(const RoomWait&) = delete;

    // Waits until the handler may go on (`for_answer`: make an answer of `bytes` it counts first,
    // else read more of its request) or `gone()`, then passes the turn on; `waiting` is called
    // each time it begins to wait. False when the handler was cancelled meanwhile.
    Awaitable<bool> wait(bool for_answer, std::size_t bytes, const std::function<bool()>& gone,
                         const std::function<void()>& waiting);
    bool in_line() const { return place_.has_value(); }
    void leave() {
        if (place_)
            budget_.leave_line(*std::exchange(place_, std::nullopt));
    }

  private:
    ConnectionBudget& budget_;
    StrandEvent& wake_;
    std::optional<ConnectionBudget::Place> place_;
};

// Writes `buffers` whole, one write of the socket at a time, so that the stop can tell a slow
// client from one that takes nothing: `wrote` gets the bytes of each write that completed, and
// returning false stops the rest (then operation_aborted). What was written is gone from
// `buffers`.
Awaitable<boost::system::error_code> write_in_pieces(Socket& socket,
                                                     std::span<boost::asio::const_buffer> buffers,
                                                     const std::function<bool(std::size_t)>& wrote);

// Logs an exception that ended a request handler: the handler's request gets no answer.
void report_handler_failure(std::exception_ptr failure) noexcept;

// Starts `body` as a child coroutine of the current connection on `executor`; `done` runs on
// that executor when the child has finished. The connection keeps count of its children and
// does not end before they have.
template <class Slot>
void start_child(const boost::asio::any_io_executor& executor, Awaitable<void> body, Slot slot,
                 std::function<void(std::exception_ptr)> done) {
    boost::asio::co_spawn(executor, std::move(body),
                          boost::asio::bind_cancellation_slot(
                              slot, [done = std::move(done)](std::exception_ptr e) { done(e); }));
}

// The task name of a request's handler: "request", the method and the path (escaped, and cut
// short when long), as fatal-error reports show it.
std::string request_task_name(const Request& request);

// Starts the handler of one request as a task of its own on the connection's strand: it has
// its own log spans (starting with a copy of the connection's) and its own name. `done` runs
// on that strand when the handler has finished.
template <class Slot>
void start_request_task(const boost::asio::any_io_executor& connection, std::string name,
                        Awaitable<void> body, Slot slot,
                        std::function<void(std::exception_ptr)> done) {
    boost::asio::co_spawn(runtime::task_on_same_strand(connection, std::move(name)),
                          std::move(body),
                          boost::asio::bind_cancellation_slot(
                              slot, [done = std::move(done)](std::exception_ptr e) { done(e); }));
}

}  // namespace korb_agent::net
