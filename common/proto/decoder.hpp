// The decoder for every message the agent receives. It reads the bytes once, front to back,
// straight into the generated message, keeps nothing of unknown fields, and on bad input yields
// a failure whose text names exactly what went wrong and where:
//
//   failed to decode Protobuf message: StopVeRequest.force: invalid wire type: LengthDelimited
//   (expected Varint)
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include <korb/expected.hpp>

#include "common/proto/decode_table.hpp"
#include "common/proto/messages.hpp"

namespace korb_common::proto {

// One step of the path to a failed field: message and field as the schema spells them.
struct FieldLocation {
    std::string_view message;
    std::string_view field;
    bool operator==(const FieldLocation&) const = default;
};

struct DecodeError {
    std::string description;               // "buffer underflow", "invalid varint", ...
    std::vector<FieldLocation> locations;  // innermost first

    // "failed to decode Protobuf message: " + "Msg.field: " per location + description.
    std::string to_string() const;
};

namespace detail {
korb::Expected<void, DecodeError> decode_with(const MessageTable& table, std::string_view bytes,
                                              google::protobuf::Message& out);
// The table of a generated class of protocol.proto, or nullptr for any other type.
const MessageTable* table_for(const google::protobuf::Descriptor* descriptor);
DecodeError no_decoder(const google::protobuf::Descriptor* descriptor);
}  // namespace detail

// Decodes exactly `bytes` as one message of `out`'s type into `out`, which is cleared first.
// On failure `out` holds a partial message and must be dropped. Only the generated classes of
// protocol.proto can be decoded; any other type (a same-named dynamic message included) is
// refused with a failure.
korb::Expected<void, DecodeError> decode_into(std::string_view bytes,
                                              google::protobuf::Message& out);

template <class T>
requires std::derived_from<T, google::protobuf::Message> korb::Expected<T, DecodeError> decode(
    std::string_view bytes) {
    static const detail::MessageTable* const table = detail::table_for(T::descriptor());
    if (table == nullptr)
        return korb::unexpected(detail::no_decoder(T::descriptor()));
    T message;
    if (auto r = detail::decode_with(*table, bytes, message); !r) {
        return korb::unexpected(std::move(r).error());
    }
    return message;
}

}  // namespace korb_common::proto
