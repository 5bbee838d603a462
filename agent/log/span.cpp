/*
 * Renders a span's name and fields once, at construction, and links the record into the current
 * task's span list for as long as its guard lives.
 */
#include "agent/log/span.hpp"

#include "agent/log/span_record.hpp"
#include "agent/runtime/task_local.hpp"

namespace korb_agent::log {

Span::Span(const Callsite&, std::string_view name, std::initializer_list<Field> fields) {
    auto record = std::make_shared<detail::SpanRecord>();
    record->name = std::string(name);
    detail::append_fields(record->fields, fields.begin(), fields.size());
    record_ = std::move(record);
}

Entered Span::enter() const {
    if (!record_)
        return Entered();
    auto& head = runtime::current_task_local().spans;
    auto previous = head;
    // The new head points to the old one and changes no existing node, so other holders of the old
    // list are unaffected.
    head = std::make_shared<const detail::SpanNode>(detail::SpanNode{record_, previous});
    return Entered(std::move(previous));
}

Entered::Entered(std::shared_ptr<const void> previous) noexcept
    : previous_(std::move(previous)), active_(true) {}

// Clearing the source's flag leaves exactly one guard to restore the previous head.
Entered::Entered(Entered&& other) noexcept
    : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

Entered::~Entered() {
    if (active_)
        runtime::current_task_local().spans = std::move(previous_);
}

}  // namespace korb_agent::log
