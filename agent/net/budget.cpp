// What a connection holds and what it tells the server's sum of it: the sum itself, the bytes
// shared by many calls, the server's face (`ServerBudget`) and the connection's
// (`ConnectionBudget`). The places of connections are in budget_places.cpp, the rounds in
// budget_rounds.cpp, who takes new work and those waiting for room in budget_admission.cpp.
#include "agent/net/budget.hpp"

#include <algorithm>
#include <limits>

#include "agent/log/log.hpp"
#include "agent/net/budget_state.hpp"
#include "agent/net/log_target.hpp"

namespace korb_agent::net {

namespace asio = boost::asio;

using detail::Clock;
using detail::ticks;

// Counts one more piece for the owner and returns by how much its bytes grew, since an owner is
// charged once at the largest size named. Holding 100, then 60, then 150 returns 100, 0 and 50.
std::size_t SharedBytes::hold(const void* owner, std::size_t n) {
    auto& entry = entries_[owner];
    ++entry.pieces;
    if (n <= entry.bytes)
        return 0;
    return n - std::exchange(entry.bytes, n);
}

// Only the last piece gives the bytes back, and then all of them at once; earlier pieces and
// unknown owners return 0.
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

// The share is the limit less an eighth, so a limit of 800 gives 700. A connection charge of zero
// leaves max_connections as the only bound on charge_places; otherwise the bytes of target() are
// divided by what one connection takes.
ServerBudget::State::State(const TransportLimits& limits, asio::any_io_executor executor)
    : limit(limits.server_bytes),
      most_step(limits.publish_step),
      step(most_step),
      largest_step_learnt(most_step),
      share(limit - limit / 8),
      charge_places(
          limits.connection_charge == 0
              ? limits.max_connections
              : std::min(limits.max_connections,
                         target() / (limits.connection_charge + limits.at_rest_beyond_charge))),
      own_descriptors(descriptor_room(limits).own),
      executor(std::move(executor)),
      retry(limits.round_retry()),
      resting_after(limits.lagging_after()) {
    const Places at_most = places_now();
    if (at_most.all != std::numeric_limits<std::size_t>::max()) {
        KORB_DEBUG(kServerLogTarget,
                   "connections may take {} descriptors (the process keeps {} for its own "
                   "use), {} of them open at once and the rest for connections closing",
                   at_most.all, own_descriptors, at_most.open);
    }
}

// Below the limit this is a single atomic addition. At or above it, the first caller logs the
// state and one caller starts a round, unless a round is running or the wait after the last one
// still holds.
void ServerBudget::State::add(std::size_t n) {
    const std::size_t now = total.fetch_add(n) + n;
    if (now < limit)
        return;
    // The plain load spares the write once the message is out, and the exchange picks one thread
    // to log it.
    if (!full_told.load() && !full_told.exchange(true)) {
        KORB_DEBUG(kServerLogTarget,
                   "the connections hold {} bytes for their clients, the limit is {}: no new work "
                   "until they hold less, nor from a connection holding more than its share ({} "
                   "bytes) until they hold less than {}",
                   now, limit, share.load(std::memory_order_relaxed), target());
    }
    if (round_running.load())
        return;
    // After a round that left the sum at the limit, the next waits a while.
    if (now < next_round_at.load() && ticks(Clock::now()) < retry_at.load())
        return;
    // Several threads may get past the checks above together; the exchange lets one of them start
    // the round.
    if (!round_running.exchange(true))
        start_round();
}

void ServerBudget::State::remove(std::size_t n) {
    if (n == 0)
        return;
    // n must have been added before, as the unsigned sum would otherwise wrap around.
    const std::size_t now = total.fetch_sub(n) - n;
    // The all-clear waits for target() rather than the limit, and clearing full_told lets the next
    // crossing of the limit be logged again.
    if (now <= target() && full_told.load() && full_told.exchange(false)) {
        KORB_DEBUG(kServerLogTarget,
                   "the connections hold {} bytes for their clients: new work is taken again", now);
    }
    if (now < limit && next_round_at.load() != 0) {
        std::lock_guard lock(mutex);
        // Read again under the lock, because other threads may have raised the sum since. If it is
        // still below the limit, the wait is cancelled and the next crossing can start a round at
        // once.
        if (total.load() < limit) {
            next_round_at.store(0);
            retry_at.store(0);
        }
    }
    lowered();
}

void ServerBudget::State::add_shared(const void* owner, std::size_t n) {
    std::size_t more;
    {
        std::lock_guard lock(mutex);
        more = shared.hold(owner, n);
    }
    if (more > 0)
        add(more);
}

void ServerBudget::State::remove_shared(const void* owner) {
    // The inner block releases the mutex before remove, which may lock the same mutex itself.
    std::size_t gone;
    {
        std::lock_guard lock(mutex);
        gone = shared.release(owner);
    }
    remove(gone);
}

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
    // The lock guards the list of members; the values read from them are atomics, which
    // connections store without it.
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
    // Without a member nothing is charged, and the destructor and ending do nothing. publish
    // dereferences member_, so it must not be called then.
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
        // The server counts the pieces of all connections together, so each piece held here has to
        // be released there singly.
        for (std::size_t i = 0; i < pieces; ++i)
            server_->remove_shared(owner);
    });
    // Takes back what the server was last told, which can differ from what is held now.
    server_->remove(published_);
    server_->leave(*member_);
}

