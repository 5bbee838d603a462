// StoredVe: one VE as the store keeps it, the message and its encoding side by side.
//
// The encoding is made once, when the value is built, and neither part changes afterwards: a
// changed VE is a new value. So the bytes always belong to the message beside them, and the
// read operations answer with them instead of copying and serialising the message.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/proto/messages.hpp"

namespace korb_agent::compute {

namespace proto = korb_common::proto;

class StoredVe {
  public:
    explicit StoredVe(proto::Ve ve) : ve_(std::move(ve)), encoded_(proto::encode(ve_)) {}

    const proto::Ve& ve() const noexcept { return ve_; }

    // The message's encoding, byte for byte what serialising `ve()` gives. The message has no
    // map field, so its encoding is deterministic: two values hold equal VEs exactly when
    // their encodings are equal.
    std::string_view encoded() const noexcept { return encoded_; }

  private:
    proto::Ve ve_;
    std::string encoded_;
};

}  // namespace korb_agent::compute
