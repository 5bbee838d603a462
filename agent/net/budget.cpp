#include "agent/net/budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "agent/log/log.hpp"
#include "agent/net/log_target.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// A warning of each kind is logged at most this often; those between are counted in the next.
constexpr auto kWarningInterval = std::chrono::seconds(10);

// While the server holds its limit, the answers a connection has queued for its client and not
// handed to the socket yet, beyond which its handlers wait until some have gone: a client that
// takes its answers keeps them below it, one whose socket or windows fill up does not.
constexpr std::size_t kQueuedWhileOver = 1 << 20;

// The connections the process has descriptors for now, those closing included: its limit less
// what it keeps for its own use.
std::size_t descriptor_places(std::size_t own) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return limit.rlim_cur > own ? limit.rlim_cur - own : 0;
}

// The descriptors the process has open now.
std::size_t open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // not the one reading the directory
}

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

Clock::rep ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

}  // namespace

bool goes_before(const HeldPart& a, const HeldPart& b) {
    // Alike: of one scale, a factor of four wide (128 to 511 bytes, 512 to 2,047, ...).
    const auto scale = [](std::size_t bytes) { return bytes == 0 ? 0 : std::bit_width(bytes) / 2; };
    if (scale(a.bytes) != scale(b.bytes))
        return scale(a.bytes) > scale(b.bytes);
    if (a.stand != b.stand)
        return a.stand < b.stand;
    return a.bytes > b.bytes;
}

DescriptorRoom descriptor_room(const TransportLimits& limits) {
    // What the process opens as it works beside what it holds at rest (the SDK's connections
    // and files, the files it reads), and at least 64 for a large limit (a quarter of a limit
    // below 256).
    constexpr std::size_t kWorking = 16;
    constexpr std::size_t kLargeLimitOwn = 64;
    DescriptorRoom room;
    rlimit limit{};
    room.limit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<std::size_t>(limit.rlim_cur)
                     : std::numeric_limits<std::size_t>::max();
    room.held = open_descriptors();
    room.own = limits.own_descriptors != 0
                   ? limits.own_descriptors
                   : std::max(room.held + kWorking,
                              std::min(kLargeLimitOwn,
                                       room.limit == std::numeric_limits<std::size_t>::max()
                                           ? kLargeLimitOwn
                                           : room.limit / 4));
    return room;
}

std::size_t SharedBytes::hold(const void* owner, std::size_t n) {
    auto& entry = entries_[owner];
    ++entry.pieces;
    if (n <= entry.bytes)
        return 0;
    return n - std::exchange(entry.bytes, n);
}

std::size_t SharedBytes::release(const void* owner) {
    auto it = entries_.find(owner);
    if (it == entries_.end() || --it->second.pieces > 0)
        return 0;
    const std::size_t bytes = it->second.bytes;
    entries_.erase(it);
    return bytes;
}

SharedBytes::Held SharedBytes::held(const void* owner) const {
    auto it = entries_.find(owner);
    return it == entries_.end() ? Held{} : it->second;
}

namespace detail {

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
    asio::any_io_executor strand;
    ConnectionBudget* budget = nullptr;
    // Under the server's mutex: the place in its list of members, and whether it closes (asked to
    // for a newcomer, or ending on its own): its place is a newcomer's; its descriptor is still its
    // own until it has gone.
    std::size_t index = 0;
    bool closing = false;
};

}  // namespace detail

using detail::BudgetMember;

struct ServerBudget::State : std::enable_shared_from_this<State> {
    State(const TransportLimits& limits, asio::any_io_executor executor)
        : executor(std::move(executor)),
          limit(limits.server_bytes),
          charge_places(limits.connection_charge == 0
                            ? limits.max_connections
                            : std::min(limits.max_connections,
                                       limits.server_bytes / 2 / limits.connection_charge)),
          retry(std::max<Clock::duration>(limits.held_up_after / 8, std::chrono::milliseconds(1))),
          most_step(limits.publish_step),
          step(most_step),
          largest_step_learnt(most_step),
          own_descriptors(descriptor_room(limits).own) {
        const Places at_most = places_now();
        if (at_most.all != std::numeric_limits<std::size_t>::max()) {
            KORB_DEBUG(kServerLogTarget,
                       "connections may take {} descriptors (the process keeps {} for its own "
                       "use), {} of them open at once and the rest for connections closing",
                       at_most.all, own_descriptors, at_most.open);
        }
    }