void ConnectionBudget::publish() {
    // Shared bytes are left out because add_shared reports them separately. With 100 held, 30 of
    // them shared, and 50 published, the server is told of 20 more.
    const std::size_t own = held_ - shared_held_;
    if (own > published_)
        server_->add(own - published_);
    else if (own < published_)
        server_->remove(published_ - own);
    published_ = own;
    member_->held.store(held_, std::memory_order_relaxed);
    step_ = server_->step.load(std::memory_order_relaxed);
}

// Small decreases are gathered to spare the shared sum. With 1000 published and a step of 200,
// falling to 900 is kept back, and falling to 700 is published.
void ConnectionBudget::lowered() {
    // While the server holds its limit, what a connection lets go of may be what brings the
    // sum below it: the sum hears of it at once.
    if (published_ - (held_ - shared_held_) > step_ || server_->over())
        publish();
}

void ConnectionBudget::set_idle(bool idle, bool draining, Clock::time_point since) {
    member_->draining.store(idle && draining, std::memory_order_relaxed);
    // Zero in idle_since stands for a busy connection. It is written only on a change of state or
    // of the starting time.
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
    // The exchange makes repeated calls harmless: the server hears of the ending once.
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

// The connection and the server each work out their own growth. If two connections hold the same
// 100 bytes, held_ rises by 100 in both, but the server's total by 100 only once.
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
    // Called for every piece, even when nothing is freed here, so that the server's count of
    // pieces stays in step with this one.
    server_->remove_shared(owner);
    if (gone > 0)
        may_resume();
}

bool ConnectionBudget::server_over() const {
    return server_->over();
}

bool ConnectionBudget::at_limit() const {
    // Leaves room for one more stream and its handler: with 80 held, charges of 10 each and a
    // limit of 100, the limit already counts as reached.
    return held_ + limits_.stream_charge + limits_.handler_charge >= limits_.connection_bytes;
}

HeldBytes ConnectionBudget::survey() {
    // The round reads the sum once every connection has told it what it holds.
    publish();
    // Without its transport the connection is ending (its socket closing): all it holds goes
    // with it.
    HeldBytes held = transport_ != nullptr ? transport_->survey() : HeldBytes{.going = own()};
    held.own = own();
    return held;
}

void ConnectionBudget::shed(const ShedAsk& ask) {
    if (transport_ != nullptr)
        transport_->shed(ask);
}

void ConnectionBudget::evict() {
    if (ending_)
        return;  // it closes already, and its place is given
    // The place is kept when the connection has become busy, has no transport, or its transport
    // declines the eviction.
    if (!idle_ || transport_ == nullptr || !transport_->evict())
        server_->keep_place(*member_);
}

void ConnectionBudget::count_shed(std::size_t streams) {
    server_->shed_streams.fetch_add(streams, std::memory_order_relaxed);
}

}  // namespace korb_agent::net
