// The executor of a spawned task: the task's own strand, plus its TaskLocal.
//
// Every handler of the task (its start and each resumption after a wait) runs through
// `execute`, which installs the task's TaskLocal on the running worker thread for the duration
// of the handler. That is what makes log spans and the task name follow the task from one
// worker thread to another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/runtime/task_local.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

// What belongs to one task for its whole life. Every copy of the task's executor shares it,
// so it outlives the task's coroutine frames, which hold such copies until they are gone.
struct TaskControl {
    explicit TaskControl(const asio::io_context::executor_type& ex) : strand(ex) {}
    // A task on an existing strand (a copy of a strand is the same strand).
    explicit TaskControl(asio::strand<asio::io_context::executor_type> shared)
        : strand(std::move(shared)) {}

    asio::strand<asio::io_context::executor_type> strand;
    TaskLocal local;
    // Bound to the task's top-level completion; emitting it (on the task's strand) cancels
    // the task's current wait and makes later ones fail.
    asio::cancellation_signal cancel;
};

// `Ex` is an io_context executor carrying the properties (blocking, outstanding work,
// relationship) asked for through require/prefer; the strand lives in the TaskControl. The
// object is kept to three words so that `any_io_executor` stores it in place: its shared
// (heap) representation counts references with fences that ThreadSanitizer cannot follow,
// which matters because wakers release executor copies on foreign threads.
template <class Ex>
class TaskExecutor {
  public:
    TaskExecutor(std::shared_ptr<TaskControl> control, Ex ex) noexcept
        : control_(std::move(control)), ex_(std::move(ex)) {}

    const std::shared_ptr<TaskControl>& control() const noexcept { return control_; }
    const Ex& inner() const noexcept { return ex_; }

    template <class F>
    void execute(F&& f) const {
        auto run = [control = control_, f = std::forward<F>(f)]() mutable {
            ScopedTaskLocal scope(control->local);
            std::move(f)();
        };
        if (asio::query(ex_, asio::execution::blocking) == asio::execution::blocking.never) {
            asio::require(control_->strand, asio::execution::blocking.never)
                .execute(std::move(run));
        } else {
            control_->strand.execute(std::move(run));
        }
    }

    template <class Property>
    requires asio::can_query<const Ex&, const Property&>::value decltype(auto) query(
        const Property& p) const
        noexcept(asio::is_nothrow_query<const Ex&, const Property&>::value) {
        return asio::query(ex_, p);
    }

    template <class Property>
    requires asio::can_require<const Ex&, const Property&>::value auto require(
        const Property& p) const {
        using Next = std::decay_t<decltype(asio::require(ex_, p))>;
        return TaskExecutor<Next>(control_, asio::require(ex_, p));
    }

    template <class Property>
    requires asio::can_prefer<const Ex&, const Property&>::value auto prefer(
        const Property& p) const {
        using Next = std::decay_t<decltype(asio::prefer(ex_, p))>;
        return TaskExecutor<Next>(control_, asio::prefer(ex_, p));
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.control_ == b.control_ && a.ex_ == b.ex_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    std::shared_ptr<TaskControl> control_;
    Ex ex_;
};

// The executor of a new task named `name` that runs on the same strand as the task whose
// executor is `parent`: the handlers of the two never run at the same time, yet each has its
// own TaskLocal (the new one starts with a copy of the parent's spans). Used for the request
// handlers of a connection, which must share the connection's strand but not its spans. When
// `parent` is not a task's executor, it is returned as it is.
inline asio::any_io_executor task_on_same_strand(const asio::any_io_executor& parent,
                                                 std::string name);

static_assert(sizeof(TaskExecutor<asio::io_context::executor_type>) <=
                  sizeof(std::shared_ptr<void>) + sizeof(void*),
              "any_io_executor must be able to hold a TaskExecutor in place");

inline asio::any_io_executor task_on_same_strand(const asio::any_io_executor& parent,
                                                 std::string name) {
    using Executor = TaskExecutor<asio::io_context::executor_type>;
    const auto* task = parent.target<Executor>();
    if (task == nullptr)
        return parent;
    auto control = std::make_shared<TaskControl>(task->control()->strand);
    control->local.name = std::move(name);
    control->local.spans = task->control()->local.spans;
    return Executor(std::move(control), task->inner());
}

}  // namespace korb_agent::runtime
