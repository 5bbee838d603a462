// The log filter: comma-separated directives, each a level, a target, or "target=level".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log/level.hpp"

namespace korb_agent::log {

class Filter {
  public:
    struct Directive {
        std::optional<std::string> target;  // absent: applies to every target
        LevelFilter level;
    };

    // Parses `spec`. Every piece that does not parse is dropped and its complaint ("ignoring
    // `piece`: reason") appended to `complaints`. With no directive left the filter is
    // "error": only ERROR events of any target pass.
    static Filter parse(std::string_view spec, std::vector<std::string>& complaints);

    // Among the directives whose target is a prefix of `target` the longest decides; without
    // one, a level-only directive decides; without that, nothing passes.
    bool enabled(Level level, std::string_view target) const noexcept;

    // The least severe level that can pass for some target (Off when none can).
    LevelFilter most_verbose() const noexcept;

    const std::vector<Directive>& directives() const noexcept { return directives_; }

  private:
    std::vector<Directive> directives_;
};

}  // namespace korb_agent::log
