// The server's rounds: what each connection's client holds up, surveyed on its strand; the
// levels down to which those holding up the most let go of it, and those holding the most of the
// rest let go of that, and the order of the parts each lets go of; the round's line in the log.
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
    // Its bytes, four times over for each step its stand is ahead: what waits on its client
    // (whether for a while or not), what is at work, what is being taken.
    const auto weighed = [](const HeldPart& part) {
        switch (part.stand) {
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

// An answer waits for room to be made (`ConnectionBudget::room_for_answer`): a round takes
// back what clients hold up, down to the target, at most every `retry`, also while the sum
// is below the limit (what nobody holds up stays then).
void ServerBudget::State::demand() {
    const Clock::rep now = ticks(Clock::now());
    if (round_running.load() || now < demand_after.load() || total.load() <= target())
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

// What the clients hold up is taken back from the connections holding up the most, down to
// the level that brings the sum to the target. When it is not enough and the rest alone
// holds the limit, the rest comes down from the connections holding the most of it, each
// letting go of what it holds above a fair share, until the sum is at the target. What the
// connections are letting go already does not count.
void ServerBudget::State::decide(const std::shared_ptr<Round>& round) {
    const std::size_t n = round->members.size();
    std::vector<std::size_t> held_up(n, 0);
    std::size_t going = 0;
    std::size_t held_up_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const HeldBytes& told = round->held[i];
        const std::size_t held = round->members[i]->held.load();
        held_up[i] = std::min(told.held_up, held > told.going ? held - told.going : 0);
        going += told.going;
        held_up_sum += held_up[i];
    }
    const std::size_t total_now = total.load();
    const std::size_t sum = total_now > going ? total_now - going : 0;
    const std::size_t goal = target();
    if (sum <= goal) {
        end_round();
        return;
    }
    std::size_t excess = sum - goal;
    std::vector<std::size_t> shed_up(n, 0);
    std::vector<std::size_t> shed_rest(n, 0);
    if (held_up_sum <= excess) {
        shed_up = held_up;
        excess -= held_up_sum;
    } else {
        shed_up = above_level(held_up, held_up_sum - excess);
        excess = 0;
    }
    // Beyond what its clients hold up, the rest goes only when it holds the limit alone: from
    // the connections holding the most, each no more than what it holds above a fair share (the
    // level at which they would hold what is to stay), so that a client holding little is never
    // taken from while another holds many times more, and one holding much is never taken from
    // below what the others keep. What its client has yet to finish sending (the rest of a
    // request, a head or a header block, not held up long enough yet to be judged) comes down
    // first, and the rest (calls at work, answers waiting or being taken) only when that does not
    // cover the excess, fairly again: so a reader with many calls at work, or answers it is slow
    // to take, loses none to connections of requests begun and left unfinished that hold less
    // each. Each lets go of its share part by part, the parts it holds that a round takes first
    // first (`goes_before`).
    const bool rest_holds_limit = sum - held_up_sum >= limit;
    if (excess > 0 && rest_holds_limit) {
        std::vector<std::size_t> unfinished(n, 0);
        std::vector<std::size_t> others(n, 0);
        std::size_t unfinished_sum = 0;
        std::size_t others_sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (const HeldPart& part : round->held[i].parts)
                (part.unfinished ? unfinished : others)[i] += part.bytes;
            unfinished_sum += unfinished[i];
            others_sum += others[i];
        }
        if (unfinished_sum >= excess) {
            shed_rest = above_level(unfinished, unfinished_sum - excess);
        } else {
            const std::size_t left = excess - unfinished_sum;
            shed_rest = above_level(others, others_sum > left ? others_sum - left : 0);
            for (std::size_t i = 0; i < n; ++i)
                shed_rest[i] += unfinished[i];
        }
    }
    std::size_t asked_held_up = 0;
    std::size_t asked_others = 0;
    std::size_t asked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        asked_held_up += shed_up[i] > 0 ? 1 : 0;
        asked_others += shed_rest[i] > 0 ? 1 : 0;
        asked += shed_up[i] + shed_rest[i] > 0 ? 1 : 0;
    }
    report(total_now, held_up_sum, asked_held_up, asked_others);
    // The sum below the limit, and what its clients hold up (nothing, or what this round takes)
    // does not bring it to the target: the rest is at work, or has not waited on its client long
    // enough to be held up, and would not come down for new work waiting (a client that opens
    // work it leaves unfinished as fast as it is taken would otherwise keep every other client's
    // new work waiting some `held_up_after` each time). New work waits no longer: the limit
    // still bounds it, and what waits on its client is taken by the rounds once held up.
    if (excess > 0 && total_now < limit && shut.load())
        reopen();
    round->pending.store(asked + 1);
    auto self = shared_from_this();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t up_here = shed_up[i];
        const std::size_t rest_here = shed_rest[i];
        if (up_here + rest_here == 0)
            continue;
        asio::post(round->members[i]->strand, [self, round, i, up_here, rest_here] {
            if (auto* budget = round->members[i]->budget)
                budget->shed(up_here, rest_here);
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
                                 std::size_t asked_others) {
    std::size_t rounds;
    {
        std::lock_guard lock(mutex);
        rounds = rounds_seen.due();
    }
    if (rounds == 0)
        return;
    KORB_WARN(kServerLogTarget,
              "the connections hold {} bytes for their clients, the limit is {}: {} of them "
              "let go of what their clients hold up ({} bytes in all){} (rounds since the "
              "last such line: {})",
              sum, limit, asked_held_up, held_up,
              asked_others == 0
                  ? std::string()
                  : fmt::format(", {} of more, which their clients do not hold up", asked_others),
              rounds);
}

}  // namespace korb_agent::net
