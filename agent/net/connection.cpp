#include "agent/net/connection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>

#include <korb/echoed_text.hpp>

#include "agent/log/escape.hpp"
#include "agent/log/log.hpp"
#include "agent/net/log_target.hpp"
#include "agent/runtime/fatal.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: silenced for this
// file's code alone (popped at its end, where the next file of a unity batch begins).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Waits until the socket has something to read (bytes, its end or an error) or `limit` has
// passed.
Awaitable<void> readable_within(Socket& socket, std::chrono::steady_clock::duration limit) {
    // The timer's handler may run after this frame is gone (when it had already expired as the
    // wait ended): what it touches is shared. It runs on this strand.
    struct Limit {
        asio::cancellation_signal stop_waiting;
    };
    auto state = std::make_shared<Limit>();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    timer.async_wait(asio::bind_executor(ex, [state](boost::system::error_code ec) {
        if (!ec)
            state->stop_waiting.emit(asio::cancellation_type::terminal);
    }));
    co_await socket.async_wait(Socket::wait_read,
                               asio::bind_cancellation_slot(state->stop_waiting.slot(),
                                                            asio::as_tuple(asio::use_awaitable)));
    // The slot still holds the finished wait's cancellation, which refers to the socket's
    // reactor state: a late expiry must find it empty (the socket may be closed by then).
    state->stop_waiting.slot().clear();
    timer.cancel();
}

// Bytes written to the socket that its peer's kernel has not acknowledged yet (TCP). On a Unix
// socket the bytes already sit in the peer's queue and stay readable after the close: none count.
std::size_t unacknowledged_bytes(Socket& socket) {
    boost::system::error_code ec;
    if (socket.local_endpoint(ec).protocol().family() == AF_UNIX && !ec)
        return 0;
    return untaken_bytes(socket).value_or(0);
}

}  // namespace

bool writable_now(Socket& socket) {
    pollfd p{socket.native_handle(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

std::optional<std::size_t> untaken_bytes(Socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
        return std::nullopt;
    return static_cast<std::size_t>(queued);
}

Awaitable<boost::system::error_code> write_in_pieces(
    Socket& socket, std::span<asio::const_buffer> buffers,
    const std::function<bool(std::size_t)>& wrote) {
    std::size_t first = 0;
    while (first < buffers.size()) {
        if (buffers[first].size() == 0) {
            ++first;
            continue;
        }
        auto [ec, n] = co_await socket.async_write_some(buffers.subspan(first),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return ec;
        const std::size_t taken = n;
        for (std::size_t k; n > 0; n -= k) {
            k = std::min(n, buffers[first].size());
            buffers[first] += k;
            if (buffers[first].size() == 0)
                ++first;
        }
        if (!wrote(taken) && first < buffers.size())
            co_return asio::error::operation_aborted;
    }
    co_return boost::system::error_code{};
}

Awaitable<void> close_after_peer(Socket& socket, std::chrono::milliseconds linger,
                                 std::function<bool(std::string_view)> confirmed) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kQuiet = std::chrono::milliseconds(50);
    constexpr auto kPoll = std::chrono::milliseconds(5);
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.non_blocking(true, ignored);
    const auto deadline = Clock::now() + linger;
    auto last_input = Clock::now();
    bool answers_read = !confirmed || confirmed({});
    std::array<char, 16 * 1024> buf;
    const char* end = nullptr;
    while (end == nullptr) {
        // Drop whatever the client has sent; its end or an error ends the wait.
        while (true) {
            boost::system::error_code ec;
            std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec) {
                end = ec == asio::error::eof ? "the client closed" : "the connection failed";
                break;
            }
            last_input = Clock::now();
            if (!answers_read && confirmed(std::string_view(buf.data(), n)))
                answers_read = true;
        }
        if (end != nullptr)
            break;
        const auto now = Clock::now();
        if (now >= deadline) {
            end = "the client kept it open";
            break;
        }
        std::chrono::steady_clock::duration wait = deadline - now;
        if (answers_read) {
            if (unacknowledged_bytes(socket) == 0) {
                if (now - last_input >= kQuiet) {
                    end = confirmed ? "the client has read the end"
                                    : "the client has received the end";
                    break;
                }
                wait = std::min(wait, kQuiet - (now - last_input));
            } else {
                wait = std::min<std::chrono::steady_clock::duration>(wait, kPoll);
            }
        }
        co_await readable_within(socket, wait);
    }
    KORB_TRACE(kServerLogTarget, "connection closed: {}", end);
    socket.close(ignored);
}

// The timer and what its handler needs: the handler may run once the watch has gone (its wait
// cancelled as the timer goes).
struct IdleWatch::State {
    explicit State(const asio::any_io_executor& strand) : strand(strand), timer(strand) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;
    bool idle = false;
    bool draining = false;
    std::chrono::steady_clock::time_point since{};
    std::chrono::milliseconds next_look{0};
};

IdleWatch::IdleWatch(Socket& socket, ConnectionBudget& budget, const asio::any_io_executor& strand)
    : socket_(socket), budget_(budget), state_(std::make_shared<State>(strand)) {}

IdleWatch::~IdleWatch() {
    state_->idle = false;
    state_->timer.cancel();
}

void IdleWatch::set(bool idle, std::chrono::steady_clock::time_point since) {
    // Looked at again soon: on loopback, a client's kernel takes what it was sent within moments.
    constexpr std::chrono::milliseconds kFirstLook(5);
    // Nothing was written while it stayed idle: its socket holds no more than it did.
    if (idle == state_->idle && since == state_->since)
        return;
    const bool draining = idle && untaken_bytes(socket_).value_or(0) > 0;
    state_->idle = idle;
    state_->draining = draining;
    state_->since = since;
    budget_.set_idle(idle, draining, since);
    if (draining) {
        state_->next_look = kFirstLook;
        look_again();
    } else {
        state_->timer.cancel();
    }
}

void IdleWatch::look_again() {
    constexpr std::chrono::milliseconds kLongestBetweenLooks(1000);
    state_->timer.expires_after(state_->next_look);
    state_->next_look = std::min(2 * state_->next_look, kLongestBetweenLooks);
    state_->timer.async_wait(
        asio::bind_executor(state_->strand, [this, state = state_](boost::system::error_code ec) {
            if (ec || !state->idle || !state->draining)
                return;  // cancelled, or no longer idle: the watch may be gone
            if (untaken_bytes(socket_).value_or(0) > 0) {
                look_again();
                return;
            }
            state->draining = false;
            budget_.set_idle(true, false, state->since);
        }));
}

Awaitable<bool> RoomWait::wait(bool for_answer, std::size_t bytes,
                               const std::function<bool()>& gone,
                               const std::function<void()>& waiting) {
    bool had_turn = false;
    const auto may_go_on = [&] {
        return for_answer ? budget_.room_for_answer(bytes) : budget_.handler_may_go_on();
    };
    while (!gone() && !may_go_on()) {
        // A handler whose turn came as the room went again keeps its place, the first.
        budget_.note_held_back();
        waiting();
        if (!place_) {
            place_ = budget_.enter_line(
                [this] {
                    place_.reset();
                    wake_.notify();
                },
                had_turn, for_answer, bytes);
        }
        while (place_ && !gone()) {
            co_await wake_.wait();
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none && !gone()) {
                leave();
                budget_.pass_turn();  // in case the turn had come to this one
                co_return false;
            }
        }
        had_turn = !place_;
        leave();
    }
    // This handler goes on: the next one waiting for room may too.
    budget_.pass_turn();
    co_return true;
}

void ConnectionControl::request_stop() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->stop_requested_)
            return;
        self->stop_requested_ = true;
        if (self->on_stop_)
            self->on_stop_();
    });
}

