/*
 * Translates a level written as a word or a single digit into a LevelFilter through one table, and
 * returns nullopt for anything else, empty text included.
 */
#include "agent/log/level.hpp"

#include <array>
#include <cctype>

namespace korb_agent::log {

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kWords{{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    // The digit is an index into kWords, so the order of the table matters: "3" gives Info, whose
    // enum value is 2.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
        return kWords[static_cast<std::size_t>(text[0] - '0')].second;
    for (const auto& [word, filter] : kWords) {
        // Equal lengths keep text[i] in range and stop "warning" from matching "warn".
        if (word.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < word.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(text[i])) == word[i];
        if (same)
            return filter;
    }
    return std::nullopt;
}

}  // namespace korb_agent::log
