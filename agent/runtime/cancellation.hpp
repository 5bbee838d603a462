// CancellationToken: a shared "stop" flag that can be cloned, cancelled and awaited.
//
// Copies share one state. `cancel()` is idempotent and may be called from any thread; it
// wakes every coroutine waiting in `cancelled()` and every `select` that has the token as a
// branch.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/runtime/waker.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

// The select result of a token branch.
struct Cancelled {};

class CancellationToken {
  public:
    CancellationToken() : state_(std::make_shared<State>()) {}

    void cancel() const;
    bool is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

    // Completes once the token is cancelled (at once if it already is).
    asio::awaitable<void> cancelled() const;

    // Select support (see select.hpp).
    using select_result = Cancelled;
    std::optional<Cancelled> poll(const std::shared_ptr<Waker>& w) const;
    void unregister(const Waker* w) const;

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
        return a.state_ == b.state_;
    }

  private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        WakerList waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korb_agent::runtime
