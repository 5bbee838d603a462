// Splits a gRPC request body into its length-prefixed messages as the bytes arrive.
//
// Each frame is a compressed flag (1 byte), a big-endian length (4 bytes) and that many message
// bytes; DATA frame boundaries mean nothing. The reader checks each prefix as soon as it is
// complete (flag first, then the size limit), so an oversized message is refused before any of
// its bytes arrive. The buffer only ever holds bytes that arrived: an announced length reserves
// nothing, so a peer cannot make the agent allocate memory it never sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/grpc/status.hpp"

namespace korb_agent::grpc {

// The largest request message accepted unless a call says otherwise (4 MiB).
inline constexpr std::size_t kDefaultMaxRequestMessage = 4 * 1024 * 1024;

class FrameReader {
  public:
    explicit FrameReader(std::size_t max_message = kDefaultMaxRequestMessage)
        : max_message_(max_message) {}

    // Adds bytes of the body. Ignored once the reader has failed.
    void feed(std::string chunk);

    enum class Next {
        Message,   // `message` views one complete message, valid until the next feed/next
        NeedMore,  // no complete message buffered
        Failed,    // see failure(); nothing more will be yielded
    };
    Next next(std::string_view& message);

    // The body has ended: fails with "Unexpected EOF decoding stream." when bytes of an
    // unfinished frame are left. A prefix already taken no longer counts as left over.
    // Returns false when the reader is (now) failed.
    bool finish();

    // Lets go of the bytes of the messages yielded so far (the last message's view is no longer
    // valid), so that a reader waiting for more holds only bytes still to be read.
    void release_consumed();

    bool failed() const noexcept { return failure_.has_value(); }
    const Status& failure() const { return *failure_; }
    // Bytes held now (for tests of the memory bound).
    std::size_t buffered() const noexcept { return buffer_.size() - pos_; }
    std::size_t capacity() const noexcept { return buffer_.capacity(); }

  private:
    void fail(Status status);

    std::size_t max_message_;
    std::string buffer_;
    std::size_t pos_ = 0;
    // The length of the message whose prefix has been taken; none while waiting for a prefix.
    std::optional<std::uint32_t> pending_;
    std::optional<Status> failure_;
};

}  // namespace korb_agent::grpc