    // Where a round that left the sum at the limit waits `retry` for the next, which then
    // begins also when no connection has added anything meanwhile.
    asio::any_io_executor executor;

    const std::size_t limit;
    // The connections open at once: `max_connections`, or as many as their charges take half of
    // the limit in (and the process needs a descriptor for each: `places_now`).
    const std::size_t charge_places;
    // After a round that left the sum at the limit, the longest before the next may begin.
    const Clock::duration retry;
    // The step in which a connection tells the sum of what it holds: `publish_step`, or less
    // while the connections are many (a thirty-second of the limit shared among them). A
    // connection learns the step as it tells the sum; the largest one may have learnt since
    // they were last all told to tell it again is at most twice the step, so that the sum is
    // never further from what they hold than a sixteenth of the limit, once they have. Written
    // under `mutex`, as connections come and go.
    const std::size_t most_step;
    std::atomic<std::size_t> step;
    std::size_t largest_step_learnt;
    // The descriptors the process keeps for its own use (`descriptor_room`, when the server is
    // made: once the agent is ready to serve).
    const std::size_t own_descriptors;

    // `total` and `wake_below_at` are sequentially consistent: a connection that asks to be
    // woken as the sum falls is seen by one side or the other.
    std::atomic<std::size_t> total{0};
    // The largest sum below which a waiting connection is to be woken (0: none waits).
    std::atomic<std::size_t> wake_below_at{0};
    // A round that an answer waiting for room asks for begins no sooner than this.
    std::atomic<Clock::rep> demand_after{0};
    std::atomic<bool> round_running{false};
    // After a round that could not bring the sum below the limit (what its clients hold up had
    // not been held up for long enough yet, or resets had not reached them), the next begins
    // once the sum is a sixteenth of the limit above what was left, or at `retry_at`. 0 while
    // the sum is below the limit. Written under `mutex`.
    std::atomic<std::size_t> next_round_at{0};
    std::atomic<Clock::rep> retry_at{0};
    std::atomic<std::size_t> shed_streams{0};
    std::atomic<std::size_t> evictions{0};

    mutable std::mutex mutex;
    SharedBytes shared;
    std::vector<std::shared_ptr<BudgetMember>> members;
    std::size_t closing = 0;  // members closing (asked to, or ending on their own), not gone yet
    std::vector<std::pair<std::weak_ptr<BudgetMember>, std::size_t>> waiters;
    Occasions rounds_seen;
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
    Places places_now() const {
        const std::size_t all = descriptor_places(own_descriptors);
        if (all == std::numeric_limits<std::size_t>::max())
            return {charge_places, all};
        const std::size_t for_closing = std::max<std::size_t>(1, all / 8);
        return {std::min(charge_places, all > for_closing ? all - for_closing : 0), all};
    }

    // One round: what each connection holds, as each told it on its strand.
    struct Round {
        std::vector<std::shared_ptr<BudgetMember>> members;
        std::vector<HeldBytes> held;
        std::atomic<std::size_t> pending{0};
    };

    std::shared_ptr<BudgetMember> join(asio::any_io_executor strand, ConnectionBudget* budget) {
        const Places at_most = places_now();
        Idlest idlest;
        std::size_t open;
        std::shared_ptr<BudgetMember> member;
        {
            std::lock_guard lock(mutex);
            open = members.size() - closing;
            if (members.size() >= at_most.all) {
                // Those closing to make room hold the descriptors that are left.
                if (const auto n = closing_refusals_seen.due(); n > 0) {
                    KORB_WARN(kServerLogTarget,
                              "a client connecting while {} connections close to make room for "
                              "others was closed at once (such clients since the last such line: "
                              "{})",
                              closing, n);
                }
                return nullptr;
            }
            if (open >= at_most.open) {
                idlest = pick_idlest();
                if (!idlest.member) {
                    if (const auto n = refusals_seen.due(); n > 0) {
                        KORB_WARN(
                            kServerLogTarget,
                            "a client connecting beyond {} open connections, none of them "
                            "idle, was closed at once (such clients since the last such line: {})",
                            open, n);
                    }
                    return nullptr;
                }
            }
            member = std::make_shared<BudgetMember>();
            member->strand = std::move(strand);
            member->budget = budget;
            member->index = members.size();
            members.push_back(member);
            set_step();
        }
        if (idlest.member)
            evict(idlest, open);
        return member;
    }

