// compute::Error: why a conversion of an SDK object into a protocol message failed.
//
// It has one kind, `ToProtocolError`, which carries the debug form of the SDK-layer error that
// ended the conversion ("Result(HvxError: -2147483054(...))", "InvalidString", ...). Every
// conversion builds it through `Error::from`, so one SDK failure always reads the same.
//
// There is no display form: `{}` in a format string and `<<` both give the debug form,
// `ToProtocolError("<text>")` with the text quoted and escaped.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/hvx/error.hpp"
#include "korb/expected.hpp"

namespace korb_agent::compute {

class Error {
  public:
    enum class Kind : unsigned char { ToProtocolError };

    // The error of a conversion that the SDK-layer error `e` ended.
    static Error from(const hvx::Error& e) { return Error(e.debug()); }
    // The same as `from`: an SDK-layer error returned from a conversion (KORB_TRY) becomes this.
    explicit Error(const hvx::Error& e) : Error(from(e)) {}
    // A conversion error carrying `text` as it is.
    static Error to_protocol_error(std::string text) { return Error(std::move(text)); }

    Kind kind() const noexcept { return Kind::ToProtocolError; }
    const std::string& text() const noexcept { return text_; }

    // `ToProtocolError("<text>")`: the text as a quoted literal (\" \\ \t \r \n \0 and \u{..}
    // for other control characters).
    std::string debug() const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    explicit Error(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

// The failed result of a conversion, made from the SDK-layer error that ended it.
inline korb::Unexpected<Error> conversion_failed(const hvx::Error& e) {
    return korb::Unexpected<Error>(Error::from(e));
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.debug();
}

}  // namespace korb_agent::compute

template <>
struct fmt::formatter<korb_agent::compute::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const korb_agent::compute::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.debug(), ctx);
    }
};
