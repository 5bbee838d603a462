// The server's rounds: what each connection holds, surveyed on its strand; the levels down to
// which those whose clients hold up the most let go of it, and those holding the most of the rest
// let go of that, the connections that go whole when that is not enough, and the order of the
// parts each lets go of; the round's line in the log.
//
// A round brings the sum back to the target whatever the clients hold: every byte the sum counts
// is in something it can take back (what a client holds up, a part, or a connection whole), in
// this order, each pass only as far as the ones before it left the sum above the target:
// 1. what clients hold up, from the connections whose clients hold up the most, each down to one
//    level (the one at which they would hold up what is to stay), a sixteenth of the limit below
//    the target where they hold that much: new work then has room before the next round;
// 2. when what no client holds up holds the limit by itself (it is taken back only then): what
//    clients have left unfinished a while (the rest of a request, a head, a header block that has
//    waited on its client `lagging_after`), fairly as in 1;
// 3. then the rest of the parts (new work kept unread, calls at work, answers waiting or being
//    taken), fairly again: a connection holding less than the level is never taken from;
// 4. then connections whole, with what they hold at rest (their charges, their sessions): those
//    idle (nothing at work on them) first, idle the longest first, also below the limit when those
//    idle a while (`lagging_after`) bring the sum to the target; then, when what no client holds up
//    holds the limit by itself, the others, holding the most at rest first. An idle connection
//    closes as one making room for a newcomer does (HTTP/2: GOAWAY, naming the last call it
//    processed).
// Each connection lets go in the order the round took from it: what its client holds up, then
// what it has left unfinished, then its parts in the order of `goes_before`.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include "agent/log/log.hpp"
#include "agent/net/budget.hpp"
#include "agent/net/budget_state.hpp"
#include "agent/net/log_target.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

using detail::Clock;
using detail::ticks;

namespace {

// The level at which `amounts` hold `keep` together, none of them more than the level: the sum of
// min(amount_i, level) is `keep`. The largest std::size_t when they hold no more than `keep`.
std::size_t water_level(std::vector<std::size_t> amounts, std::size_t keep) {
    std::sort(amounts.begin(), amounts.end(), std::greater<>());
    const std::size_t n = amounts.size();
    std::vector<std::size_t> below(n + 1, 0);  // below[k]: what all but the first k hold
    for (std::size_t i = n; i-- > 0;)
        below[i] = below[i + 1] + amounts[i];
    if (below[0] <= keep)
        return std::numeric_limits<std::size_t>::max();
    for (std::size_t k = 1; k <= n; ++k) {
        // The first k come down to the level; the others keep what they hold.
        if (below[k] >= keep)
            continue;
        const std::size_t level = (keep - below[k]) / k;
        if (k == n || level >= amounts[k])
            return level;
    }
    return 0;
}

// What each of `amounts` lets go of to come down to the level at which they hold `keep`.
std::vector<std::size_t> above_level(const std::vector<std::size_t>& amounts, std::size_t keep) {
    const std::size_t level = water_level(amounts, keep);
    std::vector<std::size_t> excess(amounts.size(), 0);
    for (std::size_t i = 0; i < amounts.size(); ++i)
        excess[i] = amounts[i] > level ? amounts[i] - level : 0;
    return excess;
}

}  // namespace

bool goes_before(const HeldPart& a, const HeldPart& b) {
    // New work kept unread goes first: nothing of it has run.
    if ((a.stand == HeldPart::Stand::Kept) != (b.stand == HeldPart::Stand::Kept))
        return a.stand == HeldPart::Stand::Kept;
    // Its bytes, four times over for each step its stand is ahead: what waits on its client
    // (whether for a while or not), what is at work, what is being taken.
    const auto weighed = [](const HeldPart& part) {
        switch (part.stand) {
            case HeldPart::Stand::Kept:
            case HeldPart::Stand::Lagging:
            case HeldPart::Stand::Waiting:
                return part.bytes * 16;
            case HeldPart::Stand::AtWork:
                return part.bytes * 4;
            case HeldPart::Stand::Taking:
                break;
        }
        return part.bytes;
    };
    if (weighed(a) != weighed(b))
        return weighed(a) > weighed(b);
    if (a.stand != b.stand)
        return a.stand < b.stand;
    return a.bytes > b.bytes;
}

bool left_unfinished(const HeldPart& part) {
    return part.unfinished && part.stand == HeldPart::Stand::Lagging;
}

