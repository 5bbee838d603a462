// Per-message field tables that drive the request decoder. The tables are generated from the
// schema's descriptors (tablegen.cpp); the decoder itself is one loop over them (decoder.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
class Descriptor;
}  // namespace google::protobuf

namespace korb_common::proto::detail {

using google::protobuf::Message;

// What a field holds, and so which wire type it must arrive with and how it is merged.
enum class FieldKind : std::uint8_t {
    Bool,
    UInt32,
    UInt64,
    Int64,
    Enum,
    String,
    Message,
    RepeatedString,
    RepeatedMessage,
};

struct MessageTable;

struct FieldEntry {
    std::uint32_t number;
    FieldKind kind;
    std::string_view name;
    // Exactly one of these is set, according to `kind`.
    void (*set_varint)(Message&, std::uint64_t);  // Bool, UInt32, UInt64, Int64, Enum
    std::string* (*string_slot)(Message&);        // String (mutable_x), RepeatedString (add_x)
    Message* (*message_slot)(Message&);           // Message (mutable_x), RepeatedMessage (add_x)
    const MessageTable* nested;                   // Message, RepeatedMessage
};

struct MessageTable {
    std::string_view name;       // the message name as decode failures print it
    std::string_view full_name;  // "protocol.<name>"
    const FieldEntry* fields;    // ascending field number
    std::uint32_t field_count;
    // dense[n] is the index in `fields` of field number n, or -1; for n < dense_size.
    const std::int8_t* dense;
    std::uint32_t dense_size;
};

// The table of a message type of protocol.proto, or nullptr for any other type.
const MessageTable* find_table(std::string_view full_name) noexcept;

}  // namespace korb_common::proto::detail