    // The connection has gone, and its descriptor with it. Its eviction, if one is still on its
    // way to it, finds it gone and does nothing more.
    void leave(BudgetMember& member) {
        std::lock_guard lock(mutex);
        if (std::exchange(member.closing, false))
            --closing;
        auto& last = members.back();
        last->index = member.index;
        std::swap(members[member.index], last);
        members.pop_back();
        set_step();
    }

    // Under `mutex`. A step that falls below half the largest any connection may have learnt
    // has every connection tell the sum again, learning it.
    void set_step() {
        const std::size_t n = std::max<std::size_t>(members.size(), 1);
        const std::size_t now = std::min(most_step, limit / 32 / n);
        step.store(now, std::memory_order_relaxed);
        if (now >= largest_step_learnt / 2) {
            largest_step_learnt = std::max(largest_step_learnt, now);
            return;
        }
        largest_step_learnt = now;
        for (const auto& member : members) {
            asio::post(member->strand, [member] {
                if (member->budget != nullptr)
                    member->budget->publish();
            });
        }
    }

    // The member idle the longest, and since when.
    struct Idlest {
        std::shared_ptr<BudgetMember> member;
        Clock::rep since = 0;
    };

    // Under `mutex`: the member idle the longest that is not closing already (nor `busy`), marked
    // as closing; one whose socket still holds what its client has not taken only when no other
    // is idle.
    Idlest pick_idlest(const BudgetMember* busy = nullptr) {
        Idlest idlest;
        bool idlest_draining = false;
        for (const auto& m : members) {
            const Clock::rep s = m->idle_since.load(std::memory_order_relaxed);
            if (s == 0 || m->closing || m.get() == busy)
                continue;
            const bool draining = m->draining.load(std::memory_order_relaxed);
            if (!idlest.member || draining < idlest_draining ||
                (draining == idlest_draining && s < idlest.since)) {
                idlest = {m, s};
                idlest_draining = draining;
            }
        }
        if (idlest.member) {
            idlest.member->closing = true;
            ++closing;
        }
        return idlest;
    }

    // A member that was asked to close found itself busy: it keeps its place, and the newcomer
    // that took it keeps its own, so that the connection idle the longest now, if there is one,
    // closes in its stead. Nothing once it has gone (`leave` gave the place back).
    void keep_place(BudgetMember& member) {
        const Places at_most = places_now();
        Idlest idlest;
        std::size_t open;
        {
            std::lock_guard lock(mutex);
            if (!std::exchange(member.closing, false))
                return;
            --closing;
            open = members.size() - closing;
            if (open > at_most.open)
                idlest = pick_idlest(&member);
        }
        if (idlest.member)
            evict(idlest, open);
    }

    // The connection ends (its client has ended it, or it failed): its place is a newcomer's
    // from now on, its descriptor its own until it has gone, as if it had been asked to close.
    void ending(BudgetMember& member) {
        std::lock_guard lock(mutex);
        if (!std::exchange(member.closing, true))
            ++closing;
    }

