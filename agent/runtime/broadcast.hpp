// Broadcast channel: every receiver sees every value sent after it subscribed.
//
// The channel keeps the last `capacity` values (rounded up to a power of two) in a ring.
// Sending never waits: a receiver that falls further behind than the ring loses the oldest
// values and its next receive reports how many it missed (`lagged`), after which it goes on
// from the oldest value still retained. Once every sender is gone, receivers read what is left
// and then get `closed`. A value is released as soon as every receiver has read it (or it is
// overwritten); values sent while no receiver exists are not kept at all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <korb/expected.hpp>

#include "agent/runtime/fatal.hpp"
#include "agent/runtime/send_error.hpp"
#include "agent/runtime/waker.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

class BroadcastRecvError {
  public:
    static BroadcastRecvError lagged(std::uint64_t missed) { return BroadcastRecvError(missed); }
    static BroadcastRecvError closed() { return BroadcastRecvError(0); }

    bool is_lagged() const noexcept { return missed_ != 0; }
    bool is_closed() const noexcept { return missed_ == 0; }
    // How many values were lost (lagged only).
    std::uint64_t missed() const noexcept { return missed_; }

    // "channel lagged by 17" or "channel closed".
    std::string message() const {
        return is_lagged() ? "channel lagged by " + std::to_string(missed_) : "channel closed";
    }

  private:
    explicit BroadcastRecvError(std::uint64_t missed) : missed_(missed) {}
    std::uint64_t missed_;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

namespace detail {

template <class T>
class BroadcastCore {
  public:
    explicit BroadcastCore(std::size_t capacity)
        : slots_(std::bit_ceil(capacity)), mask_(slots_.size() - 1) {}

    // Returns the number of receivers, 0 when there was none (the value is then left).
    std::size_t send(T& value) {
        std::vector<std::shared_ptr<Waker>> waiters;
        std::optional<T> overwritten;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(mutex_);
            receivers = receivers_;
            if (receivers == 0) {
                return 0;
            }
            Slot& slot = slots_[tail_ & mask_];
            overwritten.swap(slot.value);
            slot.value.emplace(std::move(value));
            slot.pos = tail_;
            slot.unread = receivers;
            ++tail_;
            waiters = waiters_.take_all();
        }
        wake_all(std::move(waiters));
        return receivers;
    }

    // The receiver at `next` polls: a value, an error, or parked (nullopt).
    std::optional<korb::Expected<T, BroadcastRecvError>> poll(std::uint64_t& next,
                                                              const std::shared_ptr<Waker>& w) {
        std::optional<T> released;
        std::optional<korb::Expected<T, BroadcastRecvError>> out;
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t oldest = tail_ > slots_.size() ? tail_ - slots_.size() : 0;
            if (next < oldest) {
                out.emplace(korb::unexpected(BroadcastRecvError::lagged(oldest - next)));
                next = oldest;
            } else if (next < tail_) {
                Slot& slot = slots_[next & mask_];
                ++next;
                if (--slot.unread == 0) {
                    out.emplace(std::move(*slot.value));
                    released.swap(slot.value);
                } else {
                    out.emplace(*slot.value);
                }
            } else if (senders_ == 0) {
                out.emplace(korb::unexpected(BroadcastRecvError::closed()));
            } else if (w) {
                waiters_.add(w);
            }
        }
        return out;
    }

    void unregister(const Waker* w) {
        std::lock_guard lock(mutex_);
        waiters_.remove(w);
    }

    std::uint64_t subscribe() {
        std::lock_guard lock(mutex_);
        ++receivers_;
        return tail_;
    }

    // A receiver at `next` leaves: the values it has not read no longer wait for it.
    void unsubscribe(std::uint64_t next, const Waker* w) {
        std::vector<T> released;
        {
            std::lock_guard lock(mutex_);
            --receivers_;
            waiters_.remove(w);
            const std::uint64_t oldest = tail_ > slots_.size() ? tail_ - slots_.size() : 0;
            for (std::uint64_t pos = std::max(next, oldest); pos < tail_; ++pos) {
                Slot& slot = slots_[pos & mask_];
                if (--slot.unread == 0 && slot.value) {
                    released.push_back(std::move(*slot.value));
                    slot.value.reset();
                }
            }
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::vector<std::shared_ptr<Waker>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) {
                waiters = waiters_.take_all();
            }
        }
        wake_all(std::move(waiters));
    }

    std::size_t receiver_count() {
        std::lock_guard lock(mutex_);
        return receivers_;
    }
    std::size_t capacity() const noexcept { return slots_.size(); }

  private:
    struct Slot {
        std::optional<T> value;
        std::uint64_t pos = 0;
        std::size_t unread = 0;
    };

    std::mutex mutex_;
    std::vector<Slot> slots_;
    const std::uint64_t mask_;
    std::uint64_t tail_ = 0;  // position of the next value sent
    std::size_t senders_ = 1;
    std::size_t receivers_ = 0;
    WakerList waiters_;
};

}  // namespace detail

template <class T>
class BroadcastSender {
  public:
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) { core_->add_sender(); }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) {
            BroadcastSender copy(other);
            std::swap(core_, copy.core_);
        }
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Publishes `value` to every current receiver without waiting. Yields how many receivers
    // there are; fails with the value when there is none.
    korb::Expected<std::size_t, SendError<T>> send(T value) const {
        const std::size_t n = core_->send(value);
        if (n == 0) {
            return korb::unexpected(SendError<T>{std::move(value)});
        }
        return n;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }
    std::size_t receiver_count() const { return core_->receiver_count(); }

  private:
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core)
        : core_(std::move(core)) {}

    void release() {
        if (core_) {
            core_->drop_sender();
            core_.reset();
        }
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
  public:
    using Result = korb::Expected<T, BroadcastRecvError>;

    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_), waker_(std::move(other.waker_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            next_ = other.next_;
            waker_ = std::move(other.waker_);
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The next value, `lagged(n)` after falling behind, or `closed` at the end.
    asio::awaitable<Result> recv() {
        for (;;) {
            if (auto r = core_->poll(next_, waker_)) {
                co_return std::move(*r);
            }
            try {
                co_await waker_->wait();
            } catch (...) {
                core_->unregister(waker_.get());
                throw;
            }
        }
    }

    // Select support (see select.hpp).
    using select_result = Result;
    std::optional<Result> poll(const std::shared_ptr<Waker>& w) { return core_->poll(next_, w); }
    void unregister(const Waker* w) { core_->unregister(w); }

  private:
    friend class BroadcastSender<T>;
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
        : core_(std::move(core)), next_(core_->subscribe()), waker_(Waker::create()) {}

    void release() {
        if (core_) {
            core_->unsubscribe(next_, waker_.get());
            core_.reset();
        }
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_ = 0;
    std::shared_ptr<Waker> waker_;
};

// A broadcast channel retaining `capacity` (> 0, rounded up to a power of two) values.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    if (capacity == 0) {
        fatal("broadcast capacity must be positive");
    }
    auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
    BroadcastSender<T> tx(core);
    BroadcastReceiver<T> rx(core);
    return {std::move(tx), std::move(rx)};
}

}  // namespace korb_agent::runtime