// A connection waits for room (new work, or an answer to make): a round takes back what clients
// hold up, down to the target, at most every `retry`, also while the sum is below the limit
// (what nobody holds up stays then).
void ServerBudget::State::demand() {
    if (total.load() <= target())
        return;
    const Clock::rep now = ticks(Clock::now());
    const Clock::rep after = demand_after.load();
    if (now < after) {
        // The last began a moment ago: the next begins once it is `retry` behind, whatever comes
        // meanwhile (a waiter asks once).
        if (!demand_armed.exchange(true)) {
            auto timer =
                std::make_shared<asio::steady_timer>(executor, Clock::duration(after - now));
            timer->async_wait([weak = weak_from_this(), timer](boost::system::error_code ec) {
                if (auto self = weak.lock()) {
                    self->demand_armed.store(false);
                    if (!ec)
                        self->demand();
                }
            });
        }
        return;
    }
    // A round under way looks again as it ends (`wants_round`).
    if (round_running.load())
        return;
    demand_after.store(now + std::chrono::duration_cast<Clock::duration>(retry).count());
    if (!round_running.exchange(true))
        start_round();
}

// A round asks every connection, on its strand, what of it its client holds up, then those
// whose clients hold up the most to let go of it (`decide`). It ends once each has done so.
void ServerBudget::State::start_round() {
    auto round = std::make_shared<Round>();
    {
        std::lock_guard lock(mutex);
        round->members = members;
    }
    const std::size_t n = round->members.size();
    round->held.assign(n, {});
    round->pending.store(n + 1);
    auto self = shared_from_this();
    for (std::size_t i = 0; i < n; ++i) {
        asio::post(round->members[i]->strand, [self, round, i] {
            if (auto* budget = round->members[i]->budget)
                round->held[i] = budget->survey();
            self->surveyed(round);
        });
    }
    surveyed(round);
}

void ServerBudget::State::surveyed(const std::shared_ptr<Round>& round) {
    if (round->pending.fetch_sub(1) == 1)
        decide(round);
}

// What the round takes back of what each connection told, in the passes of this file's opening
// comment. What the connections are letting go already does not count.
void ServerBudget::State::decide(const std::shared_ptr<Round>& round) {
    const std::size_t n = round->members.size();
    std::vector<std::size_t> held_up(n, 0);
    std::vector<std::size_t> unfinished(n, 0);
    std::vector<std::size_t> others(n, 0);
    std::vector<std::size_t> at_rest(n, 0);
    std::size_t going = 0;
    std::size_t held_up_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const HeldBytes& told = round->held[i];
        const std::size_t own = told.own > told.going ? told.own - told.going : 0;
        held_up[i] = std::min(told.held_up, own);
        going += told.going;
        held_up_sum += held_up[i];
        std::size_t in_parts = 0;
        for (const HeldPart& part : told.parts) {
            (left_unfinished(part) ? unfinished : others)[i] += part.bytes;
            in_parts += part.bytes;
        }
        at_rest[i] = own > held_up[i] + in_parts ? own - held_up[i] - in_parts : 0;
    }
    const std::size_t total_now = total.load();
    const std::size_t sum = total_now > going ? total_now - going : 0;
    const std::size_t goal = target();
    if (sum <= goal) {
        end_round();
        return;
    }
    std::size_t excess = sum - goal;
    std::vector<ShedAsk> asks(n);
    // Takes `excess` (or all they hold, when that is less) from `amounts`, from those holding the
    // most, each down to one level.
    const auto take_fairly = [&](const std::vector<std::size_t>& amounts, auto&& ask) {
        std::size_t all = 0;
        for (const std::size_t amount : amounts)
            all += amount;
        if (all == 0 || excess == 0)
            return;
        const std::vector<std::size_t> taken =
            all <= excess ? amounts : above_level(amounts, all - excess);
        excess = all <= excess ? excess - all : 0;
        for (std::size_t i = 0; i < n; ++i)
            ask(i, taken[i]);
    };
    // What clients hold up comes down a sixteenth of the limit further: new work then has room
    // before the next round is needed (without it, a round would bring the sum to the target and
    // the next call taken in take it above again, a call a round).
    const std::size_t further = limit / 16;
    excess += further;
    take_fairly(held_up, [&](std::size_t i, std::size_t bytes) { asks[i].held_up = bytes; });
    excess = excess > further ? excess - further : 0;
    std::size_t closed_whole = 0;
    // What no client holds up comes down only when it holds the limit by itself: otherwise what
    // the round takes brings the sum below the limit, and those holding less than their share go
    // on meanwhile.
    const bool rest_holds_limit = sum > held_up_sum && sum - held_up_sum >= limit;
    if (excess > 0 && rest_holds_limit) {
        take_fairly(unfinished,
                    [&](std::size_t i, std::size_t bytes) { asks[i].unfinished = bytes; });
        take_fairly(others, [&](std::size_t i, std::size_t bytes) { asks[i].parts = bytes; });
    }
    if (excess > 0) {
        // Connections whole, with what they hold at rest: those idle first, idle the longest
        // first; then, when what no client holds up holds the limit by itself, the others,
        // holding the most at rest first.
        const auto idle_since = [&](std::size_t i) {
            const Clock::rep since = round->members[i]->idle_since.load();
            return since == 0 ? std::numeric_limits<Clock::rep>::max() : since;
        };
        const auto rests = [&](std::size_t i) {
            return round->held[i].parts.empty() && held_up[i] == 0;
        };
        std::vector<std::size_t> order;
        std::size_t idle_at_rest = 0;
        const Clock::rep rested = ticks(Clock::now()) - resting_after.count();
        for (std::size_t i = 0; i < n; ++i) {
            // Idle a while: a connection that has just come is about to be used.
            const bool idle = rests(i) && idle_since(i) <= rested;
            if (at_rest[i] > 0 && (rest_holds_limit || idle))
                order.push_back(i);
            idle_at_rest += idle ? at_rest[i] : 0;
        }
        // Below the limit, connections idle a while close only when that brings the sum to the
        // target (what the others hold waits for them or is at work): closing some would gain
        // nothing.
        if (!rest_holds_limit && idle_at_rest < excess)
            order.clear();
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (rests(a) != rests(b))
                return rests(a);
            if (idle_since(a) != idle_since(b))
                return idle_since(a) < idle_since(b);
            return at_rest[a] > at_rest[b];
        });
        for (const std::size_t i : order) {
            if (excess == 0)
                break;
            asks[i].whole = true;
            ++closed_whole;
            const std::size_t freed = at_rest[i] + held_up[i] - asks[i].held_up + unfinished[i] -
                                      asks[i].unfinished + others[i] - asks[i].parts;
            excess = freed >= excess ? 0 : excess - freed;
        }
    }
    std::size_t asked_held_up = 0;
    std::size_t asked_others = 0;
    std::size_t asked = 0;
    for (const ShedAsk& ask : asks) {
        asked_held_up += ask.held_up > 0 ? 1 : 0;
        asked_others += ask.unfinished + ask.parts > 0 && !ask.whole ? 1 : 0;
        asked += ask.held_up + ask.unfinished + ask.parts > 0 || ask.whole ? 1 : 0;
    }
    report(total_now, held_up_sum, asked_held_up, asked_others, closed_whole);
    round->pending.store(asked + 1);
    auto self = shared_from_this();
    for (std::size_t i = 0; i < n; ++i) {
        const ShedAsk ask = asks[i];
        if (ask.held_up + ask.unfinished + ask.parts == 0 && !ask.whole)
            continue;
        asio::post(round->members[i]->strand, [self, round, i, ask] {
            if (auto* budget = round->members[i]->budget)
                budget->shed(ask);
            self->shed_done(round);
        });
    }
    shed_done(round);
}

