// Awaiting SDK jobs without blocking a thread.
//
// A job operation hands back a `JobFuture<Out>` that owns the new job. Awaiting it is an Asio
// asynchronous operation:
//
//   korb::Expected<VmConfig, Error> config = co_await server.get_vm_config(id).wait();
//   co_await std::move(future).async_wait(asio::use_awaitable);   // the same, spelled out
//
// While the job runs, the operation's completion handler is parked in the job-waker registry
// of the process's `Api` under the job handle's value, together with a wait id of its own. The
// SDK reports the job's end on one of its threads through `async_job_event_handler`, which
// removes the entry and posts the handler back to the awaiting task's executor; the task then
// reads the job's return code and extracts the promised value (`ExtractFromJob`).
//
// No wake-up can be lost: the awaiting side parks only after a second status read made under
// the registry lock, and the callback reads the status before it takes that lock to remove the
// entry. A status that has left "running" never returns to it, and the SDK reports a job only
// after its status changed, so either the callback finds the parked handler, or the second read
// already sees the job finished.
//
// Cancellation (the awaiting coroutine's cancellation slot) removes the wait's own entry and
// completes the wait with `operation_aborted`; the job is released and goes on in the SDK.
// A wait only ever removes the entry carrying its own wait id, so a later job that reuses a
// released handle value never loses its wake-up to a stale wait.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/job/extract.hpp"
#include "agent/hvx/job/job.hpp"
#include "agent/runtime/poison_mutex.hpp"
#include "sdk/include/hvx_sdk.h"

namespace korb_agent::hvx::job {

namespace asio = boost::asio;

class ParkedWait;

// The wake-ups of one execution context's finished job waits, coalesced. A job's end reaches
// the agent on an SDK thread, and posting the wait to a sleeping worker costs that thread a
// signal (a system call, and often its CPU to the woken worker) while the SDK's next job waits
// behind it. While one wake-up is on its way to a worker, further ones only queue here behind
// it, and it releases them all when it runs; with one job in flight every wake-up is the first
// and nothing changes. One per execution context (an Asio service), shut down with it.
class WakeBatch final : public asio::execution_context::service {
  public:
    using key_type = WakeBatch;
    static inline asio::execution_context::id id;

    explicit WakeBatch(asio::execution_context& context) : service(context) {}
    ~WakeBatch() override;

    // Completes `wait` successfully on its own executor: posts it, or queues it behind the
    // wake-up already on its way.
    void wake(std::unique_ptr<ParkedWait> wait);
    // Run by the wake-up on its way, on a worker, before its own wait resumes: posts what
    // queued behind it.
    void release();

  private:
    void shutdown() override;

    std::mutex mu_;
    bool on_its_way_ = false;
    bool shut_down_ = false;
    std::vector<std::unique_ptr<ParkedWait>> queued_;
};

// A parked wait: the waiting operation, type-erased. `wake` completes it on its own executor,
// never inline: the remover may be an SDK thread, or a cancellation handler that must not see
// its operation finish under it. (Not `any_completion_handler`: its executor cannot be asked
// for a non-blocking submission in this Boost.)
class ParkedWait {
  public:
    virtual ~ParkedWait() = default;
    // Completes the wait with success (its job has left "running") or `operation_aborted`.
    virtual void wake(boost::system::error_code ec) = 0;
    // Completes the wait with success after `batch.release()` has run on its executor.
    virtual void wake_first(WakeBatch& batch) = 0;
    // The coalescer of the wait's execution context.
    WakeBatch& batch() const noexcept { return *batch_; }

  protected:
    explicit ParkedWait(WakeBatch& batch) noexcept : batch_(&batch) {}

  private:
    WakeBatch* batch_;
};

template <class Handler>
class ParkedHandler final : public ParkedWait {
  public:
    explicit ParkedHandler(Handler handler)
        : ParkedWait(asio::use_service<WakeBatch>(
              asio::query(asio::get_associated_executor(handler), asio::execution::context))),
          handler_(std::move(handler)) {}
    void wake(boost::system::error_code ec) override {
        asio::post(asio::append(std::move(handler_), ec));
    }
    void wake_first(WakeBatch& batch) override {
        const auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [&batch, handler = std::move(handler_)]() mutable {
            batch.release();
            std::move(handler)(boost::system::error_code());
        });
    }

  private:
    Handler handler_;
};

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

// The job-completion callback, registered with null user data on every server object that
// `Api::new_server` makes. Runs on an SDK thread; owns and releases the handle it is given;
// always answers 0. A fatal error inside it aborts the process.
extern "C" HvxResult async_job_event_handler(HvxHandle handle, void* user_data);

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

template <class Out>
using JobResult = korb::Expected<Out, Error>;

}  // namespace detail

