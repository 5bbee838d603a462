// The messages of protocol.proto under this module's name, with the helpers the schema's users
// share: the SDK's form of a VE identifier, the effective bus of a requested disk, operation
// names, message equality and encoding.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "protocol.pb.h"

namespace korb_common::proto {

// protocol::Ve is korb_common::proto::Ve, and so on for every message and enumeration.
using namespace ::protocol;

// The VE's uuid in curly braces, the identifier form the SDK expects. The uuid is used as it is:
// an empty one gives "{}", one that already has braces gets a second pair.
std::string hvx_uuid(const Ve& ve);

// The requested bus when it is present and names IDE .. USB; UNKNOWN in every other case.
// Callers that must tell "absent" from "unknown" ask has_bus() first.
Bus_Kind bus(const CreateVeDisk& disk);

// "START_VE" and so on; a number that names no operation is written in decimal.
std::string operation_name(Operation_Name op);

// Field-by-field equality (presence included) of two messages of the same type.
bool equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// Appends the message's encoding to `out` (one pass, lengths computed first).
void encode_to(const google::protobuf::Message& message, std::string& out);
std::string encode(const google::protobuf::Message& message);

// Appends the message field `number` whose value has the encoding `encoded`: its tag, its
// length and the bytes, as the field is encoded inside its parent message.
void append_message_field(int number, std::string_view encoded, std::string& out);
// The number of bytes append_message_field appends.
std::size_t message_field_size(int number, std::size_t encoded_size);

}  // namespace korb_common::proto

namespace protocol {

// Lets the schema's messages be compared like the plain values they are.
template <class T>
requires std::derived_from<T, google::protobuf::Message>
bool operator==(const T& a, const T& b) {
    return korb_common::proto::equal(a, b);
}

}  // namespace protocol
