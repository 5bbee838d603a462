#include "agent/hvx/job/detail/parked_wait.hpp"

namespace korb_agent::hvx::job {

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

}  // namespace korb_agent::hvx::job
