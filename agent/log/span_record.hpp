// Internal: what an entered span leaves in the task's span list.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agent/log/field.hpp"

namespace korb_agent::log::detail {

struct SpanRecord {
    std::string name;
    std::string fields;  // already rendered: name=value pairs with their colour codes
};

// One element of a task's immutable list of open spans, innermost first.
struct SpanNode {
    std::shared_ptr<const SpanRecord> record;
    std::shared_ptr<const void> outer;  // the previous head: a SpanNode or empty
};

// Appends `fields` as the line writer shows them: name=value separated by blanks.
void append_fields(std::string& out, const Field* fields, std::size_t count);

}  // namespace korb_agent::log::detail
