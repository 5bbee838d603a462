// What a client sends on an HTTP/2 connection, followed frame by frame beside the session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korb_agent::net {

// The last frame of a connection that ends in order: a PING whose acknowledgement shows that the
// client has read every frame sent before it.
constexpr std::array<std::uint8_t, 8> kClosingPingData = {'k', 'o', 'r', 'b', '-', 'e', 'n', 'd'};
// The frame: length 8, type PING, no flags, stream 0, then the data.
constexpr std::array<char, 17> kClosingPing = [] {
    std::array<char, 17> frame{0, 0, 8, NGHTTP2_PING};
    for (std::size_t i = 0; i < kClosingPingData.size(); ++i)
        frame[9 + i] = static_cast<char>(kClosingPingData[i]);
    return frame;
}();

// Follows the frame boundaries of what the client sends (from its preface on) to find the
// acknowledgement of the closing PING, also after the session has stopped reading.
class ClosingPingWatch {
  public:
    // True once the acknowledgement has been seen, in `bytes` or before.
    bool see(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size() && !acked_) {
            if (preface_left_ > 0) {
                std::size_t n = std::min(preface_left_, bytes.size() - i);
                preface_left_ -= n;
                i += n;
            } else if (payload_left_ > 0) {
                std::size_t n = std::min(payload_left_, bytes.size() - i);
                for (std::size_t k = 0; capture_ && k < n; ++k)
                    data_[data_len_++] = static_cast<std::uint8_t>(bytes[i + k]);
                payload_left_ -= n;
                i += n;
                if (payload_left_ == 0 && capture_)
                    acked_ = data_ == kClosingPingData;
            } else {
                head_[head_len_++] = static_cast<std::uint8_t>(bytes[i++]);
                if (head_len_ < head_.size())
                    continue;
                head_len_ = 0;
                payload_left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) |
                                std::size_t{head_[2]};
                capture_ = head_[3] == NGHTTP2_PING && (head_[4] & NGHTTP2_FLAG_ACK) != 0 &&
                           payload_left_ == data_.size();
                data_len_ = 0;
            }
        }
        return acked_;
    }

  private:
    std::size_t preface_left_ = 24;  // the client connection preface
    std::array<std::uint8_t, 9> head_{};
    std::size_t head_len_ = 0;
    std::size_t payload_left_ = 0;
    bool capture_ = false;  // the frame is a PING acknowledgement
    std::array<std::uint8_t, 8> data_{};
    std::size_t data_len_ = 0;
    bool acked_ = false;
};

}  // namespace korb_agent::net
