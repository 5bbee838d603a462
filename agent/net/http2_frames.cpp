#include "agent/net/http2_frames.hpp"

namespace korb_agent::net {

bool HeaderBlockGate::whole_within(std::string_view bytes, std::size_t at, std::size_t length,
                                   bool ends) {
    std::size_t end = at + length;
    while (end <= bytes.size()) {
        if (ends)
            return true;
        if (bytes.size() - end < kFrameHeader)
            return false;
        const auto* header = reinterpret_cast<const std::uint8_t*>(bytes.data() + end);
        // Anything but a CONTINUATION ends the block for the session, which refuses it.
        if (header[3] != NGHTTP2_CONTINUATION)
            return true;
        const std::size_t n =
            (std::size_t{header[0]} << 16) | (std::size_t{header[1]} << 8) | std::size_t{header[2]};
        ends = (header[4] & NGHTTP2_FLAG_END_HEADERS) != 0;
        end += kFrameHeader + n;
    }
    return false;
}

void HeaderBlockGate::hold(std::string_view bytes) {
    held_.append(bytes);
    count();
}

void HeaderBlockGate::count() {
    // What the string holds beyond itself (a short one keeps its bytes in place).
    static const std::size_t kInPlace = std::string().capacity();
    const std::size_t capacity = held_.capacity() > kInPlace ? held_.capacity() : 0;
    if (capacity > counted_)
        budget_.add(capacity - counted_);
    else
        budget_.remove(counted_ - capacity);
    counted_ = capacity;
}

}  // namespace korb_agent::net
