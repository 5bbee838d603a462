// One-shot channel: one value, sent once and received once.
//
// `send` fails, giving the value back, when the receiver is gone. The receiver yields the
// value, or std::nullopt when the sender was dropped without sending. For a reply that
// carries no value use an empty struct.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <korb/expected.hpp>

#include "agent/runtime/send_error.hpp"
#include "agent/runtime/waker.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

// Shared by the two ends and freed with the last of them. Every field is read and written under
// `mutex`. `waiter` is the receiver's registered waker, empty while nobody waits.
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    // Set once the value has been handed out, so that later polls report the end instead of
    // waiting.
    bool taken = false;
    std::shared_ptr<Waker> waiter;
};

}  // namespace detail

template <class T>
class OneshotSender {
  public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            // The channel held until now is closed first, so its receiver sees the sender as gone
            // and does not wait forever.
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers `value`; consumes the sender.
    korb::Expected<void, SendError<T>> send(T value) && {
        // Taking the state out leaves `state_` null, so the sender's destructor finds nothing to
        // release. The sender must still own a channel here; one that was moved from or already
        // used does not.
        auto state = std::move(state_);
        std::shared_ptr<Waker> w;
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            // Checked under the same lock that the receiver takes to mark itself gone, so a value
            // is either stored while the receiver is alive or handed back to the caller.
            if (!state->receiver_alive) {
                return korb::unexpected(SendError<T>{std::move(value)});
            }
            state->value.emplace(std::move(value));
            w = std::move(state->waiter);
        }
        // Called after the lock is released, so a receiver that resumes at once can take the mutex
        // in `poll`.
        wake(w);
        return {};
    }

    // Whether the receiver is gone.
    bool is_closed() const {
        // Needs a sender that still owns its channel. A false result can be outdated as soon as
        // the lock is released, so `send` makes its own check.
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    // Closes the channel without a value: a waiting receiver is woken, polls again and gets
    // std::nullopt. Does nothing after a move or a send.
    void release() {
        if (!state_) {
            return;
        }
        std::shared_ptr<Waker> w;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            w = std::move(state_->waiter);
        }
        wake(w);
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value, or std::nullopt when the sender was dropped without sending (or the value
    // was already received).
    asio::awaitable<std::optional<T>> recv() {
        auto waker = Waker::create();
        // A wake-up is only a hint to look again; the loop ends when `poll` gives a result. `poll`
        // registers the waker under the lock before the wait starts, so a send in between finds it
        // and wakes it.
        for (;;) {
            if (auto r = poll(waker)) {
                co_return std::move(*r);
            }
            try {
                co_await waker->wait();
            } catch (...) {
                // When the wait ends by an exception, the waker is taken out of the shared state,
                // so a later send does not wake a receive that has ended.
                unregister(waker.get());
                throw;
            }
        }
    }

    // Select support (see select.hpp).
    using select_result = std::optional<T>;
    // The outer optional tells whether the receive is finished, the inner one whether there is a
    // value. Empty outer means still pending, with `w` registered in place of any earlier waker; a
    // full outer holding an empty inner means no value will come.
    std::optional<select_result> poll(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            std::optional<select_result> out(std::in_place, std::move(state_->value));
            // Moving from an optional leaves it engaged, so without the reset the next poll would
            // deliver a moved-from value.
            state_->value.reset();
            state_->taken = true;
            return out;
        }
        // Tested after the value, because `send` also clears `sender_alive`; the other order would
        // lose a value that was sent.
        if (!state_->sender_alive || state_->taken) {
            return select_result(std::nullopt);
        }
        state_->waiter = w;
        return std::nullopt;
    }
    void unregister(const Waker* w) {
        std::lock_guard lock(state_->mutex);
        // Compares identity, so a waker registered later by another wait stays in place.
        if (state_->waiter.get() == w) {
            state_->waiter.reset();
        }
    }

  private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) {
            return;
        }
        // Declared outside the locked block so that an unreceived value is destroyed after the
        // mutex is released; T's destructor may run arbitrary code.
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->value);
            state_->waiter.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace korb_agent::runtime
