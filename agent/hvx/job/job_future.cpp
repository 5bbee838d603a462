#include "agent/hvx/job/job_future.hpp"

#include <atomic>

#include "agent/hvx/binding/lifetime.hpp"
#include "agent/hvx/untyped_handle.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::job {

JobWakerRegistry& process_job_wakers() {
    // Never destroyed: the SDK's threads may report a job until the process ends.
    static JobWakerRegistry* const registry = new JobWakerRegistry();
    return *registry;
}

WakeBatch::~WakeBatch() = default;

void WakeBatch::wake(std::unique_ptr<ParkedWait> wait) {
    {
        std::lock_guard lock(mu_);
        if (on_its_way_ || shut_down_) {
            // After the shut-down the wait goes with the context, unwoken.
            queued_.push_back(std::move(wait));
            return;
        }
        on_its_way_ = true;
    }
    wait->wake_first(*this);
}

void WakeBatch::release() {
    std::vector<std::unique_ptr<ParkedWait>> woken;
    {
        std::lock_guard lock(mu_);
        woken.swap(queued_);
        on_its_way_ = false;
    }
    // Posted from a worker of the same context, not from the SDK thread.
    for (auto& wait : woken) {
        wait->wake({});
    }
}

void WakeBatch::shutdown() {
    // The context's pending work is destroyed after its services are shut down, the wake-up on
    // its way with it; what queued behind it goes now, unwoken, like every task of the context.
    std::vector<std::unique_ptr<ParkedWait>> dropped;
    std::lock_guard lock(mu_);
    shut_down_ = true;
    on_its_way_ = false;
    dropped.swap(queued_);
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

JobFutureImpl::~JobFutureImpl() {
    // Only a wait destroyed while parked still has an entry; whoever woke or cancelled a wait
    // has removed it already, and a wait that never parked takes no lock at all.
    if (parked_ && registered_) {
        std::optional<JobWakerRegistry::Entry> own;
        try {
            own = process_job_wakers().take_own(*registered_, wait_id_);
        } catch (const runtime::FatalError&) {
            // The registry is poisoned (reported as the lock was refused). Nobody can take its
            // lock again, so the entry left behind is never woken nor matched.
            runtime::after_fatal_in_destructor();
        }
        // `own` is this very wait's handler only when it is destroyed from elsewhere; it is
        // released here, after the lock.
    }
}

void JobFutureImpl::checked_after_done() {
    runtime::fatal("JobFuture checked again after it produced its result");
}

extern "C" HvxResult async_job_event_handler(HvxHandle handle, void* /*user_data*/) {
    // Once the stop de-initialises the SDK a late callback touches nothing, not even its handle.
    const binding::SdkCallbackAdmission admitted;
    if (!admitted)
        return 0;
    return runtime::abort_on_fatal([handle]() -> HvxResult {
        UntypedHandle owned(handle);
        if (owned.get_type() == HVX_HANDLE_TYPE_JOB) {
            const job::Job job(std::move(owned));
            if (job.get_status() != job::kJobStatusRunning) {
                if (auto entry = process_job_wakers().take(job.handle.value())) {
                    JobWakerRegistry::finished(std::move(*entry));
                }
            }
        }
        return 0;
    });
}

}  // namespace korb_agent::hvx::job
