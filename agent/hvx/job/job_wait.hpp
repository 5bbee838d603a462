// One job's wait behind `JobFuture` (job_future.hpp): watches the job's status and parks
// the awaiting operation in the job-waker registry while the job runs.
//
// No wake-up can be lost: the awaiting side parks only after a second status read made under
// the registry lock, and the callback reads the status before it takes that lock to remove the
// entry. A status that has left "running" never returns to it, and the SDK reports a job only
// after its status changed, so either the callback finds the parked handler, or the second read
// already sees the job finished.
#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>

#include <cstdint>
#include <optional>
#include <utility>

#include "agent/hvx/job/detail/job_waker_registry.hpp"
#include "agent/hvx/job/job.hpp"

namespace korb_agent::hvx::job {

namespace asio = boost::asio;

// Watches one job's status and parks the awaiting operation while it runs.
class JobFutureImpl {
  public:
    enum class Readiness { NotReady, Finished, Lost };

    explicit JobFutureImpl(job::Job job) noexcept : job_(std::move(job)) {}
    JobFutureImpl(JobFutureImpl&& other) noexcept
        : job_(std::move(other.job_)),
          registered_(other.registered_),
          wait_id_(other.wait_id_),
          parked_(std::exchange(other.parked_, false)) {
        other.job_.reset();
    }
    JobFutureImpl& operator=(JobFutureImpl&&) = delete;
    // A wait that is still parked removes its own entry; the job is released after that. When
    // the registry is poisoned the removal is a fatal error, handled as destructors handle one
    // (runtime::after_fatal_in_destructor).
    ~JobFutureImpl();

    // Reads the status; while the job runs, reads it again under the registry lock and, if it
    // still runs, hands `park` the locked map, the key and a fresh wait id to store the waiting
    // handler. `park` may move this object away: nothing here touches it afterwards. Checking
    // again after the job was handed on is a fatal error.
    template <class Park>
    Readiness check(Park&& park);

    // The finished job, handed on; the future holds no job afterwards.
    job::Job take_job() {
        job::Job job = std::move(*job_);
        job_.reset();
        return job;
    }
    void release_job() noexcept { job_.reset(); }

    // The entry was removed by whoever woke or cancelled the wait.
    void unparked() noexcept { parked_ = false; }

    std::optional<std::uintptr_t> registered() const noexcept { return registered_; }
    std::uint64_t wait_id() const noexcept { return wait_id_; }

  private:
    [[noreturn]] static void checked_after_done();

    std::optional<job::Job> job_;
    std::optional<std::uintptr_t> registered_;
    std::uint64_t wait_id_ = 0;
    bool parked_ = false;
};

template <class Park>
JobFutureImpl::Readiness JobFutureImpl::check(Park&& park) {
    if (!job_) {
        checked_after_done();
    }
    const std::uintptr_t key = job_->handle.value();
    std::uint32_t status = job_->get_status();
    if (status == job::kJobStatusRunning) {
        std::optional<JobWakerRegistry::Entry> displaced;
        {
            auto map = process_job_wakers().lock();
            status = job_->get_status();
            if (status == job::kJobStatusRunning) {
                registered_ = key;
                wait_id_ = JobWakerRegistry::next_wait_id();
                parked_ = true;
                // From here on `this` may live somewhere else.
                displaced = std::forward<Park>(park)(*map, key, wait_id_);
            }
        }
        if (status == job::kJobStatusRunning) {
            // Another wait parked under the same value is released unwoken, outside the lock.
            return Readiness::NotReady;
        }
    }
    if (status == job::kJobStatusFinished) {
        return Readiness::Finished;
    }
    return Readiness::Lost;
}

namespace detail {

// Removes the wait's entry when its cancellation slot fires.
struct CancelWait {
    std::uintptr_t key;
    std::uint64_t wait_id;
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) {
            return;
        }
        if (auto entry = process_job_wakers().take_own(key, wait_id)) {
            JobWakerRegistry::complete(std::move(*entry), asio::error::operation_aborted);
        }
    }
};

}  // namespace detail

// The job-completion callback, registered with null user data on every server object that
// `Api::new_server` makes. Runs on an SDK thread; owns and releases the handle it is given;
// always answers 0. A fatal error inside it aborts the process.
extern "C" HvxResult async_job_event_handler(HvxHandle handle, void* user_data);

}  // namespace korb_agent::hvx::job
