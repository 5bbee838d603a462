// Severity of a log event or span.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korb_agent::log {

// Ordered from least to most severe, so `a >= b` means "a is at least as severe as b".
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The least severe level a filter directive lets through; `Off` lets nothing through.
enum class LevelFilter : std::uint8_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Off = 5
};

constexpr bool passes(Level level, LevelFilter filter) noexcept {
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// "off", "error", "warn", "info", "debug", "trace" in any case, or "0" (off) to "5" (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

}  // namespace korb_agent::log
