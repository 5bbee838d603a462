/*
 * Converts status text to and from its percent-escaped form one byte at a time, without shared
 * state or a failure path; since the encoder escapes '%' itself, decoding its output restores the
 * exact input bytes.
 */
#include "agent/net/grpc_message.hpp"

namespace korb_agent::net {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool needs_escape(unsigned char c) noexcept {
    if (c < 0x20 || c >= 0x7F) {
        return true;
    }
    switch (c) {
        case ' ':
        case '"':
        case '#':
        // Left bare, a literal "%41" in a message would decode to "A".
        case '%':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percent_encode_message(std::string_view message) {
    std::string out;
    // Each escape adds two bytes, so the spare 16 cover eight escapes before the string must grow.
    out.reserve(message.size() + 16);
    for (const char ch : message) {
        // A signed char would make bytes from 0x80 up negative and index before kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string percent_decode_message(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int hi = hex_value(encoded[i + 1]);
            const int lo = hex_value(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // With the loop's own increment this passes all three characters; decoded output
                // is not rescanned, so "%2541" yields "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(encoded[i]);
    }
    return out;
}

}  // namespace korb_agent::net
