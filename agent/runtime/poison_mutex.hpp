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
// A holder that only looks takes `read()` instead: its guard gives the value as const. Every
// `lock()` counts as a change (whether or not the holder changes anything), so a reader can tell
// by `changes()` whether the value may have changed since it last looked, and keep what it
// derived from the value until then:
//
//     auto reader = store.read();
//     if (reader.changes() != cached_at) { ... derive again ... }
//
// Hold it for short synchronous work only, never across a `co_await`.
#pragma once

#include <cstdint>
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

    // Holds the mutex for a holder that only reads the value.
    class ReadGuard {
      public:
        ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

        // A reader that fails changed nothing: the mutex is not poisoned.
        ~ReadGuard() {
            if (owner_ != nullptr) {
                owner_->mutex_.unlock();
            }
        }

        const T& operator*() const noexcept { return owner_->value_; }
        const T* operator->() const noexcept { return &owner_->value_; }

        // The number of `lock()` calls so far: unchanged exactly while no holder could have
        // changed the value.
        std::uint64_t changes() const noexcept { return owner_->changes_; }

      private:
        friend class PoisonMutex;
        explicit ReadGuard(PoisonMutex* owner) noexcept : owner_(owner) {}

        PoisonMutex* owner_;
    };

    template <class... Args>
    explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Waits for the mutex to change the value; counts as a change. Raises a fatal error
    // (reported at the caller's location) when a previous holder failed while holding it.
    Guard lock(std::source_location where = std::source_location::current()) {
        acquire(where);
        ++changes_;
        return Guard(this);
    }

    // Waits for the mutex to read the value; does not count as a change. The mutex is the same
    // exclusive one: a reader may keep things derived from the value (`mutable` beside it) and
    // fill them while it holds the guard, replacing them whole so that a reader that fails
    // leaves them as they were. Fails like `lock()` on a poisoned mutex.
    ReadGuard read(std::source_location where = std::source_location::current()) {
        acquire(where);
        return ReadGuard(this);
    }

    bool is_poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

  private:
    void acquire(const std::source_location& where) {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            fatal("lock poisoned: a previous holder failed while holding it", where);
        }
    }

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::uint64_t changes_ = 0;
    T value_;
};

}  // namespace korb_agent::runtime