    void evict(const Idlest& idlest, std::size_t open) {
        evictions.fetch_add(1, std::memory_order_relaxed);
        const auto idle_for = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now().time_since_epoch() - Clock::duration(idlest.since));
        std::size_t due;
        {
            std::lock_guard lock(mutex);
            due = evictions_seen.due();
        }
        if (due > 0) {
            KORB_WARN(kServerLogTarget,
                      "at {} open connections, the one idle the longest ({} ms) was closed to make "
                      "room for a new one (such closes since the last such line: {})",
                      open, idle_for.count(), due);
        }
        // A connection that has gone meanwhile gave its place back as it left.
        asio::post(idlest.member->strand, [member = idlest.member] {
            if (member->budget != nullptr)
                member->budget->evict();
        });
    }

    bool evict_idlest() {
        Idlest idlest;
        std::size_t open;
        {
            std::lock_guard lock(mutex);
            open = members.size() - closing;
            if (members.size() >= places_now().all)
                return false;  // those closing hold the descriptors kept for them
            idlest = pick_idlest();
        }
        if (!idlest.member)
            return false;
        evict(idlest, open);
        return true;
    }

    void add(std::size_t n) {
        const std::size_t now = total.fetch_add(n) + n;
        if (now < limit || round_running.load())
            return;
        // After a round that left the sum at the limit, the next waits a while.
        if (now < next_round_at.load() && ticks(Clock::now()) < retry_at.load())
            return;
        if (!round_running.exchange(true))
            start_round();
    }

    void remove(std::size_t n) {
        if (n == 0)
            return;
        const std::size_t now = total.fetch_sub(n) - n;
        if (now < limit && next_round_at.load() != 0) {
            std::lock_guard lock(mutex);
            if (total.load() < limit) {
                next_round_at.store(0);
                retry_at.store(0);
            }
        }
        lowered();
    }

    void add_shared(const void* owner, std::size_t n) {
        std::size_t more;
        {
            std::lock_guard lock(mutex);
            more = shared.hold(owner, n);
        }
        if (more > 0)
            add(more);
    }

    void remove_shared(const void* owner) {
        std::size_t gone;
        {
            std::lock_guard lock(mutex);
            gone = shared.release(owner);
        }
        remove(gone);
    }

    bool over() const { return total.load() >= limit; }
    // What the connections are brought down to together.
    std::size_t target() const { return limit - limit / 8; }

    // `member` is woken (`ConnectionBudget::server_room` on its strand) once the sum is below
    // `below`; at once when it is already.
    void wake_below(const std::shared_ptr<BudgetMember>& member, std::size_t below) {
        {
            std::lock_guard lock(mutex);
            std::erase_if(waiters, [](const auto& w) { return w.first.expired(); });
            waiters.emplace_back(member, below);
            if (below > wake_below_at.load())
                wake_below_at.store(below);
        }
        lowered();
    }

    void lowered() {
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
        for (auto& weak : due) {
            if (auto member = weak.lock()) {
                asio::post(member->strand, [member] {
                    if (member->budget != nullptr)
                        member->budget->server_room();
                });
            }
        }
    }

    // An answer waits for room to be made (`ConnectionBudget::room_for_answer`): a round takes
    // back what clients hold up, down to the target, at most every `retry`, also while the sum
    // is below the limit (what nobody holds up stays then).
    void demand() {
        const Clock::rep now = ticks(Clock::now());
        if (round_running.load() || now < demand_after.load() || total.load() <= target())
            return;
        demand_after.store(now + std::chrono::duration_cast<Clock::duration>(retry).count());
        if (!round_running.exchange(true))
            start_round();
    }

    // A round asks every connection, on its strand, what of it its client holds up, then those
    // whose clients hold up the most to let go of it (`decide`). It ends once each has done so.
    void start_round() {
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

    void surveyed(const std::shared_ptr<Round>& round) {
        if (round->pending.fetch_sub(1) == 1)
            decide(round);
    }

    // What the clients hold up is taken back from the connections holding up the most, down to
    // the level that brings the sum to the target. When it is not enough and the rest alone
    // holds the limit, the rest comes down part by part, server-wide, the parts a round takes
    // first first (`goes_before`), until the sum is at the target. What the connections are
    // letting go already does not count.
    void decide(const std::shared_ptr<Round>& round) {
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
        // Beyond what its clients hold up, the rest goes only when it holds the limit alone.
        if (excess > 0 && sum - held_up_sum >= limit) {
            struct Told {
                HeldPart part;
                std::size_t member;
            };
            std::vector<Told> parts;
            for (std::size_t i = 0; i < n; ++i) {
                for (const HeldPart& part : round->held[i].parts)
                    parts.push_back({part, i});
            }
            // Of parts alike in every way, those of the connections holding the most first.
            std::sort(parts.begin(), parts.end(), [&](const Told& a, const Told& b) {
                if (goes_before(a.part, b.part))
                    return true;
                if (goes_before(b.part, a.part))
                    return false;
                return round->members[a.member]->held.load() >
                       round->members[b.member]->held.load();
            });
            for (const Told& told : parts) {
                if (excess == 0)
                    break;
                shed_rest[told.member] += told.part.bytes;
                excess -= std::min(excess, told.part.bytes);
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

    void shed_done(const std::shared_ptr<Round>& round) {
        if (round->pending.fetch_sub(1) == 1)
            end_round();
    }

    void end_round() {
        // Cleared before the sum is read: an `add` that crosses the limit from now on starts a
        // round itself, and one that came before, finding this one under way, is in the sum read
        // here and has the next one follow.
        round_running.store(false);
        bool again;
        {
            std::lock_guard lock(mutex);
            const std::size_t sum = total.load();
            again = sum >= limit;
            next_round_at.store(again ? sum + limit / 16 : 0);
            retry_at.store(again ? ticks(Clock::now() + retry) : 0);
        }
        if (again) {
            auto timer = std::make_shared<asio::steady_timer>(executor, retry);
            timer->async_wait([weak = weak_from_this(), timer](boost::system::error_code ec) {
                auto self = weak.lock();
                if (!ec && self && self->over() && !self->round_running.exchange(true))
                    self->start_round();
            });
        }
    }

    void report(std::size_t sum, std::size_t held_up, std::size_t asked_held_up,
                std::size_t asked_others) {
        std::size_t rounds;
        {
            std::lock_guard lock(mutex);
            rounds = rounds_seen.due();
        }
        if (rounds == 0)
            return;
        KORB_WARN(
            kServerLogTarget,
            "the connections hold {} bytes for their clients, the limit is {}: {} of them "
            "let go of what their clients hold up ({} bytes in all){} (rounds since the "
            "last such line: {})",
            sum, limit, asked_held_up, held_up,
            asked_others == 0
                ? std::string()
                : fmt::format(", {} of more, which their clients do not hold up", asked_others),
            rounds);
    }
};

ServerBudget::ServerBudget(const TransportLimits& limits, asio::any_io_executor executor)
    : state_(std::make_shared<State>(limits, std::move(executor))) {}

ServerBudget::~ServerBudget() = default;

std::size_t ServerBudget::total() const {
    return state_->total.load();
}

std::size_t ServerBudget::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->members.size();
}

std::size_t ServerBudget::streams_shed() const {
    return state_->shed_streams.load();
}

std::size_t ServerBudget::evicted() const {
    return state_->evictions.load();
}

std::size_t ServerBudget::closing() const {
    std::lock_guard lock(state_->mutex);
    return state_->closing;
}

std::size_t ServerBudget::draining() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->members.begin(), state_->members.end(), [](const auto& m) {
            return m->idle_since.load(std::memory_order_relaxed) != 0 &&
                   m->draining.load(std::memory_order_relaxed);
        }));
}

