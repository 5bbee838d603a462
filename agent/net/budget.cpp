#include "agent/net/budget.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>

#include "agent/log/log.hpp"
#include "agent/net/log_target.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// A round warns at most this often; the rounds between are counted in the next warning.
constexpr auto kWarningInterval = std::chrono::seconds(10);

// The level at which connections holding `held` (largest first) hold `target` together, each
// no more than the level: the sum of min(held_i, level) is `target`. The largest std::size_t when
// they hold no more than `target` already.
std::size_t water_level(const std::vector<std::size_t>& held, std::size_t target) {
    const std::size_t n = held.size();
    std::vector<std::size_t> below(n + 1, 0);  // below[k]: what all but the first k hold
    for (std::size_t i = n; i-- > 0;)
        below[i] = below[i + 1] + held[i];
    if (below[0] <= target)
        return std::numeric_limits<std::size_t>::max();
    for (std::size_t k = 1; k <= n; ++k) {
        // The first k come down to the level; the others keep what they hold.
        if (below[k] >= target)
            continue;
        const std::size_t level = (target - below[k]) / k;
        if (k == n || level >= held[k])
            return level;
    }
    return 0;
}

}  // namespace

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

namespace detail {

// A connection as the server sees it: what it holds (a mirror the connection keeps current), and
// where to reach it. `budget` is read and written on the connection's strand only, and is null
// once the connection has gone.
struct BudgetMember {
    std::atomic<std::size_t> held{0};
    asio::any_io_executor strand;
    ConnectionBudget* budget = nullptr;
    std::size_t index = 0;  // in the server's list of members (under its mutex)
};

}  // namespace detail

using detail::BudgetMember;

struct ServerBudget::State : std::enable_shared_from_this<State> {
    explicit State(const TransportLimits& limits)
        : limit(limits.server_bytes),
          connection_charge(limits.connection_charge),
          next_round_at(limits.server_bytes) {}

    const std::size_t limit;
    const std::size_t connection_charge;

    // `total` and `waiting` are sequentially consistent: a connection that asks to be woken as
    // the sum falls is seen by one side or the other.
    std::atomic<std::size_t> total{0};
    std::atomic<bool> waiting{false};
    // The sum at which the next round starts: the limit, or, after a round that could not bring
    // the sum below it (streams whose resets have not reached their clients yet), a sixteenth of
    // the limit above what was left.
    std::atomic<std::size_t> next_round_at;
    std::atomic<bool> round_running{false};
    std::atomic<std::size_t> round_pending{0};
    std::atomic<std::size_t> shed_streams{0};

    mutable std::mutex mutex;
    SharedBytes shared;
    std::vector<std::shared_ptr<BudgetMember>> members;
    std::vector<std::weak_ptr<BudgetMember>> waiters;
    Clock::time_point last_warning{};
    std::size_t rounds_unreported = 0;
    Clock::time_point last_refusal_warning{};
    std::size_t refusals_unreported = 0;

    std::shared_ptr<BudgetMember> join(asio::any_io_executor strand, ConnectionBudget* budget) {
        std::lock_guard lock(mutex);
        if ((members.size() + 1) * connection_charge > limit / 2) {
            ++refusals_unreported;
            const auto now = Clock::now();
            if (now - last_refusal_warning >= kWarningInterval) {
                last_refusal_warning = now;
                KORB_WARN(kServerLogTarget,
                          "a client connecting beyond {} open connections was closed at once ({} "
                          "since the last such line)",
                          members.size(), std::exchange(refusals_unreported, 0));
            }
            return nullptr;
        }
        auto member = std::make_shared<BudgetMember>();
        member->strand = std::move(strand);
        member->budget = budget;
        member->index = members.size();
        members.push_back(member);
        return member;
    }

    void leave(BudgetMember& member) {
        std::lock_guard lock(mutex);
        auto& last = members.back();
        last->index = member.index;
        std::swap(members[member.index], last);
        members.pop_back();
    }

    void add(std::size_t n) {
        const std::size_t now = total.fetch_add(n) + n;
        if (now >= next_round_at.load(std::memory_order_relaxed) && !round_running.exchange(true))
            start_round();
    }

