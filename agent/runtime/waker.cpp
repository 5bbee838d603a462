#include "agent/runtime/waker.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace korb_agent::runtime {

namespace detail {

// A parked completion handler with its concrete type erased.
class Parked {
  public:
    virtual ~Parked() = default;
    // Posts the handler to its own executor with `ec`; never runs it inline, because wakers
    // are woken under locks of the waking side.
    virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
class ParkedHandler final : public Parked {
  public:
    explicit ParkedHandler(Handler h) : handler_(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
        asio::post(asio::append(std::move(handler_), ec));
    }

  private:
    Handler handler_;
};

// Per execution context: every waker that holds a parked handler of that context. Parked
// handlers own coroutine frames, and the frames own the channels that own the wakers; when
// the context shuts down, nothing would ever resume those frames and the cycle would leak.
// The registry breaks it by destroying every parked handler at shutdown.
//
// Every park and every wake-up of the context passes through here, from all worker threads
// and from foreign ones: the wakers are spread over shards by address, each with its own lock,
// so that they do not all queue for one.
class WaitRegistry : public asio::execution_context::service {
  public:
    using key_type = WaitRegistry;
    static inline asio::execution_context::id id;

    explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}

    bool add(const std::shared_ptr<Waker>& w) {
        Shard& shard = shard_of(w.get());
        std::lock_guard lock(shard.mutex);
        if (shard.shut_down) {
            return false;
        }
        shard.parked.insert(w);
        return true;
    }

    void remove(const std::shared_ptr<Waker>& w) {
        Shard& shard = shard_of(w.get());
        std::lock_guard lock(shard.mutex);
        shard.parked.erase(w);
    }

  private:
    static constexpr std::size_t kShards = 64;  // the top 6 bits of the hash below

    struct alignas(64) Shard {
        std::mutex mutex;
        bool shut_down = false;
        std::unordered_set<std::shared_ptr<Waker>> parked;
    };

    Shard& shard_of(const Waker* w) {
        // Fibonacci hashing of the address: its top bits pick the shard.
        const auto h =
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w)) * 0x9E3779B97F4A7C15ull;
        return shards_[static_cast<std::size_t>(h >> 58)];
    }

    void shutdown() override {
        // Every shard refuses new waiters first: a frame destroyed below may park another.
        for (auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            shard.shut_down = true;
        }
        for (auto& shard : shards_) {
            for (;;) {
                std::shared_ptr<Waker> w;
                {
                    std::lock_guard lock(shard.mutex);
                    if (shard.parked.empty()) {
                        break;
                    }
                    w = *shard.parked.begin();
                    shard.parked.erase(shard.parked.begin());
                }
                w->abandon();
            }
        }
    }

    std::array<Shard, kShards> shards_;
};

}  // namespace detail

Waker::Waker() = default;
Waker::~Waker() = default;

std::unique_ptr<detail::Parked> Waker::take(detail::WaitRegistry*& registry) noexcept {
    registry = std::exchange(registry_, nullptr);
    return std::move(parked_);
}

void Waker::wake() noexcept {
    std::unique_ptr<detail::Parked> parked;
    detail::WaitRegistry* registry = nullptr;
    {
        std::lock_guard lock(mutex_);
        parked = take(registry);
        if (!parked) {
            woken_ = true;
            return;
        }
    }
    if (registry) {
        registry->remove(shared_from_this());
    }
    parked->complete({});
}

void Waker::cancel() noexcept {
    std::unique_ptr<detail::Parked> parked;
    detail::WaitRegistry* registry = nullptr;
    {
        std::lock_guard lock(mutex_);
        parked = take(registry);
        if (!parked) {
            return;
        }
    }
    if (registry) {
        registry->remove(shared_from_this());
    }
    parked->complete(asio::error::operation_aborted);
}

void Waker::abandon() noexcept {
    std::unique_ptr<detail::Parked> parked;
    detail::WaitRegistry* registry = nullptr;
    {
        std::lock_guard lock(mutex_);
        parked = take(registry);
    }
    // Destroying the handler destroys the coroutine frame parked on it; this runs outside the
    // waker's lock because the frame's destructors may touch this very waker.
    parked.reset();
}

void Waker::park(std::unique_ptr<detail::Parked> parked, asio::execution_context& context,
                 asio::cancellation_slot slot) {
    auto& registry = asio::use_service<detail::WaitRegistry>(context);
    std::unique_lock lock(mutex_);
    if (woken_) {
        woken_ = false;
        lock.unlock();
        parked->complete({});
        return;
    }
    parked_ = std::move(parked);
    if (registry.add(shared_from_this())) {
        registry_ = &registry;
    }
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (auto self = weak.lock()) {
                self->cancel();
            }
        });
    }
}

asio::awaitable<void> Waker::wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            auto& context = asio::query(executor, asio::execution::context);
            self->park(std::make_unique<detail::ParkedHandler<Handler>>(std::move(handler)),
                       context, slot);
        },
        asio::use_awaitable);
}

}  // namespace korb_agent::runtime
