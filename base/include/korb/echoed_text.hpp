// The cut of client text that the agent repeats: in a status message (agent/grpc/status.hpp)
// and in a log line (agent/log/escape.hpp).
//
// Text is kept whole up to `kEchoedTextLimit` bytes. Longer text is cut to its first
// `kEchoedTextLimit` bytes, less the start of a UTF-8 character that the cut would split, and
// `kEchoedTextCutMarker` follows it. A request may carry megabytes of text in one field; a
// status message travels in one reply header field, which stock clients refuse or drop far
// below that, and a log line repeats it on a disk that someone keeps. Neither may grow with
// what a client sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korb {

inline constexpr std::size_t kEchoedTextLimit = 1024;
inline constexpr std::string_view kEchoedTextCutMarker = "...";

// The part of `text` that is repeated: all of it, or what the cut at `limit` bytes keeps (the
// marker not included). Shorter than `text` exactly when the text was cut.
constexpr std::string_view echoed_part(std::string_view text,
                                       std::size_t limit = kEchoedTextLimit) noexcept {
    if (text.size() <= limit)
        return text;
    std::size_t kept = limit;
    // The first byte left out continues a character: that character goes as a whole.
    for (int i = 0; i < 3 && kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80;
         ++i)
        --kept;
    return text.substr(0, kept);
}

// The text as a message embeds it: `echoed_part(text)`, and the marker when it was cut.
inline std::string echoed_text(std::string_view text) {
    const std::string_view kept = echoed_part(text);
    std::string out(kept);
    if (kept.size() < text.size())
        out += kEchoedTextCutMarker;
    return out;
}

}  // namespace korb
