/*
 * Helpers around the generated messages: small readings of single fields, comparison, and
 * encoding. encode is built on encode_to, while append_message_field and message_field_size wrap
 * bytes that are already encoded and must agree on the size of tag and length.
 */
#include "common/proto/messages.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>

namespace korb_common::proto {

std::string hvx_uuid(const Ve& ve) {
    std::string out;
    out.reserve(ve.uuid().size() + 2);
    out += '{';
    out += ve.uuid();
    out += '}';
    return out;
}

Bus_Kind bus(const CreateVeDisk& disk) {
    if (!disk.has_bus())
        return Bus_Kind_UNKNOWN;
    // Compared as a plain integer, since the field can carry a number the enumeration does not
    // name.
    const int value = disk.bus();
    return value >= Bus_Kind_IDE && value <= Bus_Kind_USB ? static_cast<Bus_Kind>(value)
                                                          : Bus_Kind_UNKNOWN;
}

std::string operation_name(Operation_Name op) {
    if (Operation_Name_IsValid(op))
        return Operation_Name_Name(op);
    return std::to_string(static_cast<int>(op));
}

bool equal(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

void encode_to(const google::protobuf::Message& message, std::string& out) {
    // This call also caches the sizes of nested messages that the serializer below relies on, so
    // it must come first and the message must not change in between.
    const std::size_t size = message.ByteSizeLong();
    const std::size_t old = out.size();
    out.resize(old + size);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + old));
}

std::string encode(const google::protobuf::Message& message) {
    std::string out;
    encode_to(message, out);
    return out;
}

namespace {

using google::protobuf::io::CodedOutputStream;

// A field's key: its number and the wire type "length-delimited".
std::uint32_t length_delimited_tag(int number) {
    constexpr std::uint32_t kLengthDelimited = 2;
    return static_cast<std::uint32_t>(number) << 3 | kLengthDelimited;
}

}  // namespace

// For number 3 and five encoded bytes the tag is 3 << 3 | 2 = 0x1A, so 1A 05 and the five bytes
// are appended, seven in all. `encoded` must not point into `out`, which may reallocate.
void append_message_field(int number, std::string_view encoded, std::string& out) {
    // A tag and a length take at most 5 and 10 bytes.
    std::uint8_t head[15];
    std::uint8_t* end = CodedOutputStream::WriteVarint32ToArray(length_delimited_tag(number), head);
    end = CodedOutputStream::WriteVarint64ToArray(encoded.size(), end);
    out.append(reinterpret_cast<const char*>(head), static_cast<std::size_t>(end - head));
    out.append(encoded);
}

std::size_t message_field_size(int number, std::size_t encoded_size) {
    return CodedOutputStream::VarintSize32(length_delimited_tag(number)) +
           CodedOutputStream::VarintSize64(encoded_size) + encoded_size;
}

}  // namespace korb_common::proto
