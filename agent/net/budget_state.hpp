// The server's side of the budget, shared by budget.cpp (the sum and what a connection tells
// it), budget_places.cpp (the places of connections), budget_rounds.cpp (the rounds) and
// budget_admission.cpp (who takes new work, and those waiting for room). Included by those files
// alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/net/budget.hpp"

namespace korb_agent::net {

namespace detail {

using Clock = std::chrono::steady_clock;

// A warning of each kind is logged at most this often; those between are counted in the next.
inline constexpr auto kWarningInterval = std::chrono::seconds(10);

// Counts the occasions of one warning; `due` tells when a line is due and how many it reports.
struct Occasions {
    Clock::time_point last_line{};
    std::size_t unreported = 0;

    std::size_t due() {
        ++unreported;
        const auto now = Clock::now();
        if (now - last_line < kWarningInterval)
            return 0;
        last_line = now;
        return std::exchange(unreported, 0);
    }
};

inline Clock::rep ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

// A connection as the server sees it: what it holds (a mirror the connection keeps current),
// since when it has been idle, and where to reach it. `budget` is read and written on the
// connection's strand only, and is null once the connection has gone.
struct BudgetMember {
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> shared{0};     // of `held`: bytes shared with their owners
    std::atomic<Clock::rep> idle_since{0};  // 0 while the connection is not idle
    // Idle, while its socket still holds bytes its client has not taken: closed to make room, it
    // waits for its client to take them.
    std::atomic<bool> draining{false};
    boost::asio::any_io_executor strand;
    ConnectionBudget* budget = nullptr;
    // Under the server's mutex: the place in its list of members, and whether it closes (asked to
    // for a newcomer, or ending on its own): its place is a newcomer's; its descriptor is still its
    // own until it has gone.
    std::size_t index = 0;
    bool closing = false;
};

}  // namespace detail

struct ServerBudget::State : std::enable_shared_from_this<State> {
    using Clock = detail::Clock;
    using BudgetMember = detail::BudgetMember;
    using Occasions = detail::Occasions;

    State(const TransportLimits& limits, boost::asio::any_io_executor executor);

    // The sum (budget.cpp).

    const std::size_t limit;
    // The step in which a connection tells the sum of what it holds: `publish_step`, or less
    // while the connections are many (a thirty-second of the limit shared among them). A
    // connection learns the step as it tells the sum; the largest one may have learnt since
    // they were last all told to tell it again is at most twice the step, so that the sum is
    // never further from what they hold than a sixteenth of the limit, once they have. Written
    // under `mutex`, as connections come and go.
    const std::size_t most_step;
    std::atomic<std::size_t> step;
    std::size_t largest_step_learnt;
    // `total` and `wake_below_at` are sequentially consistent: a connection that asks to be
    // woken as the sum falls is seen by one side or the other.
    std::atomic<std::size_t> total{0};
    mutable std::mutex mutex;
    SharedBytes shared;

    void add(std::size_t n);
    void remove(std::size_t n);
    void add_shared(const void* owner, std::size_t n);
    void remove_shared(const void* owner);
    bool over() const { return total.load() >= limit; }
    // What the connections are brought down to together.
    std::size_t target() const { return limit - limit / 8; }
    // A connection's fair share of the target: the target shared among the connections open, not
    // closing (`set_share` keeps it, as they open and close).
    std::atomic<std::size_t> share;
    // Whether the server takes new work from a connection that holds `held` (budget_admission.cpp):
    // up to the target, or below the limit from one holding less than its share.
    bool admits(std::size_t held) const;
    // Whether rounds go on: the sum holds the limit, or holds the target while a connection waits
    // for room.
    bool wants_round() const { return over() || (anyone_waits() && total.load() > target()); }
    // The sum has reached the limit (and it is logged once until it is back below the target).
    std::atomic<bool> full_told{false};

    // The places of connections (budget_places.cpp).

