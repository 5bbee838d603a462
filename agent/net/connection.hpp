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

#include "agent/net/http_model.hpp"
#include "agent/net/router.hpp"
#include "agent/runtime/task_executor.hpp"

namespace korb_agent::net {

using Socket = boost::asio::generic::stream_protocol::socket;

// Limits that keep one connection's memory bounded. None of them is reached by a well-formed
// gRPC call (4 MiB request messages, metadata of a few KiB) or by the HTTP endpoints, nor by a
// client that takes its answers. The number of concurrent calls is not limited (HTTP/2
// advertises no SETTINGS_MAX_CONCURRENT_STREAMS): a StateEvents subscription lasts as long as
// the agent, and a client may hold any number of them; each open stream costs a few KiB.
struct TransportLimits {
    // Request line/pseudo-headers plus header fields, per request (HTTP/1.1: 431 beyond it;
    // HTTP/2: the stream is reset). Also advertised as SETTINGS_MAX_HEADER_LIST_SIZE. HTTP/1.1
    // bounds its read buffer by it too: a longer chunk-size line is refused with 400, a longer
    // trailer section with 431.
    std::uint32_t max_header_bytes = 64 * 1024;
    // HTTP/2 receive windows. A stream's window is reopened only for bytes its handler read,
    // so unread request data per connection never exceeds `connection_window`.
    std::int32_t stream_window = 1 << 20;
    std::int32_t connection_window = 4 << 20;
    // HTTP/2: the bytes of answers that a connection's handlers have handed over and its client
    // has not taken yet (held by the agent: not written to the socket for want of room in it or
    // of flow-control window). What counts is what the agent holds: bytes an answer owns count
    // each, bytes it shares with others (ListVes, ListVns and ListTasks hand every call the one
    // encoding of the host until it changes) count once, at their size, while any of the
    // connection's streams still holds them, however many do. A connection that holds this much
    // gets no new work until its client takes some: a new stream is refused with RST_STREAM
    // (REFUSED_STREAM), which grpc++ and grpcio report as UNAVAILABLE without retrying it (grpc-js
    // retries once, on the same connection), and a handler waits before it reads more of its
    // request (whose window then stays shut); its control frames (WINDOW_UPDATE, RST_STREAM, PING,
    // SETTINGS, GOAWAY) are still read, so a client that opens its windows gets its answers and
    // then new work again, the waiting handlers going on one at a time while there is room. It
    // holds at most this much and the answers of the requests whose last bytes its handlers had
    // read by then (one each). Several times the largest answer (a reflection answer echoes a
    // request of up to 4 MiB and may name it again in its error text: some 8 MiB), and far more
    // than a client that takes its answers as they come is seen to hold: the lists of a host of
    // thousands of VMs (some 230 B a VM) count once, whatever the number of calls reading them.
    // An HTTP/1.1 connection holds one answer at most: it reads no request while it writes.
    std::size_t connection_answer_bytes = 64 << 20;
    // The same across the server's connections (HTTP/1.1 answers being written count too, and
    // shared bytes count once however many connections hold them): while they hold this much
    // together, an HTTP/2 connection that holds a sixteenth of `connection_answer_bytes` (4 MiB)
    // or more gets no new work either, while one that holds less (a client that takes its
    // answers as they come) is served as usual. Such a connection takes work again as soon as
    // the sum falls below this, whichever connection let go. So the server holds this much, and
    // at most the share and an answer more for each connection.
    std::size_t process_answer_bytes = 256 << 20;
    // HTTP/2: the bytes of requests that a connection's handlers have read and not answered yet
    // (requests being read, each of at most 4 MiB). A handler that would read more beyond it
    // has its stream refused with RST_STREAM (REFUSED_STREAM; its request is dropped
    // unprocessed, and a gRPC client may send it again), unless its stream has read the most of
    // them, which goes on: so many large requests sent at once cost this much and one request,
    // not all of them. Ordinary requests (a few KiB) never come near it.
    std::size_t connection_request_bytes = 16 << 20;
    // HTTP/2, once the stop has begun: a stream whose answer the client takes none of for this
    // long, while the client has taken everything it was sent and leaves the answer no window
    // (a receive window left at 0), is reset, so that such a client holds the stop for this long
    // and `close_linger` at most.
    std::chrono::milliseconds stop_stall_limit{5'000};
    // The same while the socket holds bytes that the client has not taken (a socket read
    // slowly, or never): a stream is reset, and once nothing else is pending the connection is
    // closed, when the client has taken nothing for this long. TCP shows a client's reading
    // only when its kernel reopens its receive window, which it does about once per receive
    // buffer read (some 100 KiB on loopback: every 5 to 6.5 s for a client reading 20 KB/s),
    // and later when the sender learns of the window only by its window probes, which back off
    // (16 s seen). A client that never reads holds the stop for this long at most. HTTP/1.1: an
    // answer being written whose client takes nothing for this long ends its connection.
    std::chrono::milliseconds stop_unread_limit{20'000};
    // HTTP/1.1: how long a request head may take once its first bytes have arrived; then
    // 408 and the connection closes. An idle keep-alive connection has no such limit.
    std::chrono::milliseconds header_timeout{30'000};
    // The longest a connection whose last answer has been written waits for its client to show
    // it has the end (`close_after_peer`) before the socket closes all the same: a client that
    // neither reads nor closes holds the stop for this long.
    std::chrono::milliseconds close_linger{5'000};
};

// Bytes held in pieces that share one owner (an answer encoded once and handed to many calls):
// an owner counts once, at the largest piece of it held, while any piece of it is held. The
// owner's address is its key: it cannot be reused while a piece keeps the owner alive.
class SharedBytes {
  public:
    // One more piece of `n` bytes of `owner` is held: the bytes that count from now on besides.
    std::size_t hold(const void* owner, std::size_t n) {
        auto& entry = entries_[owner];
        ++entry.pieces;
        if (n <= entry.bytes)
            return 0;
        return n - std::exchange(entry.bytes, n);
    }
    // One piece of `owner` has been let go: the bytes that no longer count.
    std::size_t release(const void* owner) {
        auto it = entries_.find(owner);
        if (it == entries_.end() || --it->second.pieces > 0)
            return 0;
        const std::size_t bytes = it->second.bytes;
        entries_.erase(it);
        return bytes;
    }

  private:
    struct Entry {
        std::size_t pieces = 0;
        std::size_t bytes = 0;
    };
    std::unordered_map<const void*, Entry> entries_;
};

// The bytes of answers that a server's connections hold and their clients have not taken, summed
// over the connections (each keeps its own count too): bytes an answer owns each, bytes shared
// with their owner once, however many connections hold them. Any thread.
class AnswerBytes {
  public:
    void add(std::size_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
    void remove(std::size_t n) {
        total_.fetch_sub(n);
        lowered();
    }
    // A connection holds one more piece of `n` bytes of `owner` / has let one go.
    void add_shared(const void* owner, std::size_t n) {
        std::lock_guard lock(mutex_);
        total_.fetch_add(shared_.hold(owner, n), std::memory_order_relaxed);
    }
    void remove_shared(const void* owner) {
        std::size_t gone;
        {
            std::lock_guard lock(mutex_);
            gone = shared_.release(owner);
        }
        if (gone > 0)
            remove(gone);
    }
    std::size_t total() const { return total_.load(std::memory_order_relaxed); }

    // Runs `wake` once, on the thread that lowers the sum below `limit` (on this one when it is
    // below already); `wake` must be brief (a post), and find out itself whether its waiter is
    // still there. The registration is dropped unrun once `holder` has expired.
    void wake_below(std::size_t limit, std::weak_ptr<const void> holder,
                    std::function<void()> wake) {
        {
            std::lock_guard lock(mutex_);
            // Those of connections that have ended go; the others wait for the sum to fall.
            std::erase_if(waiters_, [](const Waiter& w) { return w.holder.expired(); });
            waiters_.push_back({limit, std::move(holder), std::move(wake)});
            waiting_.store(true);
        }
        lowered();
    }

  private:
    struct Waiter {
        std::size_t limit;
        std::weak_ptr<const void> holder;
        std::function<void()> wake;
    };
    // The sum may have fallen below what a waiter waits for. `waiting_` and `total_` are both
    // sequentially consistent: a waiter that registers as the sum falls is seen by one side.
    void lowered() {
        if (!waiting_.load())
            return;
        std::vector<Waiter> due;
        {
            std::lock_guard lock(mutex_);
            const std::size_t total = total_.load();
            auto due_from = std::partition(waiters_.begin(), waiters_.end(),
                                           [&](const Waiter& w) { return w.limit <= total; });
            due.assign(std::make_move_iterator(due_from), std::make_move_iterator(waiters_.end()));
            waiters_.erase(due_from, waiters_.end());
            waiting_.store(!waiters_.empty());
        }
        for (auto& waiter : due)
            waiter.wake();
    }

    std::atomic<std::size_t> total_{0};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    SharedBytes shared_;
    std::vector<Waiter> waiters_;
};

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
// `close_after_peer`. `answers`, the server's sum, outlives the connection.
Awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ConnectionControl> control, TransportLimits limits,
                                 AnswerBytes& answers);

Awaitable<void> serve_http1(Socket& socket, std::string initial, const Router& router,
                            ConnectionControl& control, const TransportLimits& limits,
                            AnswerBytes& answers);
// Returns what the end of the connection waits for (see `close_after_peer`): the client's
// acknowledgement of the closing PING, when the connection ended in order.
Awaitable<std::function<bool(std::string_view)>> serve_http2(Socket& socket, std::string initial,
                                                             const Router& router,
                                                             ConnectionControl& control,
                                                             const TransportLimits& limits,
                                                             AnswerBytes& answers);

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
