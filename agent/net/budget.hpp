// What the agent holds for its clients, counted for each connection and across the server, and
// the limits that bound it: one budget for both HTTP versions.
//
// What counts, from the moment the agent holds it until it lets go:
// - each open connection, a fixed charge (`connection_charge`): its tasks and state;
// - what the libraries hold for a connection, where they allocate it: nghttp2's session, its
//   streams and queued frames; Beast's parsed head and read buffer;
// - each open stream (an HTTP/2 stream, or an HTTP/1.1 exchange), a fixed charge
//   (`stream_charge`) and its header fields, from its HEADERS until it has closed and its handler
//   has ended, whatever it carries: a request never ended, a handler at work, an answer queued, a
//   StateEvents subscription;
// - each handler while it runs, a fixed charge (`handler_charge`): its coroutine frames;
// - the bytes of requests received and not answered yet (HTTP/2: from their arrival; HTTP/1.1:
//   once the handler has read them);
// - the bytes of answers that a handler has handed over and the client has not taken yet: bytes
//   an answer owns count each, bytes it shares with their owner (ListVes, ListVns and ListTasks
//   hand every call the one encoding of the host until it changes) count once for the connection
//   while any of its streams holds them, and once for the server while any connection does;
// - a header block on its way (HTTP/2), held back until its last frame has come;
// - an answer a handler counts before it makes it (`AnswerRoom::reserve`), until it is handed
//   over.
// A stream refused at its HEADERS holds nothing and counts nothing but what its session keeps of
// its refusal until it is sent.
//
// Beyond `connection_bytes`, a connection gets no new work until its client takes some or lets
// go: a new stream is refused (RST_STREAM REFUSED_STREAM); a handler waits before it reads more
// of its request while the connection holds answers that its client could take (waiting would
// bring no room otherwise: the streams' charges go only as their handlers go on); and while the
// client takes nothing of what the socket holds either, nothing more is read from it.
//
// Across the server, who takes new work and who waits for whom is decided in one place
// (budget_admission.cpp, which states the rule and its bounds): below seven eighths of
// `server_bytes` (the rounds' target) every connection takes new work; from there to the limit,
// only those holding less than their fair share of the target; at the limit none, and a round
// begins. A round brings the sum back to the target, taking back first what clients hold up
// (`TransportLimits::held_up_after`: bytes that wait on the client, the rest of a head, a header
// block or a body, answers to take, on which it has made no progress for that long, or that it
// takes so slowly that what they keep would last it longer than `slowest_taking`; a head or a
// header block not whole that long after its first byte), wherever it is, from the connections
// whose clients hold up the most: it finds the level down to which they must let go of it to
// bring the sum back to the target, and each of them resets such streams (RST_STREAM
// ENHANCE_YOUR_CALM; HTTP/1.1: the connection closes), the largest first. A connection whose
// client has taken nothing of its socket for as long, and that has reset every such stream
// already, is closed. What no client holds up (a handler at work, a subscription with nothing
// queued, an answer being taken, new work kept unread) is taken back only when it holds the limit
// by itself: what its client has left unfinished a while (the rest of a request, a head or a header
// block) first, then the rest, each time from the connections holding the most of it, each
// letting go of what it holds above a fair share (the level at which they would hold what is to
// stay) and no more, so that a client holding little is never taken from while another holds many
// times more; each lets go of its share part by part (new work kept, refused unprocessed; a
// stream; a connection that is one exchange), in the order of `goes_before`: what waits on its
// client (not held up yet) weighs four times what is at work, and that four times an answer its
// client takes as it comes. Should that not cover it, connections go whole, those with nothing at
// work first, idle the longest first: what a connection holds at rest (its charge, its session)
// goes only with it. What connections are letting go already (streams reset, whose charges wait
// for their resets to go out) is left aside; a round that left the sum at the limit is followed
// by the next soon, also when nothing more comes. Handlers wait meanwhile while their
// connection's client holds something up or their connection has answers queued beyond a little.
//
// Connections may hold half of `server_bytes` in their own charges, and take no more descriptors
// than the process has, less those it keeps for its own use (`descriptor_room`); an eighth of
// those is kept for connections closing to make room. A client connecting beyond that takes the
// place of the connection idle the longest (no exchange under way, nothing left to write; one
// whose socket still holds what its client has not taken only when no other is idle), which is
// closed, and keeps its descriptor until it has gone. The
// newcomer is closed at once only when none is idle, or while those closing hold all the
// descriptors kept for them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korb_agent::net {