std::size_t ServerBudget::idle() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(
        state_->members.begin(), state_->members.end(),
        [](const auto& m) { return m->idle_since.load(std::memory_order_relaxed) != 0; }));
}

bool ServerBudget::evict_idlest() {
    return state_->evict_idlest();
}

ConnectionBudget::ConnectionBudget(ServerBudget& server, const TransportLimits& limits,
                                   asio::any_io_executor strand)
    : server_(server.state_), limits_(limits) {
    member_ = server_->join(std::move(strand), this);
    if (member_) {
        held_ = limits_.connection_charge;
        publish();
    }
}

ConnectionBudget::~ConnectionBudget() {
    if (!member_)
        return;
    member_->budget = nullptr;
    // Normally nothing but the connection's own charge is left; whatever is, goes.
    shared_.for_each([&](const void* owner, std::size_t pieces) {
        for (std::size_t i = 0; i < pieces; ++i)
            server_->remove_shared(owner);
    });
    server_->remove(published_);
    server_->leave(*member_);
}

void ConnectionBudget::publish() {
    const std::size_t own = held_ - shared_held_;
    if (own > published_)
        server_->add(own - published_);
    else if (own < published_)
        server_->remove(published_ - own);
    published_ = own;
    member_->held.store(held_, std::memory_order_relaxed);
    step_ = server_->step.load(std::memory_order_relaxed);
}

void ConnectionBudget::lowered() {
    // While the server holds its limit, what a connection lets go of may be what brings the
    // sum below it: the sum hears of it at once.
    if (published_ - (held_ - shared_held_) > step_ || server_->over())
        publish();
}

void ConnectionBudget::set_idle(bool idle, bool draining, Clock::time_point since) {
    member_->draining.store(idle && draining, std::memory_order_relaxed);
    if (idle != idle_ || (idle && since != idle_from_))
        member_->idle_since.store(idle ? ticks(since) : 0, std::memory_order_relaxed);
    idle_ = idle;
    idle_from_ = since;
}

