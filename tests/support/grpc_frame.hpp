// The framing of gRPC messages (length-prefixed, as a request or response body carries them),
// for tests that write requests by hand:
//
//     const std::string body = korb_test::frame(request.SerializeAsString());
#pragma once

#include <cstdint>
#include <string>

namespace korb_test {

// A gRPC frame with the given flag and announced length around `message`.
inline std::string frame(const std::string& message, std::uint8_t flag = 0) {
    std::string out(5, '\0');
    out[0] = static_cast<char>(flag);
    const auto n = static_cast<std::uint32_t>(message.size());
    out[1] = static_cast<char>(n >> 24);
    out[2] = static_cast<char>(n >> 16);
    out[3] = static_cast<char>(n >> 8);
    out[4] = static_cast<char>(n);
    return out + message;
}

// A frame prefix alone announcing `n` bytes.
inline std::string prefix(std::uint32_t n, std::uint8_t flag = 0) {
    return frame("", flag).substr(0, 1) +
           std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace korb_test