// Limits that keep what the agent holds for its clients bounded. None of them is reached by a
// well-formed gRPC call (4 MiB request messages, metadata of a few KiB) or by the HTTP endpoints,
// nor by a client that takes its answers. The number of concurrent calls is not limited as such
// (HTTP/2 advertises no SETTINGS_MAX_CONCURRENT_STREAMS): a StateEvents subscription lasts as
// long as the agent, and a client may hold any number of them; what each costs counts.
struct TransportLimits {
    // Request line/pseudo-headers plus header fields, per request (beyond it, 431; HTTP/2
    // answers a gRPC call with RESOURCE_EXHAUSTED instead). Also advertised as
    // SETTINGS_MAX_HEADER_LIST_SIZE. HTTP/1.1 bounds its read buffer by it too: a longer
    // chunk-size line is refused with 400, a longer trailer section with 431.
    std::uint32_t max_header_bytes = 64 * 1024;
    // Header fields per request, trailer fields included (beyond it, as beyond
    // `max_header_bytes`). A gRPC call carries some ten, a browser's request some twenty.
    std::size_t max_header_fields = 100;
    // HTTP/2 receive windows. A stream's window is reopened only for bytes its handler read,
    // so unread request data per connection never exceeds `connection_window`.
    std::int32_t stream_window = 1 << 20;
    std::int32_t connection_window = 4 << 20;

    // What one connection may hold for its client (see the file's comment for what counts and
    // what happens beyond it): some 8,000 calls in flight at once (8 KiB and their header
    // fields each), or some 14,000 answers of a few hundred bytes that the client has not
    // taken, or several of the largest answers (a reflection answer echoes a request of up to
    // 4 MiB and may name it again in its error text: some 8 MiB); the lists of a host of
    // thousands of VMs count once, whatever the number of calls reading them. A connection of
    // streams that take nothing keeps the agent's resident memory within some 80 MiB.
    std::size_t connection_bytes = 64 << 20;
    // What the server's connections may hold together: several connections at their own limit,
    // or some 32,000 calls in flight; 4,096 connections at once (their charges take half), a
    // newcomer beyond them taking the place of the connection idle the longest. With
    // clients that take nothing or hold things up, in each shape the sieges of bench/http try
    // (README), the agent's resident memory stays within 512 MiB on a host of 3,000 VMs,
    // besieged beside clients that read: beside what counts, the copies of large requests and
    // answers while they are made, and the pictures of subscriptions opened by the thousand at
    // once, which count once they are made. Subscriptions opened and left by the tens of thousands
    // within seconds reach some 460 MiB: each builds a full picture of its own.
    std::size_t server_bytes = 256 << 20;
    // The fixed charges: what the agent's own code holds for each, beside what the libraries
    // allocate for it (nghttp2's session and streams, Beast's parser and buffer), which counts
    // where it is allocated. Chosen from what each was measured to cost (release build,
    // jemalloc's allocated bytes): an idle connection some 23 KiB of its own (its coroutines'
    // frames, its state; an HTTP/2 one some 21 KiB more in its session, an HTTP/1.1 one none
    // in Beast while it waits); an open stream whose handler has ended some 3 KiB (its state,
    // its queues); a handler's coroutine frames some 3 to 4 KiB.
    std::size_t connection_charge = 24 << 10;
    std::size_t stream_charge = 4 << 10;
    std::size_t handler_charge = 4 << 10;
    // What a connection at rest (no stream open, nothing kept nor being written) holds beyond its
    // charge, at most: an HTTP/2 session's own state (its buffers and its two header tables; it
    // keeps no record of closed streams, nor of the idle streams that RFC 7540's priorities
    // name), some 21 to 26 KiB; an HTTP/1.1 connection's parser, less. The places of connections
    // are reckoned with it (`max_connections`).
    std::size_t at_rest_beyond_charge = 32 << 10;
    // A handler whose write waits for its client (its stream's queue full) keeps what it makes
    // meanwhile behind it: a subscription its queue of events, the encodings they keep alive and
    // the events gathered for its next write, some 24 KiB (3,060 subscriptions whose clients
    // take nothing, while 200 VMs change 2,000 bytes 20 times a second: some 27 KiB each).
    // Counted while the write waits.
    std::size_t waiting_writer_charge = 24 << 10;
    // The connections open at once, at most: fewer when, at rest, they would hold seven eighths
    // of `server_bytes` (their charges and `at_rest_beyond_charge`), so that connections at rest
    // never hold what the rounds bring the sum back to, or when the process has fewer descriptors
    // for them.
    std::size_t max_connections = 4096;
    // A connection counts what it holds on its own strand and tells the server's sum of it in
    // steps of at most this many bytes (fewer when the connections are many: the sum is never
    // further from what they hold than a sixteenth of `server_bytes`, once they have all heard
    // of a step that shrank), so that a call that holds little touches nothing that the other
    // connections touch. 0: every change at once.
    std::size_t publish_step = 64 << 10;
    // The descriptors the process keeps for its own use beside its connections' (0: measured
    // when the server is made, `descriptor_room`).
    std::size_t own_descriptors = 0;

