// Awaiting SDK jobs without blocking a thread.
//
// A job operation hands back a `JobFuture<Out>` that owns the new job. Awaiting it is an Asio
// asynchronous operation:
//
//   korb::Expected<VmConfig, Error> config = co_await server.get_vm_config(id).wait();
//   co_await std::move(future).async_wait(asio::use_awaitable);   // the same, spelled out
//
// While the job runs, the operation's completion handler is parked in the job-waker registry
// (detail/job_waker_registry.hpp) under the job handle's value, together with a wait id of its
// own. The SDK reports the job's end on one of its threads through `async_job_event_handler`,
// which removes the entry and posts the handler back to the awaiting task's executor; the task
// then reads the job's return code and extracts the promised value (`ExtractFromJob`). No
// wake-up can be lost (job_wait.hpp says why).
//
// Cancellation (the awaiting coroutine's cancellation slot) removes the wait's own entry and
// completes the wait with `operation_aborted`; the job is released and goes on in the SDK.
// A wait only ever removes the entry carrying its own wait id, so a later job that reuses a
// released handle value never loses its wake-up to a stale wait.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/job/detail/job_waker_registry.hpp"
#include "agent/hvx/job/detail/parked_wait.hpp"
#include "agent/hvx/job/extract.hpp"
#include "agent/hvx/job/job.hpp"
#include "agent/hvx/job/job_wait.hpp"

namespace korb_agent::hvx::job {

namespace asio = boost::asio;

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