void ServerBudget::State::shed_done(const std::shared_ptr<Round>& round) {
    if (round->pending.fetch_sub(1) == 1)
        end_round();
}

void ServerBudget::State::end_round() {
    // Cleared before the sum is read: an `add` that crosses the limit from now on starts a
    // round itself, and one that came before, finding this one under way, is in the sum read
    // here and has the next one follow.
    round_running.store(false);
    bool again;
    {
        std::lock_guard lock(mutex);
        const std::size_t sum = total.load();
        again = wants_round();
        next_round_at.store(again ? sum + limit / 16 : 0);
        retry_at.store(again ? ticks(Clock::now() + retry) : 0);
    }
    // Those waiting look again: what the round took, or the connections that came and went
    // meanwhile (their shares), may let them go on; those that still wait ask for the next round.
    wake_all();
    if (again) {
        auto timer = std::make_shared<asio::steady_timer>(executor, retry);
        timer->async_wait([weak = weak_from_this(), timer](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!ec && self && self->wants_round() && !self->round_running.exchange(true))
                self->start_round();
        });
    }
}

void ServerBudget::State::report(std::size_t sum, std::size_t held_up, std::size_t asked_held_up,
                                 std::size_t asked_others, std::size_t closed_whole) {
    std::size_t rounds;
    {
        std::lock_guard lock(mutex);
        rounds = rounds_seen.due();
    }
    if (rounds == 0)
        return;
    KORB_WARN(kServerLogTarget,
              "the connections hold {} bytes for their clients, the limit is {}: {} of them "
              "let go of what their clients hold up ({} bytes in all){}{} (rounds since the "
              "last such line: {})",
              sum, limit, asked_held_up, held_up,
              asked_others == 0
                  ? std::string()
                  : fmt::format(", {} of more, which their clients do not hold up", asked_others),
              closed_whole == 0
                  ? std::string()
                  : fmt::format(", {} close with what they hold at rest", closed_whole),
              rounds);
}

}  // namespace korb_agent::net
