// Multi-producer, single-consumer channels.
//
// Bounded (`channel<T>(capacity)`): `co_await tx.send(v)` waits for room and fails, giving
// the value back, once the receiver is gone. Unbounded (`unbounded_channel<T>()`): `send`
// never blocks and may be called from any thread, including threads that the runtime does
// not own (SDK callbacks); it also gives the value back when the receiver is gone.
//
// The receiver sees every value sent before the last sender went away: `co_await rx.recv()`
// yields buffered values first and reports the end (std::nullopt) only once the buffer is
// empty and no sender is left. Senders are cloned by copying. Dropping the receiver drops
// whatever is still buffered.
//
// A receive that is cancelled while it waits consumes nothing. In `select`, a receiver takes
// a value only for the branch that wins.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <korb/expected.hpp>

#include "agent/runtime/fatal.hpp"
#include "agent/runtime/send_error.hpp"
#include "agent/runtime/waker.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

// Why `try_recv` yielded nothing.
enum class TryRecvError {
    Empty,   // nothing buffered now
    Closed,  // nothing buffered and no sender left: nothing will come
};

namespace detail {

template <class T>
class ChannelCore {
  public:
    explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

    // Pushes `value` if there is room. On failure `value` is left untouched.
    enum class Push { Done, Full, Closed };
    Push try_push(T& value) {
        std::shared_ptr<Waker> receiver;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return Push::Closed;
            }
            if (buffer_.size() >= capacity_) {
                return Push::Full;
            }
            buffer_.push_back(std::move(value));
            receiver = std::move(receiver_waker_);
        }
        wake(receiver);
        return Push::Done;
    }

    // Pushes values from the front of `values`, removing them, while there is room. Done when
    // all went, Full when some are left; on Closed `values` is left untouched.
    Push try_push_many(std::deque<T>& values) {
        std::shared_ptr<Waker> receiver;
        Push result = Push::Done;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return Push::Closed;
            }
            bool pushed = false;
            while (!values.empty()) {
                if (buffer_.size() >= capacity_) {
                    result = Push::Full;
                    break;
                }
                buffer_.push_back(std::move(values.front()));
                values.pop_front();
                pushed = true;
            }
            if (pushed) {
                receiver = std::move(receiver_waker_);
            }
        }
        wake(receiver);
        return result;
    }

    // Like try_push, but when full parks `w` among the senders waiting for room.
    Push push_or_park(T& value, const std::shared_ptr<Waker>& w) {
        std::shared_ptr<Waker> receiver;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return Push::Closed;
            }
            if (buffer_.size() >= capacity_) {
                send_wakers_.add(w);
                return Push::Full;
            }
            buffer_.push_back(std::move(value));
            receiver = std::move(receiver_waker_);
        }
        wake(receiver);
        return Push::Done;
    }

    // A sender that parked stops waiting (done or cancelled). If it had been woken for room it
    // did not use, the wake-up passes on to the next waiting sender.
    void unpark_sender(const Waker* w) {
        std::shared_ptr<Waker> next;
        {
            std::lock_guard lock(mutex_);
            if (send_wakers_.remove(w)) {
                return;
            }
            if (buffer_.size() < capacity_ || closed_) {
                next = send_wakers_.take_one();
            }
        }
        wake(next);
    }

    // The receiver's poll: a value, the end (engaged empty optional), or parked (nullopt).
    std::optional<std::optional<T>> pop_or_park(const std::shared_ptr<Waker>& w) {
        std::shared_ptr<Waker> sender;
        std::optional<std::optional<T>> out;
        {
            std::lock_guard lock(mutex_);
            if (!buffer_.empty()) {
                out.emplace(std::move(buffer_.front()));
                buffer_.pop_front();
                sender = send_wakers_.take_one();
            } else if (senders_ == 0 || closed_) {
                out.emplace(std::nullopt);
            } else if (w) {
                receiver_waker_ = w;
            }
        }
        wake(sender);
        return out;
    }

    void unpark_receiver(const Waker* w) {
        std::lock_guard lock(mutex_);
        if (receiver_waker_.get() == w) {
            receiver_waker_.reset();
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::shared_ptr<Waker> receiver;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ == 0) {
                receiver = std::move(receiver_waker_);
            }
        }
        wake(receiver);
    }

    // The receiver stops accepting values; what is buffered stays readable.
    void close() {
        std::vector<std::shared_ptr<Waker>> senders;
        std::vector<std::shared_ptr<Waker>> watchers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            senders = send_wakers_.take_all();
            watchers = closed_wakers_.take_all();
        }
        wake_all(std::move(senders));
        wake_all(std::move(watchers));
    }

    void drop_receiver() {
        std::deque<T> dropped;
        std::vector<std::shared_ptr<Waker>> senders;
        std::vector<std::shared_ptr<Waker>> watchers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(buffer_);
            senders = send_wakers_.take_all();
            watchers = closed_wakers_.take_all();
            receiver_waker_.reset();
        }
        wake_all(std::move(senders));
        wake_all(std::move(watchers));
        // `dropped` is released here, outside the lock: values may own other channels.
    }

    // Whether the receiver is gone (or closed); when it is not, `w` is woken once it is.
    bool poll_closed(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return true;
        }
        closed_wakers_.add(w);
        return false;
    }
    void unpark_closed(const Waker* w) {
        std::lock_guard lock(mutex_);
        closed_wakers_.remove(w);
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }
    std::size_t room() const {
        std::lock_guard lock(mutex_);
        return buffer_.size() < capacity_ ? capacity_ - buffer_.size() : 0;
    }

  private:
    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> buffer_;
    std::size_t senders_ = 1;
    bool closed_ = false;
    std::shared_ptr<Waker> receiver_waker_;
    WakerList send_wakers_;
    WakerList closed_wakers_;  // of senders that wait for something else until the receiver goes
};

