// Who takes new work, and who waits for whom. The one place that decides whether a connection
// opens a stream or reads a new request (`ConnectionBudget::takes_new_work`; both transports ask
// it, and a new stream the server does not take waits before it reaches the session), whether a
// handler reads more of its request or makes an answer it counts first, and that wakes those
// waiting once they may go on. The rounds (budget_rounds.cpp) make the room they wait for.
//
// The rule. With S what the connections hold together, L the server's limit (`server_bytes`), T
// the rounds' target (seven eighths of L) and a connection's fair share T / n (n the connections
// open, those closing aside):
// - a connection whose next call would take it to its own limit (`connection_bytes`) takes no
//   new work: what it holds waits on its own client, whose taking alone brings it below;
// - up to T, every other connection takes new work;
// - from T up to L, a connection holding less than its share takes new work and one holding more
//   does not: a client is held back by what it holds, not by what others hold, so that a reader
//   with a few calls goes on beside clients that have filled the server, and those stop at T
//   (what it holds is weighed without the new work it has sent that waits: that is what it asks
//   for);
// - at L none does, and a round begins at once.
// An answer counted before it is made (`room_for_answer`) is new work of its size: it is made up to
// T, or beyond while it keeps the sum below L and its connection below its share.
//
// Who waits for whom, and what ends each wait:
// - a connection at its own limit waits for its own client (`remove`, on its strand);
// - one holding more than its share waits for S to come down to T, or for its own holding to fall
//   below its share while S is below L (its own calls ending, its client taking its answers);
// - one held back at L waits for S to fall below L (below its share) or to T;
// - a handler waits in its connection's line (turns one at a time) while its connection's client
//   could make room by taking its answers (`handler_may_go_on`), or for its answer's room.
// Each wait ends by the release that makes room (the sum falling below the level a waiter asked
// for, `wake_below`), by its connection's own release, or by the end of a round, which wakes every
// waiter to look again (the shares move as connections come and go).
//
// The places of connections are such that they never hold T at rest, each less than its share
// (`TransportLimits::max_connections`): one holding more than its share has something at work, an
// answer to take or a request to finish, which goes on by itself or is held up by its client.
//
// Liveness: every byte that S counts belongs to something a round can take back (what a client
// holds up; new work kept unread, refused unprocessed; a stream and what it holds; a connection
// whole with what it holds at rest), so that a round begun at L brings S back to T whatever the
// clients hold: what it refuses, resets or closes goes at once, but for the charges of streams
// whose resets wait to go out, and a connection whose resets have not gone out `lagging_after`
// after they were made is closed by the next round (`TransportLimits::admission_bound`). Rounds
// go on below L too while a connection waits, taking what clients hold up: one holding more than
// its share waits at most for what others hold up, and for what it holds itself.
#include <boost/asio/post.hpp>

#include <algorithm>

#include "agent/log/log.hpp"
#include "agent/net/budget.hpp"
#include "agent/net/budget_state.hpp"
#include "agent/net/log_target.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {

// While the server holds its limit, the answers a connection has queued for its client and not
// handed to the socket yet, beyond which its handlers wait until some have gone: a client that
// takes its answers keeps them below it, one whose socket or windows fill up does not.
constexpr std::size_t kQueuedWhileOver = 1 << 20;

}  // namespace

bool ServerBudget::State::admits(std::size_t held) const {
    const std::size_t sum = total.load();
    return sum <= target() || (sum < limit && held < share.load(std::memory_order_relaxed));
}

bool ConnectionBudget::server_admits() const {
    // What it keeps of new work is what it asks for: a client whose calls wait is not held back by
    // them.
    return server_->admits(held_ - std::min(kept_, held_));
}

bool ConnectionBudget::takes_new_work() const {
    return !at_limit() && server_admits();
}

bool ConnectionBudget::room_for_answer(std::size_t bytes) const {
    if (at_limit())
        return false;
    // Up to the target, whatever it holds; beyond, only below the limit and while the answer
    // keeps the connection below its share (subscriptions opened by the hundred, each counting its
    // picture, make theirs a few at a time as the room comes back, rather than take the server to
    // its limit together, where a round would take back the pictures their clients are taking).
    const std::size_t sum = server_->total.load();
    return sum <= server_->target() ||
           (sum + bytes < server_->limit && held_ - std::min(kept_, held_) + bytes <
                                                server_->share.load(std::memory_order_relaxed));
}

bool ConnectionBudget::handler_may_go_on() const {
    if (answers_ == 0)
        return true;
    if (at_limit())
        return false;
    if (!server_->over())
        return true;
    // While the server holds its limit: not while its client holds up anything the connection
    // holds for it, nor beyond a little of answers queued.
    return (transport_ == nullptr || !transport_->holds_up()) && answers_ < kQueuedWhileOver;
}

