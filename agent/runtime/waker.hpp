// The wake-up primitive under every channel, token and join handle of the runtime.
//
// A `Waker` parks one awaiting coroutine. Sources (channels, tokens, ...) keep the wakers of
// their waiters and call `wake()` when something may have become available; the woken waiter
// then polls the source again. Because a wake-up only says "look again" and never carries a
// value, a waiter that is cancelled or that loses a race in `select` cannot lose a message:
// values leave a source only when a waiter polls it and takes them.
//
// `wake()` is safe from any thread, including threads that the runtime does not own. A waiter
// parked in `wait()` supports per-operation cancellation (the coroutine's cancellation slot):
// it then resumes with `operation_aborted`. When its execution context shuts down, a parked
// waiter is destroyed where it waits, which releases the coroutine frame that awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korb_agent::runtime {

namespace asio = boost::asio;

namespace detail {
class WaitRegistry;
class Parked;
}  // namespace detail

class Waker : public std::enable_shared_from_this<Waker> {
  public:
    static std::shared_ptr<Waker> create() { return std::shared_ptr<Waker>(new Waker()); }

    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker();

    // Resumes the parked waiter, or, when nobody waits, makes the next `wait()` return at once.
    void wake() noexcept;

    // Completes when woken (possibly by a wake-up that came before the call). Throws
    // `boost::system::system_error` with `operation_aborted` when the awaiting coroutine is
    // cancelled. At most one coroutine may wait on a waker at a time.
    asio::awaitable<void> wait();

    // Stores the parked waiter (the initiation of `wait()`).
    void park(std::unique_ptr<detail::Parked> parked, asio::execution_context& context,
              asio::cancellation_slot slot);

  private:
    friend class detail::WaitRegistry;

    Waker();
    void cancel() noexcept;
    // Called by the execution context's shutdown: destroys the parked handler unresumed.
    void abandon() noexcept;
    std::unique_ptr<detail::Parked> take(detail::WaitRegistry*& registry) noexcept;

    std::mutex mutex_;
    bool woken_ = false;
    std::unique_ptr<detail::Parked> parked_;
    detail::WaitRegistry* registry_ = nullptr;
};

// The wakers parked on one source. Not synchronised: the source guards it with its own mutex
// and wakes the taken wakers after releasing that mutex.
class WakerList {
  public:
    // Adds `w` unless it is already there.
    void add(const std::shared_ptr<Waker>& w) {
        if (std::find(wakers_.begin(), wakers_.end(), w) == wakers_.end()) {
            wakers_.push_back(w);
        }
    }
    // Adds `w`, which the caller knows is not there.
    void add_absent(const std::shared_ptr<Waker>& w) { wakers_.push_back(w); }
    // Removes `w`; returns whether it was there (false: it was taken for a wake-up).
    bool remove(const Waker* w) {
        auto it = std::find_if(wakers_.begin(), wakers_.end(),
                               [w](const std::shared_ptr<Waker>& p) { return p.get() == w; });
        if (it == wakers_.end()) {
            return false;
        }
        wakers_.erase(it);
        return true;
    }
    std::shared_ptr<Waker> take_one() {
        if (wakers_.empty()) {
            return nullptr;
        }
        std::shared_ptr<Waker> w = std::move(wakers_.front());
        wakers_.erase(wakers_.begin());
        return w;
    }
    std::vector<std::shared_ptr<Waker>> take_all() { return std::exchange(wakers_, {}); }
    bool empty() const noexcept { return wakers_.empty(); }

  private:
    std::vector<std::shared_ptr<Waker>> wakers_;
};

inline void wake_all(std::vector<std::shared_ptr<Waker>> wakers) noexcept {
    for (auto& w : wakers) {
        w->wake();
    }
}

inline void wake(const std::shared_ptr<Waker>& w) noexcept {
    if (w) {
        w->wake();
    }
}

}  // namespace korb_agent::runtime
