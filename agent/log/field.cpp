/*
 * Renders an optional text as a field, quoting it here and marking it Display because the quotes
 * are already in place.
 */
#include "agent/log/field.hpp"

#include "agent/log/escape.hpp"

namespace korb_agent::log {

Field debug(std::string_view name, const std::optional<std::string>& value) {
    if (!value)
        return Field{name, "None", Field::Form::Display};
    std::string text = "Some(";
    append_quoted(text, *value);
    text += ')';
    return Field{name, std::move(text), Field::Form::Display};
}

}  // namespace korb_agent::log