    // The connections open at once: `max_connections`, or as many as hold the target at rest
    // together (their charges and what their sessions hold at rest, `at_rest_beyond_charge`), so
    // that connections at rest never hold it by themselves, and one at rest always holds less than
    // its share of it (the process needs a descriptor for each besides: `places_now`).
    const std::size_t charge_places;
    // The descriptors the process keeps for its own use (`descriptor_room`, when the server is
    // made: once the agent is ready to serve).
    const std::size_t own_descriptors;
    std::atomic<std::size_t> evictions{0};
    std::vector<std::shared_ptr<BudgetMember>> members;
    std::size_t closing = 0;  // members closing (asked to, or ending on their own), not gone yet
    Occasions refusals_seen;
    Occasions closing_refusals_seen;
    Occasions evictions_seen;

    // The places of connections: every connection holds a descriptor from its admission until it
    // has gone, also once it closes to make room for a newcomer. Of the descriptors the process
    // has for its connections (`descriptor_places`), an eighth is kept for those closing: a
    // newcomer takes the place of one that closes only while they hold no more than that.
    struct Places {
        std::size_t open;  // open connections, not asked to close
        std::size_t all;   // connections holding a descriptor, those closing included
    };
    // The member idle the longest, and since when.
    struct Idlest {
        std::shared_ptr<BudgetMember> member;
        Clock::rep since = 0;
    };

    Places places_now() const;
    std::shared_ptr<BudgetMember> join(boost::asio::any_io_executor strand,
                                       ConnectionBudget* budget);
    void leave(BudgetMember& member);
    void set_step();
    void set_share();
    Idlest pick_idlest(const BudgetMember* busy = nullptr);
    void keep_place(BudgetMember& member);
    void ending(BudgetMember& member);
    void evict(const Idlest& idlest, std::size_t open);
    bool evict_idlest();

    // The rounds (budget_rounds.cpp).

    // Where a round that left the sum at the limit waits `retry` for the next, which then
    // begins also when no connection has added anything meanwhile.
    boost::asio::any_io_executor executor;
    // After a round that left the sum at the limit, the longest before the next may begin.
    const Clock::duration retry;
    // Below the limit, a connection idle this long is at rest: a round may close it.
    const Clock::duration resting_after;
    // A round that an answer waiting for room asks for begins no sooner than this.
    std::atomic<Clock::rep> demand_after{0};
    std::atomic<bool> demand_armed{false};  // a round asked for begins once it may
    std::atomic<bool> round_running{false};
    // After a round that could not bring the sum below the limit (what its clients hold up had
    // not been held up for long enough yet, or resets had not reached them), the next begins
    // once the sum is a sixteenth of the limit above what was left, or at `retry_at`. 0 while
    // the sum is below the limit. Written under `mutex`.
    std::atomic<std::size_t> next_round_at{0};
    std::atomic<Clock::rep> retry_at{0};
    std::atomic<std::size_t> shed_streams{0};
    Occasions rounds_seen;

    // One round: what each connection holds, as each told it on its strand.
    struct Round {
        std::vector<std::shared_ptr<BudgetMember>> members;
        std::vector<HeldBytes> held;
        std::atomic<std::size_t> pending{0};
    };

    void demand();
    void start_round();
    void surveyed(const std::shared_ptr<Round>& round);
    void decide(const std::shared_ptr<Round>& round);
    void shed_done(const std::shared_ptr<Round>& round);
    void end_round();
    void report(std::size_t sum, std::size_t held_up, std::size_t asked_held_up,
                std::size_t asked_others, std::size_t closed_whole);

    // The connections waiting for room (budget_admission.cpp).

    // The largest sum below which a waiting connection is to be woken (0: none waits).
    std::atomic<std::size_t> wake_below_at{0};
    std::vector<std::pair<std::weak_ptr<BudgetMember>, std::size_t>> waiters;

    void wake_below(const std::shared_ptr<BudgetMember>& member, std::size_t below);
    void lowered();
    // Every waiting connection looks again (a round has ended: the shares may have moved).
    void wake_all();
    void wake(const std::vector<std::weak_ptr<BudgetMember>>& due);
    bool anyone_waits() const;
};

}  // namespace korb_agent::net
