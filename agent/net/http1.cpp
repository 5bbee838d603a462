// HTTP/1.1: the connection loop. Boost.Beast's parser reads the requests (http1_framing.hpp),
// each an exchange that its handler reads and answers (http1_exchange.hpp), our own serializer
// writes the answers (http1_write.hpp).
//
// One request at a time per connection (pipelined requests wait in the buffer), none while the
// server takes no new work (budget.hpp: from when the connections hold its limit until the sum is
// back at the target). The request body is read from the socket only when the handler asks for
// it. While the handler works on a request whose body has been read, a watch read on the socket
// notices a client that closes the connection, so the handler learns that its client is gone;
// bytes of a pipelined next request that the watch picks up are kept for the parser.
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
// towards the same limit (431 for the body, as for a trailer section beyond the byte limit:
// http1_exchange.cpp). A request whose framing is refused (http1_framing.cpp) is answered before
// it reaches the router, and the connection closes after the answer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/log/log.hpp"
#include "agent/net/connection.hpp"
#include "agent/net/counted_allocator.hpp"
#include "agent/net/http1_exchange.hpp"
#include "agent/net/http1_framing.hpp"
#include "agent/net/http1_write.hpp"
#include "agent/net/log_target.hpp"
#include "agent/net/strand_event.hpp"

// g++ 12 mistakes the coroutine frame's own operator delete for a mismatch: the coroutines of
// this file, to the pop at its end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korb_agent::net {

namespace http1 {
namespace {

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

// What the budget asks of an HTTP/1.1 connection: its client holds up what waits on it (a head
// not whole `held_up_after` after its first byte, a body it sends nothing more of for that
// long, an answer it takes too little of), or nothing; asked to let go, the connection closes at
// once, and its exchange ends.
class Http1Transport final : public BudgetTransport {
  public:
    Http1Transport(Socket& socket, ConnectionBudget& budget, WriteProgress& writes,
                   asio::cancellation_signal& idle_cancel, const asio::any_io_executor& ex)
        : room_event(ex),
          socket_(socket),
          budget_(budget),
          writes_(writes),
          idle_cancel_(idle_cancel) {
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
        // Between requests, with nothing left to write: at rest, it goes whole when it goes.
        if (current == nullptr && !head_since && !writes_.in_flight)
            return {};
        return {.parts = {{budget_.own(), stand(), unfinished()}}};
    }
    void shed(const ShedAsk& ask) override {
        if (closed ||
            (ask.unfinished + ask.parts == 0 && !ask.whole && !(ask.held_up > 0 && holds_up())))
            return;
        budget_.count_shed(1);
        close("at the server's request");
    }
    // The server takes new work again (`room_event`).
    void room() override { room_event.notify(); }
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
        room_event.notify();
        if (current != nullptr)
            current->mark_gone({StreamError::Kind::ConnectionLost, 0}, *current_cancel);
        idle_cancel_.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
    bool drains = false;    // closed to make room, its last answer not taken yet
    bool evicting = false;  // asked for its place while waiting for the next request
    // Woken when the server takes new work again, the stop begins or the connection closes.
    StrandEvent room_event;

  private:
    // How what the connection holds stands with its client, not held up (see `HeldPart`): the
    // head or the body it has yet to send, an answer being written (taken as it comes, when the
    // socket took some of it lately or it would take the rest within `held_up_after` at its pace
    // so far), a handler at work, or its next request.
    // Whether its client has yet to finish sending what it holds: a head, or a body being read.
    bool unfinished() const {
        return head_since.has_value() ||
               (current != nullptr && current->body_wait_since().has_value());
    }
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
}  // namespace http1

Awaitable<void> serve_http1(Socket& socket, std::string initial, const Router& router,
                            ConnectionControl& control, ConnectionBudget& budget) {
    // The parts of an HTTP/1.1 connection: its parser, its exchanges, its writes.
    using namespace http1;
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
    Http1Transport transport(socket, budget, writes, idle_cancel, ex);
    IdleWatch idle_watch(socket, budget, ex);
    bool watching_stop = false;
    asio::cancellation_signal stop_watch_cancel;
    StrandEvent stop_watch_done(ex);
    control.set_on_stop([&] {
        transport.room_event.notify();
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
        // No new request is read while the server takes no new work: what its client sends of it
        // waits (its first bytes in the buffer, the rest in the socket) until it does, with no
        // deadline meanwhile. The stop, and a close at the server's request, end the wait.
        while (!budget.server_admits() && !control.stop_requested() && !transport.closed) {
            budget.note_held_back();
            co_await transport.room_event.wait();
        }
        if (control.stop_requested() || transport.closed)
            break;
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
