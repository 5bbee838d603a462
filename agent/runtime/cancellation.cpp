/*
 * The flag is set and the waiters are taken under one mutex, and `poll` parks under the same one,
 * so a waiter either sees the flag or is woken.
 */
#include "agent/runtime/cancellation.hpp"

namespace korb_agent::runtime {

void CancellationToken::cancel() const {
    std::vector<std::shared_ptr<Waker>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        waiters = state_->waiters.take_all();
    }
    // Runs after the lock is released, so no wake-up code executes while the mutex is held.
    wake_all(std::move(waiters));
}

std::optional<Cancelled> CancellationToken::poll(const std::shared_ptr<Waker>& w) const {
    if (is_cancelled()) {
        return Cancelled{};
    }
    std::lock_guard lock(state_->mutex);
    // A cancel may have come in since the unlocked check and already emptied the list; a waker
    // added now would never be woken. The mutex provides the ordering, so a relaxed load is
    // enough.
    if (state_->cancelled.load(std::memory_order_relaxed)) {
        return Cancelled{};
    }
    state_->waiters.add(w);
    return std::nullopt;
}

void CancellationToken::unregister(const Waker* w) const {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(w);
}

asio::awaitable<void> CancellationToken::cancelled() const {
    // Keeps the state alive while waiting, whatever happens to this token object.
    CancellationToken self = *this;
    auto waker = Waker::create();
    while (!self.poll(waker)) {
        try {
            co_await waker->wait();
        } catch (...) {
            // Other copies of the token can keep the state alive, so the waker must not stay
            // listed after this wait is abandoned.
            self.unregister(waker.get());
            throw;
        }
    }
}

}  // namespace korb_agent::runtime
