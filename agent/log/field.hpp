// Named values attached to a log event or span.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace korb_agent::log {

struct Field {
    enum class Form : unsigned char {
        Text,     // written in double quotes with escapes: "a\"b"
        Display,  // written bare, as the value's own text form
    };
    std::string_view name;
    std::string value;
    Form form;
};

// A text value, written quoted.
inline Field text(std::string_view name, std::string_view value) {
    return Field{name, std::string(value), Field::Form::Text};
}

// Any fmt-formattable value in its display form (numbers, booleans, ids, error texts).
template <class T>
Field display(std::string_view name, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Field{name, value ? "true" : "false", Field::Form::Display};
    } else {
        return Field{name, fmt::format("{}", value), Field::Form::Display};
    }
}

// An optional text in debug form: None, or Some("text").
Field debug(std::string_view name, const std::optional<std::string>& value);

// Text-like values become text fields, everything else display fields.
template <class T>
Field field(std::string_view name, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return text(name, std::string_view(value));
    } else {
        return display(name, value);
    }
}

}  // namespace korb_agent::log
