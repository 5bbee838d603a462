// `spawn`: the one way to start a task.
//
// A task is a coroutine running on its own strand of the worker context, with its own
// TaskLocal (its name, and a copy of the spawner's log spans) installed whenever one of its
// handlers runs. Whatever escapes the task ends that task only: a FatalError (reported when
// it was raised) or any other exception (reported here) becomes the task's JoinError.
//
//     auto handle = spawn("notifications", run_loop(std::move(notifier)));
//     ...
//     auto joined = co_await handle.join();
//     if (!joined) log_error("Failed to join service: {}", joined.error().to_string());
//
// Dropping a JoinHandle detaches the task: it keeps running. `abort()` cancels it: the wait it
// is parked in ends with `operation_aborted`, and so does every later wait, so the task
// unwinds at its next suspension point.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <korb/expected.hpp>

#include "agent/runtime/fatal.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/task_executor.hpp"
#include "agent/runtime/task_local.hpp"
#include "agent/runtime/waker.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

// Why a task did not produce its value.
class JoinError {
  public:
    enum class Kind {
        Failed,     // a fatal error or another exception ended the task
        Cancelled,  // aborted through its handle, or dropped when the runtime shut down
    };

    static JoinError failed(std::string task, std::string message,
                            std::exception_ptr cause = nullptr) {
        return JoinError(Kind::Failed, std::move(task), std::move(message), std::move(cause));
    }
    static JoinError cancelled(std::string task) {
        return JoinError(Kind::Cancelled, std::move(task), {}, nullptr);
    }

    Kind kind() const noexcept { return kind_; }
    bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
    const std::string& task_name() const noexcept { return task_; }
    // The fatal error's (or exception's) message; empty for a cancelled task.
    const std::string& message() const noexcept { return message_; }
    // The exception that ended a failed task (a FatalError, typically), for whoever wants to
    // carry the failure on; null for a cancelled task.
    const std::exception_ptr& cause() const noexcept { return cause_; }

    // "task 'notifications' failed: event processor must be registered: ..." or
    // "task 'notifications' was cancelled".
    std::string to_string() const {
        if (kind_ == Kind::Cancelled) {
            return "task '" + task_ + "' was cancelled";
        }
        return "task '" + task_ + "' failed: " + message_;
    }

  private:
    JoinError(Kind kind, std::string task, std::string message, std::exception_ptr cause)
        : kind_(kind),
          task_(std::move(task)),
          message_(std::move(message)),
          cause_(std::move(cause)) {}

    Kind kind_;
    std::string task_;
    std::string message_;
    std::exception_ptr cause_;
};

template <class T>
class JoinHandle;

namespace detail {

template <class T>
struct JoinState {
    using Result = korb::Expected<T, JoinError>;

    explicit JoinState(std::string task_name) : name(std::move(task_name)) {}

    void finish(Result r) {
        std::shared_ptr<Waker> w;
        std::function<void()> cancel;
        {
            std::lock_guard lock(mutex);
            if (result || joined) {
                return;
            }
            result.emplace(std::move(r));
            w = std::move(waiter);
            cancel.swap(request_cancel);
        }
        wake(w);
    }

    const std::string name;
    std::mutex mutex;
    // Emits the task's cancellation on its strand (for `abort`). It holds the task's executor
    // and is released when the task ends, because an executor must not outlive its context
    // and a handle may outlive the runtime.
    std::function<void()> request_cancel;
    std::optional<Result> result;
    bool joined = false;
    bool abort_requested = false;
    std::shared_ptr<Waker> waiter;
};

// Reports the task as cancelled if its frame is destroyed before it finished (runtime
// shutdown), so that a joiner elsewhere is not left waiting.
template <class T>
struct DropGuard {
    std::shared_ptr<JoinState<T>> state;
    ~DropGuard() { state->finish(korb::unexpected(JoinError::cancelled(state->name))); }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<JoinState<T>> state, asio::awaitable<T> task) {
    DropGuard<T> guard{state};
    std::optional<JoinError> failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->finish({});
        } else {
            state->finish(co_await std::move(task));
        }
        co_return;
    } catch (const FatalError& e) {
        failure = JoinError::failed(state->name, e.message(), std::current_exception());
    } catch (const boost::system::system_error& e) {
        bool aborted = false;
        {
            std::lock_guard lock(state->mutex);
            aborted = state->abort_requested;
        }
        if (aborted && e.code() == asio::error::operation_aborted) {
            failure = JoinError::cancelled(state->name);
        } else {
            report_unhandled(e.what());
            failure = JoinError::failed(state->name, e.what(), std::current_exception());
        }
    } catch (const std::exception& e) {
        report_unhandled(e.what());
        failure = JoinError::failed(state->name, e.what(), std::current_exception());
    } catch (...) {
        report_unhandled("unknown exception");
        failure = JoinError::failed(state->name, "unknown exception", std::current_exception());
    }
    state->finish(korb::unexpected(std::move(*failure)));
}

// Receives the end of co_spawn (failures were already turned into the task's result in
// run_task). The task's cancellation handler, installed in TaskControl's signal, holds a copy
// of the task's executor, which holds the TaskControl: a cycle that this object breaks by
// clearing the signal once the task's frame no longer uses it, that is when co_spawn
// delivers its completion, or when the frame is destroyed unfinished at shutdown. It must
// never be copied: a copy destroyed early would clear the signal under a running task.
class TaskEnd {
  public:
    explicit TaskEnd(std::shared_ptr<TaskControl> control) : control_(std::move(control)) {}
    TaskEnd(TaskEnd&&) noexcept = default;
    TaskEnd& operator=(TaskEnd&&) = delete;
    TaskEnd(const TaskEnd&) = delete;
    TaskEnd& operator=(const TaskEnd&) = delete;
    ~TaskEnd() { release(); }

