// Spans: named scopes whose fields are attached to every log line emitted inside them.
//
//   auto span = KORB_SPAN(log::Level::Info, "korb_agent::hvx::service", "start_vm",
//                         (log::text("vm_uuid", uuid), log::text("task_id", task_id)));
//   auto entered = span.enter();   // until `entered` is destroyed
//   co_await ...;                  // still inside the span, on whichever worker resumes
//
// The open spans live in the current task's TaskLocal (agent/runtime/task_local.hpp), not in
// the thread: a coroutine that resumes on another worker keeps its spans, and a spawned child
// starts with a copy of its parent's. Guards must be released in reverse order of entry, which
// scoped locals in a coroutine frame do naturally.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "agent/log/field.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::log {

namespace detail {
struct SpanRecord;
}

class Entered;

class Span {
  public:
    // A disabled span: entering it changes nothing.
    Span() = default;
    Span(const Callsite& site, std::string_view name, std::initializer_list<Field> fields);

    bool enabled() const noexcept { return record_ != nullptr; }
    [[nodiscard]] Entered enter() const;

  private:
    std::shared_ptr<const detail::SpanRecord> record_;
};

class Entered {
  public:
    Entered(Entered&& other) noexcept;
    Entered& operator=(Entered&&) = delete;
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

  private:
    friend class Span;
    Entered() = default;
    explicit Entered(std::shared_ptr<const void> previous) noexcept;

    std::shared_ptr<const void> previous_;
    bool active_ = false;
};

}  // namespace korb_agent::log

// KORB_SPAN(level, target, name, (field, ...)): a Span, disabled when the filter excludes it
// (the fields are then not evaluated).
#define KORB_SPAN(level_, target_, name_, fields_)                                                 \
    ([&]() -> ::korb_agent::log::Span {                                                            \
        static constinit ::korb_agent::log::Callsite korb_log_site_{(level_), (target_), __FILE__, \
                                                                    __LINE__};                     \
        if (::korb_agent::log::level_may_pass(level_) && korb_log_site_.enabled())                 \
            return ::korb_agent::log::Span(korb_log_site_, (name_), {KORB_LOG_UNPAREN fields_});   \
        return ::korb_agent::log::Span();                                                          \
    }())