void ConnectionBudget::keep_place() {
    if (!ending_)
        server_->keep_place(*member_);
}

void ConnectionBudget::ending() {
    if (member_ && !std::exchange(ending_, true))
        server_->ending(*member_);
}

void ConnectionBudget::hold_answer(std::size_t n) {
    answers_ += n;
    add(n);
}

void ConnectionBudget::let_go_answer(std::size_t n) {
    answers_ -= n;
    remove(n);
}

void ConnectionBudget::hold_shared(const void* owner, std::size_t n) {
    const std::size_t more = shared_.hold(owner, n);
    held_ += more;
    answers_ += more;
    shared_held_ += more;
    server_->add_shared(owner, n);
}

void ConnectionBudget::let_go_shared(const void* owner) {
    const std::size_t gone = shared_.release(owner);
    held_ -= gone;
    answers_ -= gone;
    shared_held_ -= gone;
    server_->remove_shared(owner);
    if (gone > 0)
        may_resume();
}

bool ConnectionBudget::server_over() const {
    return server_->over();
}

bool ConnectionBudget::at_limit() const {
    return held_ + limits_.stream_charge + limits_.handler_charge >= limits_.connection_bytes;
}

bool ConnectionBudget::takes_new_work() const {
    if (at_limit())
        return false;
    // While the server holds its limit, a connection whose client holds nothing up goes on.
    return !server_->over() || transport_ == nullptr || !transport_->holds_up();
}

bool ConnectionBudget::handler_may_go_on() const {
    if (answers_ == 0)
        return true;
    if (!takes_new_work())
        return false;
    return !server_->over() || answers_ < kQueuedWhileOver;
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
                       "connection: holds {} bytes for its client, which holds some of them up "
                       "while the server holds {} of its {}: no new work until it takes them or "
                       "the server has room",
                       held_, server_->total.load(), server_->limit);
        }
    }
    watch_server_room();
}

void ConnectionBudget::watch_server_room() {
    // Held back by its own limit: only its own client's taking brings it below.
    if (server_wake_pending_ || at_limit())
        return;
    server_wake_pending_ = true;
    // An answer that waits to be made waits for the sum to come below the rounds' target, and
    // asks for a round to take back what clients hold up meanwhile.
    if (!line_.empty() && line_.front().for_answer) {
        server_->wake_below(member_, server_->target());
        server_->demand();
    } else {
        server_->wake_below(member_, server_->limit);
    }
}

bool ConnectionBudget::room_for_answer() const {
    return server_->total.load() < server_->target() && takes_new_work();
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
        watch_server_room();
        return;
    }
    held_back_ = false;
    pass_turn();
    if (transport_ != nullptr)
        transport_->room();
}

ConnectionBudget::Place ConnectionBudget::enter_line(std::function<void()> wake, bool first,
                                                     bool for_answer) {
    return line_.insert(first ? line_.begin() : line_.end(), Turn{std::move(wake), for_answer});
}

void ConnectionBudget::leave_line(Place place) {
    line_.erase(place);
}

void ConnectionBudget::pass_turn() {
    if (line_.empty())
        return;
    if (line_.front().for_answer ? !room_for_answer() : !handler_may_go_on()) {
        // Whoever passed the turn found no room (it went again, or the handler whose turn it
        // was has gone): the connection is held back, so that the next release reaches the line.
        note_held_back();
        return;
    }
    auto wake = std::move(line_.front().wake);
    line_.pop_front();
    wake();
}

HeldBytes ConnectionBudget::survey() {
    // The round reads the sum once every connection has told it what it holds.
    publish();
    return transport_ != nullptr ? transport_->survey() : HeldBytes{};
}

void ConnectionBudget::shed(std::size_t held_up, std::size_t rest) {
    if (transport_ != nullptr)
        transport_->shed(held_up, rest);
}

void ConnectionBudget::evict() {
    if (ending_)
        return;  // it closes already, and its place is given
    if (!idle_ || transport_ == nullptr || !transport_->evict())
        server_->keep_place(*member_);
}

void ConnectionBudget::count_shed(std::size_t streams) {
    server_->shed_streams.fetch_add(streams, std::memory_order_relaxed);
}

}  // namespace korb_agent::net