// `Out` may be incomplete where a `JobFuture<Out>` is only named; awaiting needs it complete.
template <class Out>
class JobFuture {
  public:
    using Result = korb::Expected<Out, Error>;
    using Signature = void(std::exception_ptr, Result);

    // The future of a started job. A job operation that could not start (a text argument
    // with a NUL byte) gives its error here; awaiting the future then yields that error.
    explicit JobFuture(korb::Expected<job::Job, Error> job)
        : inner_(job ? std::optional<JobFutureImpl>(std::in_place, std::move(*job)) : std::nullopt),
          refused_(job ? std::nullopt : std::optional<Error>(job.error())) {}
    JobFuture(JobFuture&&) noexcept = default;
    JobFuture& operator=(JobFuture&&) = delete;
    JobFuture(const JobFuture&) = delete;
    JobFuture& operator=(const JobFuture&) = delete;
    ~JobFuture() = default;

    // Completes with the job's value or error once it has finished. A fatal error on the way
    // (a refused must-succeed read, a poisoned registry) arrives as the exception; so does
    // `operation_aborted` when the wait is cancelled.
    template <asio::completion_token_for<Signature> Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = {}) && {
        static_assert(job::Extractable<Out>, "no ExtractFromJob for this type");
        return asio::async_compose<Token, Signature>(WaitOp{std::move(*this)}, token);
    }

    // `co_await future.wait()` in a task.
    asio::awaitable<Result> wait() && { return std::move(*this).async_wait(asio::use_awaitable); }

  private:
    struct WaitOp {
        JobFuture future;
        std::optional<std::pair<std::exception_ptr, Result>> done;

        // First call, and the re-entry after an answer known at once was posted.
        template <class Self>
        void operator()(Self& self) {
            if (done) {
                auto [ex, result] = std::move(*done);
                done.reset();
                self.complete(ex, std::move(result));
                return;
            }
            step(self, true);
        }

        // The parked wait was woken (success) or cancelled (`operation_aborted`).
        template <class Self>
        void operator()(Self& self, boost::system::error_code ec) {
            future.inner_->unparked();
            self.get_cancellation_state().slot().clear();
            if (ec) {
                future.inner_->release_job();
                self.complete(std::make_exception_ptr(boost::system::system_error(ec)),
                              Result(korb::unexpected(Error::job_lost())));
                return;
            }
            step(self, false);
        }

        template <class Self>
        void step(Self& self, bool initiating) {
            std::exception_ptr ex;
            std::optional<Result> result;
            try {
                result = poll(self);
            } catch (...) {
                ex = std::current_exception();
                result.emplace(korb::unexpected(Error::job_lost()));
            }
            if (!result) {
                return;  // parked; `self` has moved into the registry
            }
            if (initiating) {
                done.emplace(ex, std::move(*result));
                asio::post(std::move(self));
            } else {
                self.complete(ex, std::move(*result));
            }
        }

        // The answer, or nothing when the wait was parked.
        template <class Self>
        std::optional<Result> poll(Self& self) {
            if (future.refused_) {
                return Result(korb::unexpected(*future.refused_));
            }
            JobFutureImpl& inner = *future.inner_;
            auto park = [&self](JobWakerRegistry::Map& map, std::uintptr_t key,
                                std::uint64_t wait_id) {
                auto slot = self.get_cancellation_state().slot();
                if (slot.is_connected()) {
                    slot.template emplace<detail::CancelWait>(key, wait_id);
                }
                std::optional<JobWakerRegistry::Entry> displaced;
                auto [it, inserted] = map.try_emplace(key);
                if (!inserted) {
                    displaced.emplace(std::move(it->second));
                }
                it->second.wait_id = wait_id;
                it->second.wait =
                    std::make_unique<ParkedHandler<std::decay_t<Self>>>(std::move(self));
                return displaced;
            };
            switch (inner.check(park)) {
                case JobFutureImpl::Readiness::NotReady:
                    return std::nullopt;
                case JobFutureImpl::Readiness::Lost:
                    // The operation ends with this answer: its job goes now, before the waiting
                    // task resumes, not whenever the finished operation's state is freed.
                    inner.release_job();
                    return Result(korb::unexpected(Error::job_lost()));
                case JobFutureImpl::Readiness::Finished:
                    break;
            }
            job::Job job = inner.take_job();
            if (const std::int32_t rc = job.get_return_code(); rc != 0) {
                { job::Job released = std::move(job); }
                return Result(korb::unexpected(Error::result(rc)));
            }
            return job::ExtractFromJob<Out>::extract_from_job(std::move(job));
        }
    };

    std::optional<JobFutureImpl> inner_;
    std::optional<Error> refused_;
};

}  // namespace korb_agent::hvx::job