    void remove(std::size_t n) {
        if (n == 0)
            return;
        const std::size_t now = total.fetch_sub(n) - n;
        if (now < limit)
            next_round_at.store(limit, std::memory_order_relaxed);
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
    // the limit; at once when it is already.
    void wake_below(const std::shared_ptr<BudgetMember>& member) {
        {
            std::lock_guard lock(mutex);
            std::erase_if(waiters, [](const auto& w) { return w.expired(); });
            waiters.push_back(member);
            waiting.store(true);
        }
        lowered();
    }

    void lowered() {
        if (!waiting.load() || total.load() >= limit)
            return;
        std::vector<std::weak_ptr<BudgetMember>> due;
        {
            std::lock_guard lock(mutex);
            if (total.load() >= limit)
                return;
            due.swap(waiters);
            waiting.store(false);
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

    // The connections above the level at which they would hold seven eighths of the limit
    // together are asked to come down to it, each on its own strand. The round ends when each
    // has done so.
    void start_round() {
        std::vector<std::pair<std::size_t, std::shared_ptr<BudgetMember>>> held;
        {
            std::lock_guard lock(mutex);
            held.reserve(members.size());
            for (const auto& m : members)
                held.emplace_back(m->held.load(std::memory_order_relaxed), m);
        }
        std::sort(held.begin(), held.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::size_t> amounts;
        amounts.reserve(held.size());
        for (const auto& entry : held)
            amounts.push_back(entry.first);
        const std::size_t level = water_level(amounts, target());
        std::size_t above = 0;
        while (above < held.size() && held[above].first > level)
            ++above;
        report(above, level);
        round_pending.store(above + 1);
        auto self = shared_from_this();
        for (std::size_t i = 0; i < above; ++i) {
            auto member = held[i].second;
            asio::post(member->strand, [self, member, level] {
                if (member->budget != nullptr)
                    member->budget->shed_to(level);
                self->part_done();
            });
        }
        part_done();
    }

    void part_done() {
        if (round_pending.fetch_sub(1) != 1)
            return;
        const std::size_t now = total.load();
        next_round_at.store(now >= limit ? now + limit / 16 : limit, std::memory_order_relaxed);
        round_running.store(false);
    }

    void report(std::size_t above, std::size_t level) {
        std::size_t rounds;
        {
            std::lock_guard lock(mutex);
            ++rounds_unreported;
            const auto now = Clock::now();
            if (now - last_warning < kWarningInterval)
                return;
            last_warning = now;
            rounds = std::exchange(rounds_unreported, 0);
        }
        KORB_WARN(kServerLogTarget,
                  "the connections hold {} bytes for their clients, the limit is {}: {} of them "
                  "reset streams until each holds no more than {} bytes ({} such times since the "
                  "last such line)",
                  total.load(), limit, above, level, rounds);
    }
};

ServerBudget::ServerBudget(const TransportLimits& limits)
    : state_(std::make_shared<State>(limits)) {}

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

ConnectionBudget::ConnectionBudget(ServerBudget& server, const TransportLimits& limits,
                                   asio::any_io_executor strand)
    : server_(server.state_),
      limits_(limits),
      little_(limits.connection_charge + 2 * (limits.stream_charge + limits.handler_charge)) {
    member_ = server_->join(std::move(strand), this);
    if (member_)
        add(limits_.connection_charge);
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
    server_->remove(held_ - shared_held_);
    server_->leave(*member_);
}

void ConnectionBudget::mirror() {
    member_->held.store(held_, std::memory_order_relaxed);
}

void ConnectionBudget::add(std::size_t n) {
    if (n == 0)
        return;
    held_ += n;
    mirror();
    server_->add(n);
}

void ConnectionBudget::remove(std::size_t n) {
    if (n == 0)
        return;
    held_ -= n;
    mirror();
    server_->remove(n);
    may_resume();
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
    mirror();
    server_->add_shared(owner, n);
}

void ConnectionBudget::let_go_shared(const void* owner) {
    const std::size_t gone = shared_.release(owner);
    held_ -= gone;
    answers_ -= gone;
    shared_held_ -= gone;
    mirror();
    server_->remove_shared(owner);
    if (gone > 0)
        may_resume();
}

bool ConnectionBudget::takes_new_work() const {
    if (held_ >= limits_.connection_bytes)
        return false;
    // While the server holds its limit, only a connection that holds next to nothing (its own
    // charge and a call or two) takes new work: a client that takes its answers as they come.
    return !server_->over() || held_ < little_;
}

void ConnectionBudget::note_held_back() {
    if (!held_back_) {
        held_back_ = true;
        if (held_ >= limits_.connection_bytes) {
            KORB_DEBUG(kServerLogTarget,
                       "connection: holds {} bytes for its client, no new work until it takes "
                       "some",
                       held_);
        } else {
            KORB_DEBUG(kServerLogTarget,
                       "connection: holds {} bytes for its client while the server holds {} of "
                       "its {}, no new work until it takes some",
                       held_, server_->total.load(), server_->limit);
        }
    }
    watch_server_room();
}

void ConnectionBudget::watch_server_room() {
    // Held back by its own limit: only its own client's taking brings it below.
    if (server_wake_pending_ || held_ >= limits_.connection_bytes)
        return;
    server_wake_pending_ = true;
    server_->wake_below(member_);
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
        if (handler_may_go_on())
            pass_turn();
        watch_server_room();
        return;
    }
    held_back_ = false;
    pass_turn();
    if (on_room_)
        on_room_();
}

ConnectionBudget::Place ConnectionBudget::enter_line(std::function<void()> wake, bool first) {
    return line_.insert(first ? line_.begin() : line_.end(), std::move(wake));
}

void ConnectionBudget::leave_line(Place place) {
    line_.erase(place);
}

void ConnectionBudget::pass_turn() {
    if (line_.empty())
        return;
    if (!handler_may_go_on()) {
        // Whoever passed the turn found no room (it went again, or the handler whose turn it
        // was has gone): the connection is held back, so that the next release reaches the line.
        note_held_back();
        return;
    }
    auto wake = std::move(line_.front());
    line_.pop_front();
    wake();
}

void ConnectionBudget::shed_to(std::size_t level) {
    if (shedder_ && held_ > level)
        shedder_(held_ - level);
}

void ConnectionBudget::count_shed(std::size_t streams) {
    server_->shed_streams.fetch_add(streams, std::memory_order_relaxed);
}

}  // namespace korb_agent::net
