#include "agent/hvx/job/detail/job_waker_registry.hpp"

#include <atomic>

#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::job {

JobWakerRegistry& process_job_wakers() {
    // Never destroyed: the SDK's threads may report a job until the process ends.
    static JobWakerRegistry* const registry = new JobWakerRegistry();
    return *registry;
}

std::optional<JobWakerRegistry::Entry> JobWakerRegistry::take(std::uintptr_t key) {
    auto map = map_.lock();
    auto it = map->find(key);
    if (it == map->end()) {
        return std::nullopt;
    }
    std::optional<Entry> entry(std::move(it->second));
    map->erase(it);
    return entry;
}

std::optional<JobWakerRegistry::Entry> JobWakerRegistry::take_own(std::uintptr_t key,
                                                                  std::uint64_t wait_id) {
    auto map = map_.lock();
    auto it = map->find(key);
    if (it == map->end() || it->second.wait_id != wait_id) {
        return std::nullopt;
    }
    std::optional<Entry> entry(std::move(it->second));
    map->erase(it);
    return entry;
}

std::size_t JobWakerRegistry::size() {
    return map_.lock()->size();
}

std::size_t JobWakerRegistry::drop_all() {
    Map parked;
    if (map_.is_poisoned()) {
        return 0;  // its entries are never taken again
    }
    map_.lock()->swap(parked);
    // Released after the lock: each wait's own removal takes it again.
    const std::size_t dropped = parked.size();
    parked.clear();
    return dropped;
}

std::uint64_t JobWakerRegistry::next_wait_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace korb_agent::hvx::job