void report_handler_failure(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::FatalError&) {
        // Reported where it was raised.
    } catch (const std::exception& e) {
        runtime::report_unhandled(e.what());
    } catch (...) {
        runtime::report_unhandled("unknown exception");
    }
}

std::string request_task_name(const Request& request) {
    constexpr std::size_t kLongest = 200;
    std::string target = request.method + " " + request.path;
    if (const auto kept = korb::echoed_part(target, kLongest); kept.size() < target.size()) {
        target.resize(kept.size());
        target += korb::kEchoedTextCutMarker;
    }
    return "request " + log::escape(target);
}

namespace {

// The first bytes of a connection, until they tell its protocol. It is idle until its client
// sends one: the server may then take its place for a new connection. From its first byte on,
// the rest of the HTTP/2 preface has `header_timeout`, as an HTTP/1.1 request head does.
class Sniffing final : public BudgetTransport {
  public:
    Sniffing(Socket& socket, ConnectionBudget& budget, const asio::any_io_executor& strand)
        : socket_(socket), budget_(budget), strand_(strand), deadline_(strand) {
        budget_.attach(this);
        budget_.set_idle(true);
    }
    ~Sniffing() {
        state_->reading = false;
        budget_.set_idle(false);
        budget_.attach(nullptr);
    }
    Sniffing(const Sniffing&) = delete;
    Sniffing& operator=(const Sniffing&) = delete;

