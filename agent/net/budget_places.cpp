// The places of connections: the descriptors the process has for them, the connections that
// join and leave the server, and the idle ones closed to make room for newcomers.
#include <dirent.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>

#include "agent/log/log.hpp"
#include "agent/net/budget.hpp"
#include "agent/net/budget_state.hpp"
#include "agent/net/log_target.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

using detail::BudgetMember;
using detail::Clock;

namespace {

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

}  // namespace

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

ServerBudget::State::Places ServerBudget::State::places_now() const {
    const std::size_t all = descriptor_places(own_descriptors);
    if (all == std::numeric_limits<std::size_t>::max())
        return {charge_places, all};
    const std::size_t for_closing = std::max<std::size_t>(1, all / 8);
    return {std::min(charge_places, all > for_closing ? all - for_closing : 0), all};
}

std::shared_ptr<BudgetMember> ServerBudget::State::join(asio::any_io_executor strand,
                                                        ConnectionBudget* budget) {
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
void ServerBudget::State::leave(BudgetMember& member) {
    std::lock_guard lock(mutex);
    if (std::exchange(member.closing, false))
        --closing;
    auto& last = members.back();
    last->index = member.index;
    std::swap(members[member.index], last);
    members.pop_back();
    set_step();
}

// Under `mutex`, as connections open and close: the share of the target of each connection open.
void ServerBudget::State::set_share() {
    const std::size_t open = members.size() > closing ? members.size() - closing : 0;
    share.store(target() / std::max<std::size_t>(open, 1), std::memory_order_relaxed);
}

// Under `mutex`, as connections come and go: the step in which they tell the sum. A step that
// falls below half the largest any connection may have learnt has every connection tell the sum
// again, learning it.
void ServerBudget::State::set_step() {
    set_share();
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

// Under `mutex`: the member idle the longest that is not closing already (nor `busy`), marked
// as closing; one whose socket still holds what its client has not taken only when no other
// is idle.
ServerBudget::State::Idlest ServerBudget::State::pick_idlest(const BudgetMember* busy) {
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
        set_share();
    }
    return idlest;
}

// A member that was asked to close found itself busy: it keeps its place, and the newcomer
// that took it keeps its own, so that the connection idle the longest now, if there is one,
// closes in its stead. Nothing once it has gone (`leave` gave the place back).
void ServerBudget::State::keep_place(BudgetMember& member) {
    const Places at_most = places_now();
    Idlest idlest;
    std::size_t open;
    {
        std::lock_guard lock(mutex);
        if (!std::exchange(member.closing, false))
            return;
        --closing;
        set_share();
        open = members.size() - closing;
        if (open > at_most.open)
            idlest = pick_idlest(&member);
    }
    if (idlest.member)
        evict(idlest, open);
}

// The connection ends (its client has ended it, or it failed): its place is a newcomer's
// from now on, its descriptor its own until it has gone, as if it had been asked to close.
void ServerBudget::State::ending(BudgetMember& member) {
    std::lock_guard lock(mutex);
    if (!std::exchange(member.closing, true)) {
        ++closing;
        set_share();
    }
}

void ServerBudget::State::evict(const Idlest& idlest, std::size_t open) {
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

bool ServerBudget::State::evict_idlest() {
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

}  // namespace korb_agent::net