// Shared by the bounded and the unbounded sender: counts itself among the senders.
template <class T>
class SenderBase {
  public:
    SenderBase(const SenderBase& other) : core_(other.core_) {
        if (core_) {
            core_->add_sender();
        }
    }
    SenderBase(SenderBase&& other) noexcept = default;
    SenderBase& operator=(const SenderBase& other) {
        if (this != &other) {
            SenderBase copy(other);
            std::swap(core_, copy.core_);
        }
        return *this;
    }
    SenderBase& operator=(SenderBase&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SenderBase() { release(); }

    // Whether the receiver is gone (or closed): every later send fails.
    bool is_closed() const { return core_->is_closed(); }
    // The same; when the receiver is still there, `w` is woken once it goes, so that a sender
    // waiting for something else learns of it at once (until `unregister_closed`).
    bool poll_closed(const std::shared_ptr<Waker>& w) const { return core_->poll_closed(w); }
    void unregister_closed(const Waker* w) const { core_->unpark_closed(w); }

  protected:
    explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}

    void release() {
        if (core_) {
            core_->drop_sender();
            core_.reset();
        }
    }

    std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

template <class T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            waker_ = std::move(other.waker_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next value; std::nullopt once every sender is gone and the buffer is drained.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto r = core_->pop_or_park(waker_)) {
                co_return std::move(*r);
            }
            try {
                co_await waker_->wait();
            } catch (...) {
                core_->unpark_receiver(waker_.get());
                throw;
            }
        }
    }

    // A buffered value, without waiting.
    korb::Expected<T, TryRecvError> try_recv() {
        auto r = core_->pop_or_park(nullptr);
        if (!r) {
            return korb::unexpected(TryRecvError::Empty);
        }
        if (!*r) {
            return korb::unexpected(TryRecvError::Closed);
        }
        return std::move(**r);
    }

    // Refuses further sends; buffered values remain readable.
    void close() { core_->close(); }

    std::size_t size() const { return core_->size(); }

    // Select support (see select.hpp).
    using select_result = std::optional<T>;
    std::optional<select_result> poll(const std::shared_ptr<Waker>& w) {
        return core_->pop_or_park(w);
    }
    void unregister(const Waker* w) { core_->unpark_receiver(w); }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
    friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>();

    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core)
        : core_(std::move(core)), waker_(Waker::create()) {}

    void release() {
        if (core_) {
            core_->drop_receiver();
            core_.reset();
        }
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
    std::shared_ptr<Waker> waker_;
};

template <class T>
class Sender : public detail::SenderBase<T> {
  public:
    // Waits for room, then queues `value`. Fails with the value when the receiver is gone.
    // Cancelled while waiting for room: nothing is queued.
    asio::awaitable<korb::Expected<void, SendError<T>>> send(T value) const {
        auto& core = *this->core_;
        auto r = core.try_push(value);
        if (r == detail::ChannelCore<T>::Push::Full) {
            auto waker = Waker::create();
            for (;;) {
                r = core.push_or_park(value, waker);
                if (r != detail::ChannelCore<T>::Push::Full) {
                    core.unpark_sender(waker.get());
                    break;
                }
                try {
                    co_await waker->wait();
                } catch (...) {
                    core.unpark_sender(waker.get());
                    throw;
                }
            }
        }
        if (r == detail::ChannelCore<T>::Push::Closed) {
            co_return korb::unexpected(SendError<T>{std::move(value)});
        }
        co_return korb::Expected<void, SendError<T>>{};
    }

    // Queues `value` if there is room now.
    korb::Expected<void, TrySendError<T>> try_send(T value) const {
        switch (this->core_->try_push(value)) {
            case detail::ChannelCore<T>::Push::Done:
                return {};
            case detail::ChannelCore<T>::Push::Full:
                return korb::unexpected(
                    TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
            case detail::ChannelCore<T>::Push::Closed:
                break;
        }
        return korb::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    }

    // Queues values from the front of `values` while there is room now, in order, removing
    // those it queued; those left wait for room. False when the receiver is gone (nothing is
    // queued then).
    bool try_send_many(std::deque<T>& values) const {
        return this->core_->try_push_many(values) != detail::ChannelCore<T>::Push::Closed;
    }

    // How many values could be queued now without waiting.
    std::size_t room() const { return this->core_->room(); }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
        : detail::SenderBase<T>(std::move(core)) {}
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    // Queues `value` without waiting; safe from any thread. Fails with the value when the
    // receiver is gone.
    korb::Expected<void, SendError<T>> send(T value) const {
        if (this->core_->try_push(value) != detail::ChannelCore<T>::Push::Done) {
            return korb::unexpected(SendError<T>{std::move(value)});
        }
        return {};
    }

  private:
    friend std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel<T>();
    explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core)
        : detail::SenderBase<T>(std::move(core)) {}
};

// A bounded channel holding at most `capacity` (> 0) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) {
        fatal("channel capacity must be positive");
    }
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace korb_agent::runtime
