// Errors of the listening-socket selection.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

namespace korb_common::socket {

// An I/O error: an operating-system error number, or a message of its own.
struct IoError {
    int code = 0;         // errno value; 0 when the error has no number
    std::string message;  // used only when `code` is 0

    static IoError from_errno(int code) { return IoError{code, {}}; }
    static IoError from(const boost::system::error_code& ec);

    // "<C library message> (os error <n>)", or the message itself.
    std::string to_string() const;
};

class SocketError {
  public:
    struct Io {
        IoError error;
    };
    struct InvalidFdType {
        std::string text;
    };

    SocketError(Io io) : value_(std::move(io)) {}
    SocketError(InvalidFdType invalid) : value_(std::move(invalid)) {}

    bool is_io() const noexcept { return std::holds_alternative<Io>(value_); }
    bool is_invalid_fd_type() const noexcept {
        return std::holds_alternative<InvalidFdType>(value_);
    }
    const std::variant<Io, InvalidFdType>& value() const noexcept { return value_; }

    // "IO error: ..." or "Invalid file descriptor type: ...".
    std::string to_string() const;

  private:
    std::variant<Io, InvalidFdType> value_;
};

}  // namespace korb_common::socket

template <>
struct fmt::formatter<korb_common::socket::SocketError> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const korb_common::socket::SocketError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
