// Parked job waits and their wake-ups, behind `JobFuture` (job/job_future.hpp).
//
// A wait that parks leaves its operation here, type-erased (`ParkedWait`), until the job's end
// or the wait's cancellation completes it on its own executor. The wake-ups that finished jobs
// send from the SDK's threads go through the `WakeBatch` of the wait's execution context.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

}  // namespace korb_agent::hvx::job
