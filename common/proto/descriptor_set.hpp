// The encoded FileDescriptorSet of protocol.proto, with source info, as the reflection
// service publishes it.
#pragma once

#include <string_view>

namespace korb_common::proto {

// Bytes of a google.protobuf.FileDescriptorSet holding exactly "protocol.proto".
std::string_view protocol_descriptor_set() noexcept;

}  // namespace korb_common::proto
