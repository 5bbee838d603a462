#include "agent/grpc/frame_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korb_agent::grpc {

void FrameReader::feed(std::string chunk) {
    if (failure_ || chunk.empty()) {
        return;
    }
    if (pos_ == buffer_.size()) {
        // Nothing unread: take the chunk as the buffer, which spares a copy for the common
        // call whose whole body arrives in one piece.
        buffer_ = std::move(chunk);
        pos_ = 0;
        return;
    }
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t needed = buffer_.size() + chunk.size();
    if (needed > buffer_.capacity()) {
        // The buffer grows by an eighth beyond what has arrived, not to twice what it holds:
        // the transport counts the bytes read, and they take no more than that here, within an
        // eighth, however far a message held up has come. Never beyond what the message being
        // read needs.
        std::size_t grown = needed + needed / 8;
        if (pending_)
            grown = std::min(grown, std::max<std::size_t>(needed, *pending_));
        // A new string of that capacity: `reserve` on this one would double it anyway.
        std::string bigger;
        bigger.reserve(grown);
        bigger.append(buffer_).append(chunk);
        buffer_ = std::move(bigger);
        return;
    }
    buffer_.append(chunk);
}

FrameReader::Next FrameReader::next(std::string_view& message) {
    if (failure_) {
        return Next::Failed;
    }
    if (!pending_) {
        if (buffer_.size() - pos_ < 5) {
            return Next::NeedMore;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
        const unsigned flag = p[0];
        if (flag == 1) {
            fail(
                internal("protocol error: received message with compressed-flag but no "
                         "grpc-encoding was specified"));
            return Next::Failed;
        }
        if (flag != 0) {
            fail(
                internal(fmt::format("protocol error: received message with invalid compression "
                                     "flag: {} (valid flags are 0 and 1), while sending request",
                                     flag)));
            return Next::Failed;
        }
        const std::uint32_t length = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                     (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
        if (length > max_message_) {
            fail({Code::OutOfRange,
                  fmt::format("Error, decoded message length too large: found {} bytes, the "
                              "limit is: {} bytes",
                              length, max_message_)});
            return Next::Failed;
        }
        pos_ += 5;
        pending_ = length;
    }
    if (buffer_.size() - pos_ < *pending_) {
        return Next::NeedMore;
    }
    message = std::string_view(buffer_).substr(pos_, *pending_);
    pos_ += *pending_;
    pending_.reset();
    return Next::Message;
}

void FrameReader::release_consumed() {
    if (pos_ == 0) {
        return;
    }
    // A swap, not an assignment: assigning a short string keeps the old allocation.
    std::string(buffer_, pos_).swap(buffer_);
    pos_ = 0;
}

bool FrameReader::finish() {
    if (failure_) {
        return false;
    }
    if (pos_ != buffer_.size()) {
        fail(internal("Unexpected EOF decoding stream."));
        return false;
    }
    return true;
}

void FrameReader::fail(Status status) {
    failure_ = std::move(status);
    std::string().swap(buffer_);
    pos_ = 0;
    pending_.reset();
}

}  // namespace korb_agent::grpc
