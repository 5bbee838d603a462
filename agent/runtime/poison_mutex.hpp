// A mutex around a value that is poisoned when a holder fails while holding it.
//
// A holder that leaves by an exception (a fatal error, typically) may have left the value
// half-changed. The guard notices that it is destroyed during unwinding and marks the mutex
// poisoned; every later `lock()` then raises a fatal error instead of handing out the value.
//
//     PoisonMutex<Store> store;
//     {
//         auto guard = store.lock();
//         guard->ves.erase(uuid);
//     }
//
// Hold it for short synchronous work only, never across a `co_await`.
#pragma once

#include <exception>
#include <mutex>
#include <source_location>
#include <utility>

#include "agent/runtime/fatal.hpp"

namespace korb_agent::runtime {

template <class T>
class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (owner_ == nullptr) {
                return;
            }
            if (std::uncaught_exceptions() > uncaught_) {
                owner_->poisoned_ = true;
            }
            owner_->mutex_.unlock();
        }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner) noexcept
            : owner_(owner), uncaught_(std::uncaught_exceptions()) {}

        PoisonMutex* owner_;
        int uncaught_;
    };

    template <class... Args>
    explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Waits for the mutex. Raises a fatal error (reported at the caller's location) when a
    // previous holder failed while holding it.
    Guard lock(std::source_location where = std::source_location::current()) {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            fatal("lock poisoned: a previous holder failed while holding it", where);
        }
        return Guard(this);
    }

    bool is_poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

  private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace korb_agent::runtime
