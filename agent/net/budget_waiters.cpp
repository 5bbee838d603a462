// Those waiting for room: connections waiting for the server's sum to fall, and the line of
// a connection's handlers waiting for room, given their turns one at a time.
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

// `member` is woken (`ConnectionBudget::server_room` on its strand) once the sum is below
// `below`; at once when it is already.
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
    for (auto& weak : due) {
        if (auto member = weak.lock()) {
            asio::post(member->strand, [member] {
                if (member->budget != nullptr)
                    member->budget->server_room();
            });
        }
    }
}

void ServerBudget::State::reopen() {
    if (shut.exchange(false)) {
        KORB_DEBUG(kServerLogTarget,
                   "the connections hold {} bytes for their clients, none of it held up by them: "
                   "new work is taken again",
                   total.load());
    }
    std::vector<std::weak_ptr<BudgetMember>> due;
    {
        std::lock_guard lock(mutex);
        for (auto& waiter : waiters)
            due.push_back(waiter.first);
        waiters.clear();
        wake_below_at.store(0);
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
                       "connection: holds {} bytes for its client while the server holds {} of "
                       "its {}: no new work until the server has room",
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
    } else if (server_->shut.load()) {
        // New work waits until the sum is back at the target (or the server takes it again).
        server_->wake_below(member_, server_->target());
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

}  // namespace korb_agent::net
