// FlowError: how a task flow fails.
//
// An error has a root cause and a chain of context phrases that the flow added on its way out
// ("get VM config for start VM", ...). The root is either an SDK-layer `Error` or another
// failure known only by its text (a closed queue, an elapsed deadline, a plain message).
//
// Its display text is its outermost phrase only: the last phrase added, or the root's own text
// when there is none. The task engine looks through the chain for an SDK-layer root
// (`sdk_error`) and reports that, never the phrases.
//
//   co_return korb::unexpected(FlowError(job.error()).context("stop VM"));
//   auto config = with_context(co_await server.get_vm_config(id).wait(), "get VM config for x");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"

namespace korb_agent::hvx::service {

class FlowError {
  public:
    // An SDK-layer error as the root (implicit: an SDK failure is a flow failure as it is).
    FlowError(Error sdk) noexcept : sdk_(sdk) {}  // NOLINT(google-explicit-constructor)

    // A failure that is not the SDK's, known by its own text.
    static FlowError other(std::string root_text) { return FlowError(std::move(root_text)); }

    // Adds `phrase` as the new outermost context.
    FlowError context(std::string phrase) && {
        phrases_.push_back(std::move(phrase));
        return std::move(*this);
    }
    FlowError& add_context(std::string phrase) & {
        phrases_.push_back(std::move(phrase));
        return *this;
    }

    // The SDK-layer error at the root of the chain, under however many phrases; nullopt when
    // the root is some other failure.
    std::optional<Error> sdk_error() const noexcept { return sdk_; }

    // The root's own text: the SDK error's display form, or the other failure's text.
    std::string root_text() const { return sdk_ ? sdk_->display() : other_; }

    // The outermost phrase, or the root's text when no phrase was added.
    std::string display() const { return phrases_.empty() ? root_text() : phrases_.back(); }

    // The context phrases, innermost first.
    const std::vector<std::string>& phrases() const noexcept { return phrases_; }

  private:
    explicit FlowError(std::string text) : other_(std::move(text)) {}

    // The root: an SDK-layer error, or else another failure's text.
    std::optional<Error> sdk_;
    std::string other_;
    std::vector<std::string> phrases_;
};

// What a flow yields: success without a value, or its error.
using FlowResult = korb::Expected<void, FlowError>;

// `r`'s value, or its error (an SDK error or a flow error) with `phrase` as the new outermost
// context.
template <class T, class E>
korb::Expected<T, FlowError> with_context(korb::Expected<T, E>&& r, std::string phrase) {
    if (r) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*r);
        }
    }
    return korb::unexpected(FlowError(std::move(r).error()).context(std::move(phrase)));
}

}  // namespace korb_agent::hvx::service

template <>
struct fmt::formatter<korb_agent::hvx::service::FlowError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korb_agent::hvx::service::FlowError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
