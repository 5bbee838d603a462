// The executor of a spawned task: the task's own strand, plus its TaskLocal.
//
// Every handler of the task (its start and each resumption after a wait) runs through
// `execute`, which installs the task's TaskLocal on the running worker thread for the duration
// of the handler. That is what makes log spans and the task name follow the task from one
// worker thread to another.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "agent/runtime/task_local.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

// What belongs to one task for its whole life. Every copy of the task's executor shares it,
// so it outlives the task's coroutine frames, which hold such copies until they are gone.
struct TaskControl {
    TaskLocal local;
    // Bound to the task's top-level completion; emitting it (on the task's strand) cancels
    // the task's current wait and makes later ones fail.
    asio::cancellation_signal cancel;
};

template <class Inner>
class TaskExecutor {
  public:
    TaskExecutor(Inner inner, std::shared_ptr<TaskControl> control) noexcept
        : inner_(std::move(inner)), control_(std::move(control)) {}

    const Inner& inner() const noexcept { return inner_; }
    const std::shared_ptr<TaskControl>& control() const noexcept { return control_; }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([control = control_, f = std::forward<F>(f)]() mutable {
            ScopedTaskLocal scope(control->local);
            std::move(f)();
        });
    }

    template <class Property>
    requires asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
        const Property& p) const
        noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
        return asio::query(inner_, p);
    }

    template <class Property>
    requires asio::can_require<const Inner&, const Property&>::value auto require(
        const Property& p) const {
        using Next = std::decay_t<decltype(asio::require(inner_, p))>;
        return TaskExecutor<Next>(asio::require(inner_, p), control_);
    }

    template <class Property>
    requires asio::can_prefer<const Inner&, const Property&>::value auto prefer(
        const Property& p) const {
        using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
        return TaskExecutor<Next>(asio::prefer(inner_, p), control_);
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.control_ == b.control_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
    std::shared_ptr<TaskControl> control_;
};

}  // namespace korb_agent::runtime
