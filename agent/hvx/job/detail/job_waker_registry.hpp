// The job-waker registry behind `JobFuture` (job/job_future.hpp): the process's parked job
// waits by job handle value. The SDK's job callback, which wakes them when their job ends, is
// `async_job_event_handler` in job/job_wait.cpp.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "agent/hvx/job/detail/parked_wait.hpp"
#include "agent/runtime/poison_mutex.hpp"
#include "sdk/include/hvx_sdk.h"

namespace korb_agent::hvx::job {

// The job-waker registry: parked waits by job handle value. Its lock is held for short
// synchronous work only and never together with another lock of the agent; a holder that
// fails while holding it poisons it, and every later attempt to take it is a fatal error.
class JobWakerRegistry {
  public:
    struct Entry {
        std::uint64_t wait_id = 0;
        std::unique_ptr<ParkedWait> wait;
    };
    using Map = std::unordered_map<std::uintptr_t, Entry>;

    JobWakerRegistry() = default;
    JobWakerRegistry(const JobWakerRegistry&) = delete;
    JobWakerRegistry& operator=(const JobWakerRegistry&) = delete;

    runtime::PoisonMutex<Map>::Guard lock() { return map_.lock(); }

    // Removes whatever waits under `key` (the job-completion callback).
    std::optional<Entry> take(std::uintptr_t key);
    // Removes the entry under `key` only when it is the wait `wait_id` (cancellation, drop).
    std::optional<Entry> take_own(std::uintptr_t key, std::uint64_t wait_id);
    // The number of parked waits.
    std::size_t size();
    // Removes every parked wait without waking it, and with it the task that awaits it: once
    // the SDK is de-initialised no job is reported any more. A dropped task ends as if the
    // runtime had dropped it (its frame is destroyed on its own executor). Returns how many
    // waits were dropped.
    std::size_t drop_all();

    static std::uint64_t next_wait_id() noexcept;

    // Completes a removed wait on its own executor (cancellation, on the waiting side).
    static void complete(Entry entry, boost::system::error_code ec) { entry.wait->wake(ec); }
    // Completes the removed wait of a finished job on its own executor (an SDK thread), the
    // wake-up coalesced with others of its execution context.
    static void finished(Entry entry) {
        WakeBatch& batch = entry.wait->batch();
        batch.wake(std::move(entry.wait));
    }

  private:
    runtime::PoisonMutex<Map> map_;
};

// The process's one registry of parked job waits, shared by every task and the SDK's threads.
JobWakerRegistry& process_job_wakers();

}  // namespace korb_agent::hvx::job
