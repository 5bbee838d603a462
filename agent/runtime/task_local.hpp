// State that follows one task across worker threads.
//
// A task's handlers may run on any of the worker threads; whatever must follow the task
// (its log spans, its name) lives in its TaskLocal, which the runtime installs on the
// running thread each time one of the task's handlers runs. The main thread and every
// foreign thread have a default TaskLocal of their own.
#pragma once

#include <memory>
#include <string>

namespace korb_agent::runtime {

struct TaskLocal {
    // The task's active log spans: an immutable list owned by the log module. Entering a
    // span replaces the pointer with a longer list and leaving it restores the previous
    // one, so a child task gets a copy of its parent's spans by copying this pointer.
    std::shared_ptr<const void> spans;
    // The task's name, for fatal-error reports and join failures; empty outside tasks.
    std::string name;
};

namespace detail {
inline TaskLocal*& current_slot() noexcept {
    thread_local TaskLocal thread_default;
    thread_local TaskLocal* current = &thread_default;
    return current;
}
}  // namespace detail

// The TaskLocal of the code running on this thread; never null.
inline TaskLocal& current_task_local() noexcept {
    return *detail::current_slot();
}

// Installs `local` as this thread's current TaskLocal until destroyed.
class ScopedTaskLocal {
  public:
    explicit ScopedTaskLocal(TaskLocal& local) noexcept : previous_(detail::current_slot()) {
        detail::current_slot() = &local;
    }
    ~ScopedTaskLocal() { detail::current_slot() = previous_; }
    ScopedTaskLocal(const ScopedTaskLocal&) = delete;
    ScopedTaskLocal& operator=(const ScopedTaskLocal&) = delete;

  private:
    TaskLocal* previous_;
};

}  // namespace korb_agent::runtime
