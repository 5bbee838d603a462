// What the server's rounds and evictions see of an HTTP/2 connection: whether its client holds
// up what the connection holds for it, and how the connection lets go of it.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "agent/net/http2_connection.hpp"

namespace korb_agent::net {

bool Http2Connection::holds_up() {
    // Looked at anew at most this often (a stream whose client gives it no window is told at
    // once, `note_held_up`): new streams ask at every header block while the server holds its
    // limit. A verdict that the client holds something up goes at once when what it held up
    // makes progress (`progress_of`): a client that has just sent the rest of a request, or
    // taken an answer, holds that up no longer.
    constexpr auto kFresh = std::chrono::milliseconds(10);
    if (session_ == nullptr)
        return false;
    if (held_up_before_)
        return true;
    const auto now = Clock::now();
    if (block_held_up(now))
        return true;
    if (now - holds_up_seen_ < kFresh)
        return holds_up_;
    holds_up_seen_ = now;
    look_at_socket(now);
    const bool stuck = socket_stuck();
    const bool slow = stuck || client_slow();
    holds_up_ = stuck;
    holds_up_by_ = 0;
    for (const auto& [id, stream] : streams_) {
        if (holds_up_)
            break;
        if (stream->held_up(now, slow) != Http2Stream::HeldUp::No) {
            holds_up_ = true;
            // A client slow to take the socket holds up every answer that waits: what it takes
            // of the socket is what may end that.
            holds_up_by_ = slow ? 0 : id;
        }
    }
    return holds_up_;
}

Http2Connection::Streams Http2Connection::sort_streams(Clock::time_point now,
                                                       bool client_slow) const {
    Streams sorted;
    std::vector<Http2Stream*> for_room;
    // An answer that waits its turn while the client takes others (the socket took some lately)
    // does not wait on its client: it is being taken, and goes after the rest. Unless the client
    // takes them so slowly, as far as its pace is known, that it would take longer than
    // `slowest_taking` to take what its waiting answers keep: they wait on it, as `client_slow`
    // will find once they have waited `held_up_after`. A stream whose small window keeps it back
    // at a trickle waits on its client all the same.
    const bool taking =
        now - last_taken_at_ < limits_.lagging_after() &&
        !answer_pace_.slower_than(kept_by_waiting_answers(), limits_.slowest_taking);
    const auto place = [&](Http2Stream* stream) {
        if (!stream->waits_on_client())
            sorted.rest.push_back(stream);
        else if (taking && stream->request_complete() &&
                 !stream->slow_window(limits_.lagging_after()))
            sorted.taking.push_back(stream);
        else
            sorted.waiting.push_back(stream);
    };
    for (const auto& [id, stream] : streams_) {
        if (stream->closed)
            continue;
        if (stream->reset_sent && now - stream->reset_at >= limits_.lagging_after())
            sorted.reset_held_up.push_back(stream.get());
        else if (stream->reset_sent)
            sorted.going.push_back(stream.get());
        else if (stream->held_up(now, client_slow) != Http2Stream::HeldUp::No)
            sorted.held_up.push_back(stream.get());
        else if (stream->waiting_for_room())
            for_room.push_back(stream.get());
        else
            place(stream.get());
    }
    for (auto* stream : for_room) {
        if (!sorted.held_up.empty())
            sorted.held_up.push_back(stream);
        else
            place(stream);
    }
    return sorted;
}

std::size_t Http2Connection::kept_by_waiting_answers() const {
    // The answers' bytes (queued, shared, in the writer's batch), and besides them what the
    // streams that wait on their client to take them keep.
    std::size_t kept = budget_.answers();
    for (const auto& [id, stream] : streams_) {
        if (!stream->closed && !stream->reset_sent &&
            (stream->output_pending() || stream->waiting_for_room())) {
            kept += stream->own_bytes() - stream->owned_answer_bytes();
        }
    }
    return kept;
}

std::vector<Http2Connection::Part> Http2Connection::parts(const Streams& sorted,
                                                          Clock::time_point now) const {
    std::vector<Part> parts;
    const auto a_while = limits_.lagging_after();
    // The other calls of a client that holds something up have waited on it a while.
    const bool client_holds_up = !sorted.held_up.empty();
    const auto stand = [&](HeldPart::Stand own) {
        return client_holds_up ? HeldPart::Stand::Lagging : own;
    };
    for (auto* stream : sorted.waiting) {
        const bool lagging =
            now - stream->waiting_since() >= a_while || stream->slow_window(a_while);
        parts.push_back({stream,
                         {stream->own_bytes(),
                          stand(lagging ? HeldPart::Stand::Lagging : HeldPart::Stand::Waiting),
                          stream->request_waits_on_client()}});
    }
    for (auto* stream : sorted.rest)
        parts.push_back({stream, {stream->own_bytes(), stand(HeldPart::Stand::AtWork)}});
    for (auto* stream : sorted.taking)
        parts.push_back({stream, {stream->own_bytes(), stand(HeldPart::Stand::Taking)}});
    // New work kept unread: refused, it goes at once.
    if (hold_.keeps())
        parts.push_back({nullptr, {hold_.counted(), HeldPart::Stand::Kept}});
    return parts;
}

HeldBytes Http2Connection::survey() {
    if (session_ == nullptr)
        return {};
    // Closed, or ending within `close_linger`: all it holds goes on its own.
    if (stalled_ || fatal_)
        return {.going = budget_.held()};
    const auto now = Clock::now();
    look_at_socket(now);
    // A socket that takes nothing, or a header block its client leaves unfinished (nothing else
    // can come on the connection before its end): nothing the connection holds reaches the
    // client, or goes on.
    if (socket_stuck() || block_held_up(now))
        return {.held_up = budget_.held()};
    // A header block its client has yet to finish: the connection goes whole, or not at all.
    if (block_waits_on_client()) {
        const bool lagging = now - gate_.began() >= limits_.lagging_after();
        return {.parts = {{budget_.own(),
                           lagging ? HeldPart::Stand::Lagging : HeldPart::Stand::Waiting, true}}};
    }
    const Streams sorted = sort_streams(now, client_slow());
    HeldBytes held;
    for (const auto* stream : sorted.going)
        held.going += stream->own_bytes();
    std::size_t bytes = 0;
    for (const auto* stream : sorted.reset_held_up)
        bytes += stream->own_bytes();
    std::unordered_map<const void*, std::size_t> shared_pieces;
    for (auto* stream : sorted.held_up) {
        bytes += stream->own_bytes();
        stream->for_each_shared([&](const void* owner) { ++shared_pieces[owner]; });
    }
    // Bytes shared with their owner go once every piece the connection holds of them is reset.
    for (const auto& [owner, pieces] : shared_pieces) {
        const auto held_shared = budget_.shared(owner);
        if (held_shared.pieces == pieces)
            bytes += held_shared.bytes;
    }
    held.held_up = bytes;
    for (const auto& part : parts(sorted, now))
        held.parts.push_back(part.told);
    return held;
}

std::size_t Http2Connection::shed_streams(const std::vector<Http2Stream*>& streams,
                                          std::size_t bytes) {
    std::size_t freed = 0;
    std::size_t reset = 0;
    for (auto* stream : streams) {
        if (freed >= bytes)
            break;
        if (stream == nullptr) {
            freed += refuse_kept("at the server's request");
            continue;
        }
        const std::size_t before = budget_.held();
        stream->shed();
        // Its charge goes once the reset is out.
        freed += before - budget_.held() + stream->charge();
        ++reset;
    }
    if (reset > 0) {
        budget_.count_shed(reset);
        KORB_DEBUG(kHttp2LogTarget,
                   "HTTP/2 connection: {} streams reset at the server's request ({} of the {} "
                   "bytes it held; {} streams open, its session holding {} bytes, its answers {})",
                   reset, freed, budget_.held() + freed, streams_.size(), session_memory_.held(),
                   budget_.answers());
    }
    return freed;
}

void Http2Connection::shed(const ShedAsk& ask) {
    if (session_ == nullptr || fatal_ || stalled_)
        return;
    if (ask.whole) {
        close_whole();
        return;
    }
    const auto now = Clock::now();
    look_at_socket(now);
    const bool stuck = socket_stuck();
    const bool slow = stuck || client_slow();
    if (ask.held_up > 0) {
        Streams sorted = sort_streams(now, slow);
        if (stuck && sorted.held_up.empty()) {
            // Every stream it could reset has been: the resets cannot reach the client either.
            budget_.count_shed(1);
            cut("its client has taken nothing of the socket while the server holds its limit");
            return;
        }
        if (!sorted.reset_held_up.empty()) {
            // Resets it made a while ago (`lagging_after`) have not reached its client: what
            // they hold goes only with the connection.
            budget_.count_shed(1);
            cut("its client has not taken the resets of its streams while the server holds its "
                "limit");
            return;
        }
    }
    if (block_waits_on_client() && (block_held_up(now) || ask.unfinished + ask.parts > 0)) {
        // A header block cannot be refused unread: the connection goes with it.
        budget_.count_shed(1);
        cut("its client has not finished a header block while the server holds its limit");
        return;
    }
    Streams sorted = sort_streams(now, slow);
    auto& up = sorted.held_up;
    std::sort(up.begin(), up.end(), [](const Http2Stream* a, const Http2Stream* b) {
        return a->own_bytes() > b->own_bytes();
    });
    // In the round's order, as far as all that was asked: what its client holds up, the largest
    // first, also when the round saw less of it (answers that had not gone out yet); then what its
    // client has left unfinished a while, the largest first; then the rest, in the order the
    // rounds take parts in.
    const std::size_t asked = ask.held_up + ask.unfinished + ask.parts;
    // A client whose answers it held up were reset holds up whatever it is given next, until it
    // gives some window or takes some DATA; one that held up a request only, not.
    const bool answers_held_up =
        slow || std::any_of(up.begin(), up.end(), [&](auto* stream) {
            return stream->held_up(now, false) == Http2Stream::HeldUp::Answer;
        });
    std::size_t freed = shed_streams(up, asked);
    held_up_before_ = held_up_before_ || (freed > 0 && answers_held_up);
    if (freed < asked && ask.unfinished + ask.parts > 0) {
        auto rest_parts = parts(sorted, now);
        std::stable_sort(rest_parts.begin(), rest_parts.end(), [](const Part& a, const Part& b) {
            const bool a_first = left_unfinished(a.told);
            if (a_first != left_unfinished(b.told))
                return a_first;
            return a_first ? a.told.bytes > b.told.bytes : goes_before(a.told, b.told);
        });
        std::vector<Http2Stream*> streams;
        streams.reserve(rest_parts.size());
        for (const auto& part : rest_parts)
            streams.push_back(part.stream);
        (void)shed_streams(streams, asked - freed);
    }
    holds_up_seen_ = {};
    wake_writer();
}

bool Http2Connection::evict() {
    return go_away_idle("to make room for a new one");
}

bool Http2Connection::go_away_idle(const char* why) {
    if (session_ == nullptr || !streams_.empty() || gate_.in_progress() || evicted_ || goaway_last_)
        return false;
    // Streams the client has opened so far were all answered; any it opens now are refused
    // unprocessed, and it may open them again on another connection.
    evicted_ = true;
    KORB_DEBUG(kHttp2LogTarget, "HTTP/2 connection: idle, closed {}", why);
    go_away();
    ending("it is closed while idle");
    return true;
}

}  // namespace korb_agent::net
