#include "agent/hvx/job/job_wait.hpp"

#include "agent/hvx/binding/lifetime.hpp"
#include "agent/hvx/untyped_handle.hpp"

#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::job {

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
