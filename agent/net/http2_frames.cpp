#include "agent/net/http2_frames.hpp"

#include <algorithm>
#include <limits>

namespace korb_agent::net {

void HpackFieldCount::string_begins() {
    longest_ = std::max(longest_, value_);
    left_ = value_;
    at_ = At::String;
}

void HpackFieldCount::feed(const std::uint8_t* bytes, std::size_t n) {
    // An integer's bytes beyond its prefix: seven bits each, the first ones the lowest, until a
    // byte without its top bit; one too large to matter stays at the largest.
    const auto more = [this](std::uint8_t byte) {
        if (shift_ < 56)
            value_ += std::uint64_t{byte & 0x7fu} << shift_;
        else if ((byte & 0x7f) != 0)
            value_ = std::numeric_limits<std::uint64_t>::max();
        shift_ += 7;
        return (byte & 0x80) != 0;
    };
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t byte = bytes[i];
        switch (at_) {
            case At::Start: {
                ++i;
                // The representation and the bits of its prefix: an indexed field (7 bits), a
                // literal with incremental indexing (6), a table size update (5), a literal
                // without indexing or never indexed (4). A literal whose index is 0 has its name
                // next.
                unsigned bits = 4;
                bool field = true;
                if ((byte & 0x80) != 0) {
                    bits = 7;
                } else if ((byte & 0x40) != 0) {
                    bits = 6;
                } else if ((byte & 0x20) != 0) {
                    bits = 5;
                    field = false;
                }
                if (field)
                    ++fields_;
                const unsigned prefix = byte & ((1u << bits) - 1);
                const bool literal = field && bits != 7;
                if (prefix == (1u << bits) - 1) {
                    at_ = At::Integer;
                    value_after_ = literal;
                    value_ = 0;
                    shift_ = 0;
                } else if (literal) {
                    string_next(prefix == 0);
                }
                break;
            }
            case At::Integer:
                ++i;
                if (!more(byte)) {
                    if (value_after_)
                        string_next(false);
                    else
                        at_ = At::Start;
                }
                break;
            case At::LengthFirst:
                ++i;
                // The top bit tells the string's coding, the other seven begin its length.
                value_ = 0;
                shift_ = 0;
                if ((byte & 0x7f) == 0x7f) {
                    at_ = At::Length;
                } else {
                    value_ = byte & 0x7f;
                    string_begins();
                }
                break;
            case At::Length:
                ++i;
                if (!more(byte)) {
                    if (value_ != std::numeric_limits<std::uint64_t>::max())
                        value_ += 0x7f;
                    string_begins();
                }
                break;
            case At::String: {
                const std::size_t k =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
                i += k;
                left_ -= k;
                break;
            }
        }
        if (at_ == At::String && left_ == 0) {
            // The string has ended: a name's value follows it.
            if (name_)
                string_next(false);
            else
                at_ = At::Start;
        }
    }
}

void HeaderBlockGate::scan(std::string_view chunk) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    // Where `chunk` begins in the payload.
    const std::size_t from = frame_length_ - cursor_.payload_left();
    if (padded_ && from == 0 && !chunk.empty())
        pad_ = bytes[0];
    // The fragment lies between the pad length and priority fields and the padding (a frame whose
    // padding leaves it none is the session's to refuse).
    const std::size_t to =
        fragment_from_ + pad_ <= frame_length_ ? frame_length_ - pad_ : fragment_from_;
    const std::size_t lo = std::max(from, fragment_from_);
    const std::size_t hi = std::min(from + chunk.size(), to);
    if (lo < hi)
        fields_.feed(bytes + (lo - from), hi - lo);
    longest_string_ = std::max(longest_string_, fields_.longest_string());
}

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

void CountedBytes::count() {
    // What the string holds beyond itself (a short one keeps its bytes in place).
    static const std::size_t kInPlace = std::string().capacity();
    const std::size_t capacity = bytes_.capacity() > kInPlace ? bytes_.capacity() : 0;
    if (capacity > counted_)
        budget_.add(capacity - counted_);
    else
        budget_.remove(counted_ - capacity);
    counted_ = capacity;
    if (new_work_)
        budget_.keeping(counted_);
}

}  // namespace korb_agent::net