    void operator()(std::exception_ptr) { release(); }

  private:
    void release() noexcept {
        if (control_) {
            control_->cancel.slot().clear();
            control_.reset();
        }
    }

    std::shared_ptr<TaskControl> control_;
};

template <class T>
JoinHandle<T> launch(std::shared_ptr<TaskControl> control,
                     const asio::io_context::executor_type& executor, std::string name,
                     asio::awaitable<T> task);

}  // namespace detail

template <class T>
class JoinHandle {
  public:
    using Result = korb::Expected<T, JoinError>;

    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    ~JoinHandle() = default;  // detaches

    bool valid() const noexcept { return state_ != nullptr; }
    const std::string& name() const { return state_->name; }

    // Whether the task has ended (successfully or not).
    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // Waits for the task's end and yields its value or why there is none. Only one join per
    // task; the handle stays usable for `is_finished`.
    asio::awaitable<Result> join() {
        auto waker = Waker::create();
        for (;;) {
            if (auto r = poll(waker)) {
                co_return std::move(*r);
            }
            try {
                co_await waker->wait();
            } catch (...) {
                unregister(waker.get());
                throw;
            }
        }
    }

    // Requests cancellation of the task (see the header comment). No effect once it ended.
    void abort() {
        std::lock_guard lock(state_->mutex);
        if (state_->result || !state_->request_cancel) {
            return;
        }
        state_->abort_requested = true;
        state_->request_cancel();
    }

    // Select support (see select.hpp): takes the result if there is one, else parks `w`.
    using select_result = Result;
    std::optional<Result> poll(const std::shared_ptr<Waker>& w) {
        std::lock_guard lock(state_->mutex);
        if (state_->joined) {
            fatal("task '" + state_->name + "' joined twice");
        }
        if (state_->result) {
            state_->joined = true;
            state_->waiter.reset();
            return std::move(state_->result);
        }
        state_->waiter = w;
        return std::nullopt;
    }
    void unregister(const Waker* w) {
        std::lock_guard lock(state_->mutex);
        if (state_->waiter.get() == w) {
            state_->waiter.reset();
        }
    }

  private:
    template <class U>
    friend JoinHandle<U> detail::launch(std::shared_ptr<TaskControl> control,
                                        const asio::io_context::executor_type& executor,
                                        std::string name, asio::awaitable<U> task);

    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::JoinState<T>> state_;
};

namespace detail {

// Starts `task` named `name` under `control` (its strand and TaskLocal).
template <class T>
JoinHandle<T> launch(std::shared_ptr<TaskControl> control,
                     const asio::io_context::executor_type& executor, std::string name,
                     asio::awaitable<T> task) {
    control->local.name = name;
    control->local.spans = current_task_local().spans;
    auto state = std::make_shared<detail::JoinState<T>>(std::move(name));
    TaskExecutor<asio::io_context::executor_type> task_executor(control, executor);
    // The signal belongs to the task's strand: it is emitted there.
    state->request_cancel = [task_executor] {
        asio::post(task_executor, [control = task_executor.control()] {
            control->cancel.emit(asio::cancellation_type::terminal);
        });
    };
    JoinHandle<T> handle(state);
    asio::co_spawn(task_executor, detail::run_task<T>(state, std::move(task)),
                   asio::bind_cancellation_slot(control->cancel.slot(), detail::TaskEnd(control)));
    return handle;
}

}  // namespace detail

// Spawns `task` named `name` on a new strand of `executor`'s context.
template <class T>
JoinHandle<T> spawn(const asio::io_context::executor_type& executor, std::string name,
                    asio::awaitable<T> task) {
    return detail::launch(std::make_shared<TaskControl>(executor), executor, std::move(name),
                          std::move(task));
}

template <class T>
JoinHandle<T> spawn(asio::io_context& context, std::string name, asio::awaitable<T> task) {
    return spawn(context.get_executor(), std::move(name), std::move(task));
}

// Spawns `task` on the current Runtime's workers.
template <class T>
JoinHandle<T> spawn(std::string name, asio::awaitable<T> task) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) {
        fatal("spawn called while no async runtime exists");
    }
    return spawn(rt->executor(), std::move(name), std::move(task));
}

// Spawns `task` on the strand of the task whose executor is `beside` (the caller's own, from
// `asio::this_coro::executor`): the handlers of the two never run at the same time, so what
// one hands the other is taken up on the same strand, often by the same worker in the same
// turn, instead of waking another. The new task has its own TaskLocal (a copy of the caller's
// spans) and its own cancellation, as with `spawn`. When `beside` is not a task's executor,
// the task gets a strand of its own on the current Runtime's workers.
template <class T>
JoinHandle<T> spawn_beside(const asio::any_io_executor& beside, std::string name,
                           asio::awaitable<T> task) {
    using Executor = TaskExecutor<asio::io_context::executor_type>;
    const auto* parent = beside.target<Executor>();
    if (parent == nullptr) {
        return spawn(std::move(name), std::move(task));
    }
    return detail::launch(std::make_shared<TaskControl>(parent->control()->strand), parent->inner(),
                          std::move(name), std::move(task));
}

}  // namespace korb_agent::runtime
