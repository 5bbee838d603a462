// The SDK layer's error values.
//
// Both types are plain values (a tag and at most one 32-bit code). An SDK result code keeps
// only its number: its readable text belongs to the SDK and is fetched again each time the
// error is displayed, so an error costs nothing until somebody prints it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>

namespace korb_agent::hvx::error {

// One non-zero SDK result code.
struct HvxError {
    std::int32_t code;

    // "HvxError: <code>(<SDK text>)"; the debug form is the same text.
    std::string display() const;
    std::string debug() const { return display(); }

    friend constexpr bool operator==(HvxError, HvxError) = default;
};

// The SDK's text for a result code: "Unknown" when the SDK refuses the query, "Non utf-8"
// when its text is not UTF-8. The view points into the SDK's own storage.
std::string_view result_code_text(std::int32_t code);

class Error {
  public:
    enum class Kind : std::uint8_t {
        Result,
        InvalidString,
        InvalidHandle,
        InvalidParameter,
        JobLost
    };

    constexpr Error(HvxError e) noexcept : kind_(Kind::Result), code_(e.code) {}

    // The error of a failed SDK call or of a finished job with a non-zero return code.
    static constexpr Error result(std::int32_t code) noexcept { return Error(HvxError{code}); }
    static constexpr Error invalid_string() noexcept { return Error(Kind::InvalidString); }
    static constexpr Error invalid_handle() noexcept { return Error(Kind::InvalidHandle); }
    static constexpr Error invalid_parameter() noexcept { return Error(Kind::InvalidParameter); }
    static constexpr Error job_lost() noexcept { return Error(Kind::JobLost); }

    constexpr Kind kind() const noexcept { return kind_; }
    // The SDK result code, for the `Result` kind only.
    constexpr std::optional<HvxError> hvx_error() const noexcept {
        if (kind_ != Kind::Result) {
            return std::nullopt;
        }
        return HvxError{code_};
    }

    // Display form: the `HvxError` text for `Result`, else "Invalid string", "Invalid
    // handle", "Invalid parameter" or "Job lost".
    std::string display() const;
    // Debug form: "Result(<HvxError text>)", "InvalidString", "InvalidHandle", ...
    std::string debug() const;

    friend constexpr bool operator==(const Error&, const Error&) = default;

  private:
    constexpr explicit Error(Kind kind) noexcept : kind_(kind), code_(0) {}

    Kind kind_;
    std::int32_t code_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.display();
}
inline std::ostream& operator<<(std::ostream& os, const HvxError& e) {
    return os << e.display();
}

}  // namespace korb_agent::hvx::error

namespace korb_agent::hvx {
using error::Error;
using error::HvxError;
}  // namespace korb_agent::hvx

// `{}` gives the display form; use `.debug()` for the debug form.
template <>
struct fmt::formatter<korb_agent::hvx::error::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korb_agent::hvx::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
template <>
struct fmt::formatter<korb_agent::hvx::error::HvxError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korb_agent::hvx::error::HvxError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