    // The next bytes of the socket, appended to `into`, once it has some: the wait is ended
    // early by `stop`, an eviction or the deadline. The bytes are read into the thread's buffer
    // once they are there, so that a connection waiting for its first bytes holds no buffer.
    // Bytes that had come before the eviction reached the connection (the end of its wait
    // waiting its turn on the strand) keep it: it is busy, and keeps its place.
    Awaitable<boost::system::error_code> read(std::string& into) {
        thread_local std::array<char, 4096> buffer;
        for (;;) {
            state_->reading = true;
            auto [ec] = co_await socket_.async_wait(
                Socket::wait_read, asio::bind_cancellation_slot(
                                       state_->cancel.slot(), asio::as_tuple(asio::use_awaitable)));
            state_->reading = false;
            if (ec)
                co_return ec;
            boost::system::error_code read_ec;
            const std::size_t n = socket_.read_some(asio::buffer(buffer), read_ec);
            if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
                if (evicted_)
                    co_return asio::error::operation_aborted;
                continue;
            }
            if (read_ec)
                co_return read_ec;
            into.append(buffer.data(), n);
            if (std::exchange(evicted_, false))
                budget_.keep_place();
            co_return read_ec;
        }
    }
    // The first bytes have come: the connection is no longer idle, and the deadline runs.
    void began(std::chrono::milliseconds header_timeout) {
        began_ = std::chrono::steady_clock::now();
        budget_.set_idle(false);
        deadline_.expires_after(header_timeout);
        deadline_.async_wait(asio::bind_executor(strand_, [state = state_](auto ec) {
            if (!ec && state->reading) {
                state->timed_out = true;
                state->cancel.emit(asio::cancellation_type::terminal);
            }
        }));
    }
    void stop() {
        if (state_->reading)
            state_->cancel.emit(asio::cancellation_type::terminal);
    }
    bool timed_out() const { return state_->timed_out; }
    bool evicted() const { return evicted_; }
    bool shed() const { return shed_; }

    // A preface not whole `held_up_after` after its first byte is held up by its client.
    bool holds_up() override {
        return began_ &&
               std::chrono::steady_clock::now() - *began_ >= budget_.limits().held_up_after;
    }
    HeldBytes survey() override {
        if (!began_)
            return {};  // at rest: it goes whole, when it goes
        if (holds_up())
            return {.held_up = budget_.held()};
        const bool lagging =
            std::chrono::steady_clock::now() - *began_ >= budget_.limits().lagging_after();
        return {.parts = {{budget_.own(),
                           lagging ? HeldPart::Stand::Lagging : HeldPart::Stand::Waiting, true}}};
    }
    void shed(const ShedAsk& ask) override {
        if ((ask.held_up > 0 && holds_up()) || ask.unfinished + ask.parts > 0 || ask.whole) {
            budget_.count_shed(1);
            shed_ = true;
            stop();
        }
    }
    void room() override {}
    bool evict() override {
        evicted_ = true;
        stop();
        return true;
    }

  private:
    // Shared with the deadline's handler, which may run once the connection has gone.
    struct State {
        asio::cancellation_signal cancel;
        bool reading = false;
        bool timed_out = false;
    };

    Socket& socket_;
    ConnectionBudget& budget_;
    asio::any_io_executor strand_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::steady_timer deadline_;
    std::optional<std::chrono::steady_clock::time_point> began_;
    bool evicted_ = false;
    bool shed_ = false;  // closed at the server's request
};

}  // namespace

Awaitable<void> serve_connection(Socket socket, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ConnectionControl> control, TransportLimits limits,
                                 ServerBudget& server) {
    auto strand = co_await asio::this_coro::executor;
    ConnectionBudget budget(server, limits, strand);
    if (!budget.admitted()) {
        // The connections hold as much as the server lets them hold themselves (the server
        // warns of it).
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    // Small responses must not wait for Nagle's algorithm; fails harmlessly on Unix sockets.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Read until the bytes either are the HTTP/2 preface or cannot be.
    std::string initial;
    bool h2 = false;
    bool read_ended = false;  // by the client's end, an error, the stop or the server
    {
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
        Sniffing sniffing(socket, budget, strand);
        control->set_on_stop([&] { sniffing.stop(); });
        while (!control->stop_requested()) {
            const bool first = initial.empty();
            const auto failed = co_await sniffing.read(initial);
            if (failed) {
                read_ended = true;
                if (sniffing.evicted() || sniffing.timed_out() || sniffing.shed()) {
                    KORB_TRACE(kServerLogTarget, "connection closed: {}",
                               sniffing.evicted()     ? "idle, to make room for a new one"
                               : sniffing.timed_out() ? "its preface took too long"
                                                      : "at the server's request");
                    boost::system::error_code ignored;
                    socket.close(ignored);
                }
                break;
            }
            if (first)
                sniffing.began(limits.header_timeout);
            std::size_t common = std::min(initial.size(), kPreface.size());
            if (std::string_view(initial).substr(0, common) != kPreface.substr(0, common))
                break;
            if (initial.size() >= kPreface.size()) {
                h2 = true;
                break;
            }
        }
        control->set_on_stop({});
    }
    if (!socket.is_open())
        co_return;
    std::function<bool(std::string_view)> answers_read;
    if (h2) {
        answers_read = co_await serve_http2(socket, std::move(initial), *router, *control, budget);
    } else if (!initial.empty() && !read_ended) {
        co_await serve_http1(socket, std::move(initial), *router, *control, budget);
    }
    budget.ending();
    co_await close_after_peer(socket, limits.close_linger, std::move(answers_read));
}

}  // namespace korb_agent::net

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
