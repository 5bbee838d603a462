// HTTP/2 by hand, for tests and benchmarks that send what a client library refuses to send:
// frames of any type, flags and stream, and HPACK header blocks written field by field.
//
//     const std::string block = korb_test::hpack_literal(":method", "POST") + ...;
//     send(korb_test::kH2Preface +
//          korb_test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korb_test {

// The client's connection preface, followed by a SETTINGS frame without settings.
inline const std::string kH2Preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                      std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// A frame: its 9-byte header and `payload`.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                            const std::string& payload) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>(stream >> 24);
    out += static_cast<char>(stream >> 16);
    out += static_cast<char>(stream >> 8);
    out += static_cast<char>(stream);
    return out + payload;
}

// An HPACK integer with a prefix of `bits` bits, the first octet's other bits `first`.
inline std::string hpack_int(std::size_t value, int bits, std::uint8_t first) {
    const std::size_t limit = (1u << bits) - 1;
    std::string out;
    if (value < limit) {
        out += static_cast<char>(first | value);
        return out;
    }
    out += static_cast<char>(first | limit);
    value -= limit;
    while (value >= 128) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

// A field as a literal without indexing, its name new (not from the table), neither coded with
// Huffman's code.
inline std::string hpack_literal(const std::string& name, const std::string& value) {
    return '\0' + hpack_int(name.size(), 7, 0) + name + hpack_int(value.size(), 7, 0) + value;
}

// The length prefix of a string coded with Huffman's code (`length` octets follow it). Octets of
// 0 decode to '0's, five bits each, however many there are: a string of them is valid wherever
// it is cut.
inline std::string hpack_huffman_length(std::size_t length) {
    return hpack_int(length, 7, 0x80);
}

}  // namespace korb_test
