// Debug forms of the values the appliers log: a text between double quotes with quotes,
// backslashes and control characters escaped, and a list of texts as "[\"a\", \"b\"]".
//
// Both are formattable views, so the text is built only when the log line is written.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/log/escape.hpp"

namespace korb_agent::hvx::service {

struct DebugText {
    std::string_view text;
};

struct DebugList {
    const std::vector<std::string>& items;
};

inline std::string debug_form(std::string_view text) {
    return log::quoted(text);
}

inline std::string debug_form(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        log::append_quoted(out, items[i]);
    }
    out += ']';
    return out;
}

}  // namespace korb_agent::hvx::service

template <>
struct fmt::formatter<korb_agent::hvx::service::DebugText> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korb_agent::hvx::service::DebugText& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            korb_agent::hvx::service::debug_form(v.text), ctx);
    }
};

template <>
struct fmt::formatter<korb_agent::hvx::service::DebugList> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korb_agent::hvx::service::DebugList& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            korb_agent::hvx::service::debug_form(v.items), ctx);
    }
};
