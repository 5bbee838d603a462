/*
 * Builds I/O errors from Boost error codes and renders both kinds of socket error as text.
 */
#include "common/socket/socket_error.hpp"

#include <cstring>

namespace korb_common::socket {

IoError IoError::from(const boost::system::error_code& ec) {
    // On POSIX both categories carry errno values; the number of another category would be misread
    // by strerror_r, so just its text is kept.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return from_errno(ec.value());
    return IoError{0, ec.message()};
}

std::string IoError::to_string() const {
    if (code == 0)
        return message;
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    // ENOENT, which is 2, gives "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", text, code);
}

std::string SocketError::to_string() const {
    if (const auto* io = std::get_if<Io>(&value_))
        return "IO error: " + io->error.to_string();
    return "Invalid file descriptor type: " + std::get<InvalidFdType>(value_).text;
}

}  // namespace korb_common::socket