// `member` is woken (`ConnectionBudget::server_room` on its strand) once the sum is below
// `below`, or at the end of the next round; at once when it is below already.
void ServerBudget::State::wake_below(const std::shared_ptr<BudgetMember>& member,
                                     std::size_t below) {
    {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [](const auto& w) { return w.first.expired(); });
        waiters.emplace_back(member, below);
        if (below > wake_below_at.load())
            wake_below_at.store(below);
    }
    lowered();
}

void ServerBudget::State::lowered() {
    const std::size_t at = wake_below_at.load();
    if (at == 0 || total.load() >= at)
        return;
    std::vector<std::weak_ptr<BudgetMember>> due;
    {
        std::lock_guard lock(mutex);
        const std::size_t sum = total.load();
        std::size_t still = 0;
        std::erase_if(waiters, [&](const auto& w) {
            if (sum < w.second) {
                due.push_back(w.first);
                return true;
            }
            still = std::max(still, w.second);
            return false;
        });
        wake_below_at.store(still);
    }
    wake(due);
}

void ServerBudget::State::wake_all() {
    std::vector<std::weak_ptr<BudgetMember>> due;
    {
        std::lock_guard lock(mutex);
        for (auto& waiter : waiters)
            due.push_back(waiter.first);
        waiters.clear();
        wake_below_at.store(0);
    }
    wake(due);
}

void ServerBudget::State::wake(const std::vector<std::weak_ptr<BudgetMember>>& due) {
    for (const auto& weak : due) {
        if (auto member = weak.lock()) {
            asio::post(member->strand, [member] {
                if (member->budget != nullptr)
                    member->budget->server_room();
            });
        }
    }
}

bool ServerBudget::State::anyone_waits() const {
    return wake_below_at.load() != 0;
}

void ConnectionBudget::note_held_back() {
    if (!held_back_) {
        held_back_ = true;
        if (at_limit()) {
            KORB_DEBUG(kServerLogTarget,
                       "connection: holds {} bytes for its client, no new work until it takes "
                       "some",
                       held_);
        } else {
            KORB_DEBUG(kServerLogTarget,
                       "connection: holds {} bytes for its client (its share {}) while the "
                       "server holds {} of its {}: no new work until the server has room",
                       held_, server_->share.load(std::memory_order_relaxed), server_->total.load(),
                       server_->limit);
        }
    }
    watch_server_room();
}

void ConnectionBudget::watch_server_room() {
    // Held back by its own limit: only its own client's taking brings it below.
    if (server_wake_pending_ || at_limit())
        return;
    server_wake_pending_ = true;
    // Holding less than its share, it goes on once the sum is below the limit; holding more,
    // once the sum is below the target (or its own holding below its share: `may_resume`). An
    // answer that waits to be made waits for its own room the same way.
    const bool below_share =
        held_ - std::min(kept_, held_) < server_->share.load(std::memory_order_relaxed);
    // An answer that waits to be made, on a connection that it would take beyond its share, waits
    // for the target.
    const bool for_answer = !line_.empty() && line_.front().for_answer;
    const std::size_t below = below_share && !for_answer ? server_->limit : server_->target() + 1;
    server_->wake_below(member_, below);
    // Rounds go on while someone waits, below the limit too: what clients hold up comes down.
    server_->demand();
}

void ConnectionBudget::server_room() {
    server_wake_pending_ = false;
    may_resume();
}

void ConnectionBudget::may_resume() {
    if (!held_back_)
        return;
    if (!takes_new_work()) {
        // New streams still wait; the handlers in line may go on if no answer holds them.
        pass_turn();
        if (held_back_)
            watch_server_room();
        return;
    }
    held_back_ = false;
    pass_turn();
    if (transport_ != nullptr)
        transport_->room();
}

ConnectionBudget::Place ConnectionBudget::enter_line(std::function<void()> wake, bool first,
                                                     bool for_answer, std::size_t bytes) {
    return line_.insert(first ? line_.begin() : line_.end(),
                        Turn{std::move(wake), for_answer, bytes});
}

void ConnectionBudget::leave_line(Place place) {
    line_.erase(place);
}

void ConnectionBudget::pass_turn() {
    if (line_.empty())
        return;
    const Turn& first = line_.front();
    if (first.for_answer ? !room_for_answer(first.bytes) : !handler_may_go_on()) {
        // Whoever passed the turn found no room (it went again, or the handler whose turn it
        // was has gone): the connection is held back, so that the next release reaches the line.
        note_held_back();
        return;
    }
    auto wake = std::move(line_.front().wake);
    line_.pop_front();
    wake();
}

}  // namespace korb_agent::net
