// The text of a gRPC status as it travels in the "grpc-message" header field: agent/grpc writes
// every status its calls end with in this form, and the transport the statuses of the calls it
// answers itself.
#pragma once

#include <string>
#include <string_view>

namespace korb_agent::net {

// The form of "grpc-message": control bytes, DEL, every byte from 0x80 up and the characters
// space " # % < > ? ` { } become %XX (upper-case hex); everything else stays.
std::string percent_encode_message(std::string_view message);
// The reverse, for clients and tests; a '%' not followed by two hex digits stays as it is.
std::string percent_decode_message(std::string_view encoded);

}  // namespace korb_agent::net
