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

#include <algorithm>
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

// A receiver's place in the ring, and the waker it left in the core's list (if any). A send
// empties the list and starts a new round, so a waker parked in an older round is gone already:
// parking and unparking need no search of the list.
struct BroadcastCursor {
    std::uint64_t next = 0;
    const Waker* parked = nullptr;
    std::uint64_t round = 0;
};

template <class T>
class BroadcastCore {
  public:
    explicit BroadcastCore(std::size_t capacity)
        : slots_(std::bit_ceil(capacity)), mask_(slots_.size() - 1) {}

    // Returns the number of receivers, 0 when there was none (the value is then left).
    std::size_t send(T& value) {
        std::vector<std::shared_ptr<Waker>> waiters;
        std::shared_ptr<T> overwritten;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(mutex_);
            receivers = receivers_;
            if (receivers == 0) {
                return 0;
            }
            Slot& slot = slots_[tail_ & mask_];
            overwritten = std::exchange(slot.value, std::make_shared<T>(std::move(value)));
            slot.pos = tail_;
            slot.unread = receivers;
            ++tail_;
            waiters = take_waiters();
        }
        wake_all(std::move(waiters));
        return receivers;
    }

    // The receiver at `cursor` polls: a value, an error, or parked (nullopt). A value is copied
    // for the receiver after the lock is released, so that receivers copy side by side.
    std::optional<korb::Expected<T, BroadcastRecvError>> poll(BroadcastCursor& cursor,
                                                              const std::shared_ptr<Waker>& w) {
        std::uint64_t& next = cursor.next;
        std::shared_ptr<const T> value;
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
                value = --slot.unread == 0 ? std::move(slot.value) : slot.value;
            } else if (senders_ == 0) {
                out.emplace(korb::unexpected(BroadcastRecvError::closed()));
            } else if (w && !parked(cursor, w.get())) {
                waiters_.add_absent(w);
                cursor.parked = w.get();
                cursor.round = round_;
            }
        }
        if (value) {
            out.emplace(*value);
        }
        return out;
    }

    // Like `poll`, but takes up to `max` (> 0) values at once, appended to `out`: the number
    // taken (> 0), an error, or parked (nullopt). One lock for the lot.
    std::optional<korb::Expected<std::size_t, BroadcastRecvError>> poll_many(
        BroadcastCursor& cursor, const std::shared_ptr<Waker>& w, std::size_t max,
        std::vector<T>& out) {
        std::uint64_t& next = cursor.next;
        std::vector<std::shared_ptr<const T>> values;
        std::optional<korb::Expected<std::size_t, BroadcastRecvError>> result;
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t oldest = tail_ > slots_.size() ? tail_ - slots_.size() : 0;
            if (next < oldest) {
                result.emplace(korb::unexpected(BroadcastRecvError::lagged(oldest - next)));
                next = oldest;
                return result;
            }
            if (next < tail_) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(tail_ - next, max));
                values.reserve(n);
                for (std::size_t i = 0; i < n; ++i, ++next) {
                    Slot& slot = slots_[next & mask_];
                    values.push_back(--slot.unread == 0 ? std::move(slot.value) : slot.value);
                }
            } else if (senders_ == 0) {
                result.emplace(korb::unexpected(BroadcastRecvError::closed()));
                return result;
            } else {
                if (w && !parked(cursor, w.get())) {
                    waiters_.add_absent(w);
                    cursor.parked = w.get();
                    cursor.round = round_;
                }
                return result;
            }
        }
        out.reserve(out.size() + values.size());
        for (const auto& value : values) {
            out.push_back(*value);
        }
        result.emplace(values.size());
        return result;
    }

    void unregister(BroadcastCursor& cursor, const Waker* w) {
        std::lock_guard lock(mutex_);
        unpark(cursor, w);
    }

    std::uint64_t subscribe() {
        std::lock_guard lock(mutex_);
        ++receivers_;
        return tail_;
    }

    // A receiver at `cursor` leaves: the values it has not read no longer wait for it.
    void unsubscribe(BroadcastCursor& cursor) {
        std::vector<std::shared_ptr<T>> released;
        {
            std::lock_guard lock(mutex_);
            --receivers_;
            unpark(cursor, cursor.parked);
            const std::uint64_t oldest = tail_ > slots_.size() ? tail_ - slots_.size() : 0;
            for (std::uint64_t pos = std::max(cursor.next, oldest); pos < tail_; ++pos) {
                Slot& slot = slots_[pos & mask_];
                if (--slot.unread == 0 && slot.value) {
                    released.push_back(std::move(slot.value));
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
                waiters = take_waiters();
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
        std::shared_ptr<T> value;  // shared with the receivers still copying it
        std::uint64_t pos = 0;
        std::size_t unread = 0;
    };

    // Under the lock: whether `w` waits in the list for the receiver at `cursor`.
    bool parked(const BroadcastCursor& cursor, const Waker* w) const {
        return cursor.parked == w && cursor.round == round_;
    }
    void unpark(BroadcastCursor& cursor, const Waker* w) {
        if (parked(cursor, w)) {
            waiters_.remove(w);
        }
        cursor.parked = nullptr;
    }
    std::vector<std::shared_ptr<Waker>> take_waiters() {
        ++round_;
        return waiters_.take_all();
    }

    std::mutex mutex_;
    std::vector<Slot> slots_;
    const std::uint64_t mask_;
    std::uint64_t tail_ = 0;  // position of the next value sent
    std::size_t senders_ = 1;
    std::size_t receivers_ = 0;
    WakerList waiters_;
    std::uint64_t round_ = 0;  // how often the waiters were taken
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
        : core_(std::move(other.core_)), cursor_(other.cursor_), waker_(std::move(other.waker_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            cursor_ = other.cursor_;
            waker_ = std::move(other.waker_);
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // The next value, `lagged(n)` after falling behind, or `closed` at the end.
    asio::awaitable<Result> recv() {
        for (;;) {
            if (auto r = core_->poll(cursor_, waker_)) {
                co_return std::move(*r);
            }
            try {
                co_await waker_->wait();
            } catch (...) {
                core_->unregister(cursor_, waker_.get());
                throw;
            }
        }
    }

    // Select support (see select.hpp).
    using select_result = Result;
    std::optional<Result> poll(const std::shared_ptr<Waker>& w) { return core_->poll(cursor_, w); }

    // Takes up to `max` (> 0) values that are ready, appended to `out`, under one lock: how
    // many (> 0), `lagged(n)` or `closed` as `recv` reports them, or nullopt when nothing is
    // ready (`w` is then registered to be woken, as by `poll`).
    std::optional<korb::Expected<std::size_t, BroadcastRecvError>> poll_many(
        const std::shared_ptr<Waker>& w, std::size_t max, std::vector<T>& out) {
        return core_->poll_many(cursor_, w, max, out);
    }
    void unregister(const Waker* w) { core_->unregister(cursor_, w); }

  private:
    friend class BroadcastSender<T>;
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
        : core_(std::move(core)), cursor_{core_->subscribe()}, waker_(Waker::create()) {}

    void release() {
        if (core_) {
            core_->unsubscribe(cursor_);
            core_.reset();
        }
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    detail::BroadcastCursor cursor_;  // guarded by the core's lock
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