    // HTTP/2: the bytes of requests that a connection's handlers have read and not answered yet
    // (requests being read, each of at most 4 MiB). A handler that would read more beyond it
    // has its stream refused with RST_STREAM (REFUSED_STREAM; its request is dropped
    // unprocessed, and a gRPC client may send it again), unless its stream has read the most of
    // them, which goes on: so many large requests sent at once cost this much and one request,
    // not all of them. Ordinary requests (a few KiB) never come near it.
    std::size_t connection_request_bytes = 16 << 20;

    // HTTP/2: the streams the agent may reset for a connection's client's faults (a stream error:
    // a window beyond its bounds, a malformed request, ...): `reset_burst` at once, and
    // `reset_rate` more a second; beyond them the connection ends (GOAWAY ENHANCE_YOUR_CALM).
    std::size_t reset_burst = 1000;
    std::size_t reset_rate = 33;
    // HTTP/2: the streams a client resets itself are judged by those it resets prematurely: its
    // RST_STREAM of a stream opened less than `premature_reset_time` ago of whose answer nothing
    // has gone out yet, or of a stream it never opened (which counts as one of its streams too).
    // Once they are at least `premature_resets_least` and more than half of its recent streams
    // (`PrematureResets`, http2_frames.hpp: its last two to four times that many, and those it
    // has open), the connection ends (GOAWAY ENHANCE_YOUR_CALM). A call reset as soon as it is
    // made still runs: a client that resets its calls without end would otherwise make the agent
    // run calls without end. So such a client is ended at its 500th reset on a new connection,
    // within 1,000 after any number of calls answered (2,250 with streams kept open besides),
    // while a client that cancels some of its calls, however many it makes, is not: it would have
    // to cancel more than half of them as soon as it makes them. A call cancelled later (by a
    // deadline of a second or more) or once its answer has begun (a subscription whose events
    // have begun to come) is no premature reset.
    std::size_t premature_resets_least = 500;
    std::chrono::milliseconds premature_reset_time{1'000};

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
    // The longest the stop waits for a connection to finish what it has begun: then its calls
    // still open are reset (RST_STREAM CANCEL; HTTP/1.1: the connection closes), and what it
    // still has to write has `close_linger`. With `close_linger` for its client to read the end,
    // SIGINT ends the agent within this and twice `close_linger`, whatever its clients do.
    std::chrono::milliseconds stop_limit{30'000};
    // HTTP/1.1: how long a request head may take once its first bytes have arrived; then
    // 408 and the connection closes. An idle keep-alive connection has no such limit.
    std::chrono::milliseconds header_timeout{30'000};
    // The longest a connection whose last answer has been written waits for its client to show
    // it has the end (`close_after_peer`) before the socket closes all the same: a client that
    // neither reads nor closes holds the stop for this long. Also the longest a connection that
    // ends (its client closed its side, its session failed, it made room for a newcomer, the
    // stop's limit passed; HTTP/1.1: a refusal of the transport's own) takes to write what it
    // still has before its socket closes.
    std::chrono::milliseconds close_linger{5'000};

    // While the server holds `server_bytes`: how long a client may leave an answer waiting
    // (with no window for it, or with the socket or the connection's window shut) or a request
    // unfinished (while it could send more of it) before it holds them up and a round takes them
    // back: the request, when it has sent nothing more of it meanwhile; the answer, when at the
    // pace it has taken its answers lately (`TakingPace`, over some 8 times as long) what waits
    // for it would last it longer than `slowest_taking`. A client reading its answers as they
    // come takes some within a fraction of that. An answer whose stream the client has given no
    // window at all is held up at once.
    std::chrono::milliseconds held_up_after{2'000};
    // See `held_up_after`: a client that takes a few bytes of its answers every second (granting
    // a little window at a time, or reading its socket a little at a time) holds up what it would
    // take longer than this to take. One that reads some 20 KB a second takes the largest list of
    // a host of thousands of VMs (some 700 KB) well within it.
    std::chrono::milliseconds slowest_taking{60'000};

    // What has waited on its client a quarter of `held_up_after` lags: a round takes it back
    // before what waits less; a client that took some within that time takes its answers as
    // they come.
    std::chrono::milliseconds lagging_after() const { return held_up_after / 4; }
    // After a round that left the sum at the limit (or while a connection waits for room), the
    // longest before the next begins.
    std::chrono::milliseconds round_retry() const {
        return std::max(held_up_after / 8, std::chrono::milliseconds(1));
    }
    // The longest the server takes no new work from any connection, whatever its clients hold
    // (budget_admission.cpp): a round begins as the sum reaches the limit (or at most
    // `round_retry` after the last), takes back at once what it asks for, but for the charges of
    // streams whose resets wait for their clients to take them, whose connections the round after
    // `lagging_after` closes; the handlers of what it took back end as they are cancelled.
    std::chrono::milliseconds admission_bound() const {
        return 2 * round_retry() + lagging_after();
    }
};

// The descriptors of the process as its connections may use them: its limit (the soft one,
// which the agent raises to the hard one at start), those it holds now, and those it keeps for
// its own use: what it holds now and 16 more for what it opens as it works (the SDK's
// connections and files, the files it reads), at least 64 (a quarter of a limit below 256), or
// `TransportLimits::own_descriptors` when that is set. Its connections have the rest: with too
// few of them (`kFewestDescriptorPlaces`) the agent does not start.
struct DescriptorRoom {
    std::size_t limit = 0;
    std::size_t held = 0;
    std::size_t own = 0;
    std::size_t places() const { return limit > own ? limit - own : 0; }
};
DescriptorRoom descriptor_room(const TransportLimits& limits);
inline constexpr std::size_t kFewestDescriptorPlaces = 32;

// What a header field counts for, here and against `max_header_bytes`: its name, its value and
// 32 bytes, as HTTP/2 counts a header list's size (SETTINGS_MAX_HEADER_LIST_SIZE).
constexpr std::size_t header_field_bytes(std::size_t name, std::size_t value) {
    return name + value + 32;
}

// Bytes held in pieces that share one owner (an answer encoded once and handed to many calls):
// an owner counts once, at the largest piece of it held, while any piece of it is held. The
// owner's address is its key: it cannot be reused while a piece keeps the owner alive.
class SharedBytes {
  public:
    // One more piece of `n` bytes of `owner` is held: the bytes that count from now on besides.
    std::size_t hold(const void* owner, std::size_t n);
    // One piece of `owner` has been let go: the bytes that no longer count.
    std::size_t release(const void* owner);
    // What of `owner` is held: its pieces, and the bytes that count for them.
    struct Held {
        std::size_t pieces = 0;
        std::size_t bytes = 0;
    };
    Held held(const void* owner) const;
    // Each owner still held and the number of its pieces.
    template <class F>
    void for_each(F f) const {
        for (const auto& [owner, entry] : entries_)
            f(owner, entry.pieces);
    }

  private:
    std::unordered_map<const void*, Held> entries_;
};

class ConnectionBudget;
namespace detail {
struct BudgetMember;
}

// The sum of what a server's connections hold, the rounds in which what their clients hold up is
// taken back, and the places of their connections. Shared by the server and its connections; any
// thread.
class ServerBudget {
  public:
    // `executor`: where a round that left the sum at the limit waits to be followed by the next.
    ServerBudget(const TransportLimits& limits, boost::asio::any_io_executor executor);
    ~ServerBudget();
    ServerBudget(const ServerBudget&) = delete;
    ServerBudget& operator=(const ServerBudget&) = delete;

    // What the connections hold together, as they have told it: each is at most a step
    // (`TransportLimits::publish_step`, or less while they are many) from what it holds now.
    std::size_t total() const;
    // The connections counted now.
    std::size_t connections() const;
    // Streams reset (and connections closed) because the server held its limit.
    std::size_t streams_shed() const;
    // Idle connections asked to close to make room for new ones.
    std::size_t evicted() const;
    // Of the connections counted now, those asked to close to make room that have not gone yet.
    std::size_t closing() const;
    // The connections idle now, and of them those whose sockets still hold what their clients
    // have not taken.
    std::size_t idle() const;
    std::size_t draining() const;
    // Asks the connection idle the longest to close, so that a new one can take its place (also
    // when the process runs out of descriptors); false when none is idle.
    bool evict_idlest();

    struct State;

  private:
    friend class ConnectionBudget;
    std::shared_ptr<State> state_;
};

// A part of what a connection holds that a round may take back on its own, when what no client
// holds up must come down: new work kept unread (refused unprocessed), a stream and what it holds
// (an HTTP/2 call), or a connection whole (an HTTP/1.1 one, one reading its first bytes, an
// HTTP/2 one whose client has not finished a header block). Its bytes are its own (bytes it
// shares with other calls go only once all of them let go), and its stand: new work kept unread,
// what has waited on its client a while (`lagging_after`), what waits on its client, what is at
// work, or an answer its client takes as it comes.
struct HeldPart {
    enum class Stand : std::uint8_t { Kept, Lagging, Waiting, AtWork, Taking };
    std::size_t bytes = 0;
    Stand stand = Stand::AtWork;
    // Its client has yet to finish sending it: the rest of a request, a head or a header block, a
    // preface.
    bool unfinished = false;
};

// Whether a round takes back `a` before `b`: new work kept unread before anything else (nothing
// of it has run, and its client may send it again); then the part holding the most first, what
// waits on its client (the rest of a request, an answer not taken) weighing four times what it
// holds against what is at work, and that four times what its client takes as it comes; so a part
// a step ahead goes first unless the other holds more than four times as much (a call waiting on
// its client goes before a call at work that holds twice as much, a subscription at work after
// every part waiting on its client that holds a quarter of what it holds). Of parts weighing
// alike, what has waited on its client a while first, then the larger.
bool goes_before(const HeldPart& a, const HeldPart& b);
// Whether a round takes `part` back before the rest of the parts, once what clients hold up is
// not enough: what its client has left unfinished a while (`lagging_after`).
bool left_unfinished(const HeldPart& part);

// What a connection holds, as a round sees it: the bytes its client holds up; those it is
// letting go already (streams reset, whose charges go once their resets are out; a connection
// closing); and of the rest, the parts a round may take back when what no client holds up must
// come down. What it holds beyond them is what it holds at rest (its charge, its session), which
// goes only with the connection (one that told no part has nothing at work: it goes first when
// connections must go whole).
struct HeldBytes {
    std::size_t held_up = 0;
    std::size_t going = 0;
    std::vector<HeldPart> parts;
    // All it holds of its own (`ConnectionBudget::own`), as it told the sum with the rest.
    std::size_t own = 0;
};

// What a round asks a connection to let go of.
struct ShedAsk {
    // Bytes of what its client holds up (all of it, when that is less).
    std::size_t held_up = 0;
    // Then bytes of the parts its client has left unfinished a while (the rest of a request, a
    // head or a header block that has waited on its client `lagging_after`), the largest first.
    std::size_t unfinished = 0;
    // Then bytes of the rest of the parts it told (`HeldBytes::parts`), those a round takes first
    // first (`goes_before`).
    std::size_t parts = 0;
    // The connection closes, whatever it holds: what it holds at rest goes only so.
    bool whole = false;
};

// What the budget asks of the transport behind a connection. Called on the connection's strand.
class BudgetTransport {
  public:
    // Whether its client holds up anything the connection holds for it now (see
    // `TransportLimits::held_up_after`).
    virtual bool holds_up() = 0;
    virtual HeldBytes survey() = 0;
    virtual void shed(const ShedAsk& ask) = 0;
    // The connection takes new work again after it was held back.
    virtual void room() = 0;
    // The server needs the connection's place: it closes now, unless it is no longer idle
    // (false: it keeps its place).
    virtual bool evict() = 0;

  protected:
    ~BudgetTransport() = default;
};

// What one connection holds for its client, the line of its handlers waiting for room, and its
// part in the server's rounds. Lives on the connection's strand; everything but the destructor's
// leaving the server is called there.
class ConnectionBudget {
  public:
    // Joins `server`; `admitted()` is false when the connections already take up the server's
    // places and none is idle (the connection is then closed unserved, and nothing counts).
    ConnectionBudget(ServerBudget& server, const TransportLimits& limits,
                     boost::asio::any_io_executor strand);
    // Gives back whatever still counts and leaves the server.
    ~ConnectionBudget();
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    bool admitted() const { return member_ != nullptr; }
    const TransportLimits& limits() const { return limits_; }

    // The transport behind the connection, from when it serves until it ends (null).
    void attach(BudgetTransport* transport) { transport_ = transport; }

    // Bytes the connection holds for its client (a charge, request bytes), and their letting go.
    // Counted here; the server's sum hears of them in steps (`TransportLimits::publish_step`).
    void add(std::size_t n) {
        held_ += n;
        if (held_ - shared_held_ > published_ + step_)
            publish();
    }
    void remove(std::size_t n) {
        held_ -= n;
        if (held_ - shared_held_ < published_)
            lowered();
        if (held_back_)
            may_resume();
    }
    // Bytes of answers that the client has not taken: bytes an answer owns, and pieces of `n`
    // bytes shared with `owner`, held by one more of the connection's streams / let go by one
    // (the owner counts once, here and in the server's sum).
    void hold_answer(std::size_t n);
    void let_go_answer(std::size_t n);
    void hold_shared(const void* owner, std::size_t n);
    void let_go_shared(const void* owner);
    std::size_t held() const { return held_; }
    // Of what it holds, `bytes` are new work its client sent that it keeps while it takes none
    // (counted with the rest): what it asks for, not what it holds for its client, when the
    // server weighs it against its share (`server_admits`).
    void keeping(std::size_t bytes) { kept_ = bytes; }
    // Of what it holds, what is its own: not bytes it shares with other connections.
    std::size_t own() const { return held_ - shared_held_; }
    std::size_t answers() const { return answers_; }
    // Of the bytes shared with `owner`: the pieces the connection's streams hold, and the bytes
    // that count for them.
    SharedBytes::Held shared(const void* owner) const { return shared_.held(owner); }

    // The transport has no exchange under way (no open stream, no handler at work, nothing left
    // to write; HTTP/1.1: no request begun), since its last one ended (`since`): the connection
    // is idle, and counts as idle from `since`. `draining`: its socket still holds bytes its
    // client has not taken, so that it is asked for its place only when no other idle connection
    // is left.
    void set_idle(bool idle, bool draining = false,
                  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
    // Asked to close for a newcomer, the connection found itself busy after all (its client's
    // bytes had come as the eviction came): it keeps its place, which counts as open again.
    void keep_place();
    // The connection ends (its client ended it, or it failed): its place is a newcomer's from
    // now on, as one asked to close gives it; its descriptor counts until it has gone.
    void ending();

    // Whether the connections hold the server's limit together now.
    bool server_over() const;
    // Whether the connection holds its limit: a new call, with its stream's and its handler's
    // charges, would take it to `connection_bytes`.
    bool at_limit() const;
    // Whether the connection takes new work now (a new stream or request): not at its own limit
    // (`at_limit`), nor when the server takes none from it (`server_admits`).
    bool takes_new_work() const;
    // Whether the server takes new work from the connection, its own limit aside: below the
    // rounds' target (seven eighths of the server's limit), or below the limit while the
    // connection holds less than its fair share of the target (budget_admission.cpp).
    bool server_admits() const;
    // Whether a handler may read more of its request: the connection holds no answer its client
    // could take to make room, so that waiting would not bring any (its streams' charges go only
    // as its handlers go on), or it holds less than its limit and, while the server holds its
    // limit, its client holds nothing up and it has less than 1 MiB of answers queued (answers
    // are made faster than a round can tell who holds them up).
    bool handler_may_go_on() const;
    // New work was turned away: once the connection takes new work again, the first handler in
    // the line gets its turn and the transport hears of the room (`BudgetTransport::room`).
    void note_held_back();
    bool held_back() const { return held_back_; }

    // Whether a handler may make an answer of `bytes` that it counts before making it
    // (`AnswerRoom::reserve`): it is new work of that size, which beyond the rounds' target must
    // keep the sum below the limit and the connection below its share, so that answers made by
    // the hundred at once do not take the server to its limit by themselves.
    bool room_for_answer(std::size_t bytes) const;

    // The line of handlers waiting for room, in the order they began to wait. A handler that may
    // not go on (`handler_may_go_on`, or `room_for_answer` for one that is to make an answer of
    // `bytes`: `for_answer`) waits in it until its turn comes (`wake` is called once, on the
    // strand, after it has left the line) or it leaves (`leave`); a handler whose turn came as the
    // room went again enters at the front. Turns are given one at a time: a handler that goes on
    // passes the turn (`pass_turn`), and a client that takes a byte at a time wakes one handler,
    // not all of them.
    struct Turn {
        std::function<void()> wake;
        bool for_answer = false;
        std::size_t bytes = 0;
    };
    using Place = std::list<Turn>::iterator;
    Place enter_line(std::function<void()> wake, bool first, bool for_answer = false,
                     std::size_t bytes = 0);
    void leave_line(Place place);
    // The first in line gets its turn while it may go on. When it may not, the connection is
    // held back (`note_held_back`): a later release reaches the line.
    void pass_turn();
    std::size_t waiting() const { return line_.size(); }

    // Streams the connection reset (or 1 for the connection closed) at the server's request.
    void count_shed(std::size_t streams);

    // Called by the server's rounds, evictions and wake-ups, on the strand.
    // Tells the server's sum what the connection holds now, and learns the step.
    void publish();
    HeldBytes survey();
    void shed(const ShedAsk& ask);
    void evict();
    void server_room();

  private:
    // What the connection holds has come down: told to the sum at once while the server holds
    // its limit, else once it is a step below what the sum has of it.
    void lowered();
    void may_resume();
    void watch_server_room();

    std::shared_ptr<ServerBudget::State> server_;
    const TransportLimits& limits_;
    std::shared_ptr<detail::BudgetMember> member_;
    std::size_t held_ = 0;
    std::size_t answers_ = 0;  // of `held_`: answers not taken
    std::size_t kept_ = 0;     // of `held_`: new work kept (`keeping`)
    SharedBytes shared_;
    std::size_t shared_held_ = 0;  // of `held_`: bytes shared with their owners
    // What the server's sum has of `held_ - shared_held_` (the shared bytes go to the sum as the
    // server counts them, once for all its connections), and the step in which it is told.
    std::size_t published_ = 0;
    std::size_t step_ = 0;
    std::list<Turn> line_;
    bool held_back_ = false;
    bool server_wake_pending_ = false;
    bool ending_ = false;
    std::chrono::steady_clock::time_point idle_from_{};
    bool idle_ = false;
    BudgetTransport* transport_ = nullptr;
};

}  // namespace korb_agent::net
