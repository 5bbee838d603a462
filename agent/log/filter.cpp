/*
 * Turns a comma-separated specification into a list of directives and decides from that list
 * whether an event may be logged. Filter::parse cuts the text into pieces, and parse_directive
 * returns each piece as a directive or as the reason for its refusal, so a bad piece does not stop
 * the ones after it. After a parse the list holds at least one directive and no two for the same
 * target. enabled walks the list for a single target, while most_verbose reduces it to one bound
 * that holds for all targets.
 */
#include "agent/log/filter.hpp"

#include <algorithm>
#include <variant>

namespace korb_agent::log {

namespace {

constexpr std::string_view kLevelComplaint =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

bool valid_target(std::string_view target) {
    if (target.empty())
        return false;
    return std::none_of(target.begin(), target.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast, and the
        // comparison with 0x20 would refuse non-ASCII names.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == '"';
    });
}

// A parsed directive, or the reason it was refused.
std::variant<Filter::Directive, std::string> parse_directive(std::string_view piece) {
    if (piece.find_first_of("[]{}") != std::string_view::npos)
        return std::string("invalid filter directive: span and field selectors are not supported");
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
        // Levels are tried before targets, so "info" is never taken as a target, while "http" is
        // one and passes everything from Trace up.
        if (auto level = parse_level_filter(piece))
            return Filter::Directive{std::nullopt, *level};
        if (!valid_target(piece))
            return std::string("invalid filter directive");
        return Filter::Directive{std::string(piece), LevelFilter::Trace};
    }
    const auto target = piece.substr(0, equals);
    if (!valid_target(target))
        return std::string("invalid filter directive");
    auto level = parse_level_filter(piece.substr(equals + 1));
    if (!level)
        return std::string(kLevelComplaint);
    return Filter::Directive{std::string(target), *level};
}

}  // namespace

Filter Filter::parse(std::string_view spec, std::vector<std::string>& complaints) {
    Filter filter;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const auto piece = spec.substr(0, comma);
        // With no comma left, comma + 1 would wrap to 0 and yield the same text again without end,
        // hence the separate case.
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        if (piece.empty())
            continue;
        auto parsed = parse_directive(piece);
        if (auto* reason = std::get_if<std::string>(&parsed)) {
            complaints.push_back("ignoring `" + std::string(piece) + "`: " + *reason);
            continue;
        }
        auto& directive = std::get<Directive>(parsed);
        // A later directive for the same target replaces the earlier one.
        std::erase_if(filter.directives_,
                      [&](const Directive& d) { return d.target == directive.target; });
        filter.directives_.push_back(std::move(directive));
    }
    if (filter.directives_.empty())
        filter.directives_.push_back(Directive{std::nullopt, LevelFilter::Error});
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const Directive* deciding = nullptr;
    const Directive* global = nullptr;
    for (const auto& d : directives_) {
        if (!d.target) {
            // The prefix is compared as plain text, so "korb" also matches "korbx". With
            // "korb=warn,korb::net=debug" the target "korb::net::tls" gets debug, in whichever
            // order the two were written.
            global = &d;
        } else if (target.starts_with(*d.target) &&
                   (deciding == nullptr || d.target->size() > deciding->target->size())) {
            deciding = &d;
        }
    }
    if (deciding == nullptr)
        deciding = global;
    return deciding != nullptr && passes(level, deciding->level);
}

LevelFilter Filter::most_verbose() const noexcept {
    auto result = LevelFilter::Off;
    // A lower value is more verbose, so the minimum is wanted: "error,a=debug" gives Debug.
    for (const auto& d : directives_)
        result = std::min(result, d.level);
    return result;
}

}  // namespace korb_agent::log
