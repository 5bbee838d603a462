/*
 * Decodes protobuf wire bytes straight into a generated message by walking a field table.
 * decode_into finds the table by descriptor, decode_with clears the target and runs a Reader over
 * the input, and the Reader repeats one step: read a key, look the number up, then store the value
 * or skip an unknown field. All Reader methods share one cursor that only moves forward. A false
 * return means the shared DecodeError already holds the description, so callers just pass it up
 * while each enclosing known field adds its location.
 */
#include "common/proto/decoder.hpp"

#include <korb/utf8.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace korb_common::proto {

// Locations are printed in stored order, innermost first: a bad field x of message B, held by
// field b of A, gives "B.x: A.b: " before the description.
std::string DecodeError::to_string() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& loc : locations) {
        text.append(loc.message).append(".").append(loc.field).append(": ");
    }
    text += description;
    return text;
}

namespace detail {
namespace {

enum WireType : std::uint32_t {
    kVarint = 0,
    kSixtyFourBit = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kThirtyTwoBit = 5,
};

// Indexed by the wire type's number, so the order must follow WireType. key() rejects values above
// 5, which keeps every lookup in range.
constexpr std::string_view kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// A top-level message may nest this deep, counting nested messages and skipped groups alike.
constexpr int kRecursionBudget = 100;

// Numbers below dense_size are settled by one array read, with -1 meaning unknown. Larger ones
// need the binary search: with a dense_size of 64, field 70 goes there.
const FieldEntry* find_field(const MessageTable& t, std::uint32_t number) {
    if (number < t.dense_size) {
        const int index = t.dense[number];
        return index < 0 ? nullptr : &t.fields[index];
    }
    std::uint32_t lo = 0, hi = t.field_count;
    while (lo < hi) {
        const std::uint32_t mid = (lo + hi) / 2;
        if (t.fields[mid].number < number) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // lo equals field_count when every entry has a smaller number, so the bound is tested before
    // the entry is read.
    return lo < t.field_count && t.fields[lo].number == number ? &t.fields[lo] : nullptr;
}

// Every read is checked against the end of the whole input: a nested message only bounds where
// its field loop stops, exactly as the length-delimited rules require.
class Reader {
  public:
    Reader(const std::uint8_t* begin, const std::uint8_t* end, DecodeError& error)
        : p_(begin), end_(end), error_(error) {}

    // Runs until the cursor reaches or passes `stop`. Repeated calls merge into `msg`, since
    // nothing is cleared here. At the top level `stop` is the end of the input; for a nested
    // message the caller must check where the cursor ended up.
    bool message(const MessageTable& table, google::protobuf::Message& msg,
                 const std::uint8_t* stop, int budget) {
        while (p_ < stop) {
            std::uint32_t number, wire_type;
            if (!key(number, wire_type))
                return false;
            const FieldEntry* f = find_field(table, number);
            if (f == nullptr) {
                if (!skip(wire_type, number, budget))
                    return false;
                continue;
            }
            if (!field(*f, msg, wire_type, budget)) {
                // A nested message has already pushed its own location by now, which is what makes
                // the list innermost first. Failures in key() or skip() add none at this level, as
                // no known field is involved.
                error_.locations.push_back({table.name, f->name});
                return false;
            }
        }
        return true;
    }

  private:
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }

    bool varint(std::uint64_t& out) {
        if (p_ < end_ && *p_ < 0x80) [[likely]] {
            out = *p_++;
            return true;
        }
        // At most ten bytes are looked at, fewer near the end of the input. A cut-off varint and
        // an overlong one both fall out of the loop to the same failure, with the cursor unmoved.
        const std::size_t n = remaining() < 10 ? remaining() : 10;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = p_[i];
            // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 =
            // 300.
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) {
                // The tenth byte holds bit 63 only; anything more overflows 64 bits.
                if (i == 9 && b > 1)
                    break;
                p_ += i + 1;
                out = value;
                return true;
            }
        }
        return fail("invalid varint");
    }

    // The low three bits are the wire type, the rest the field number: key 0x12 (18) is wire type
    // 2, field 2.
    bool key(std::uint32_t& number, std::uint32_t& wire_type) {
        std::uint64_t k;
        if (!varint(k))
            return false;
        if (k > 0xFFFFFFFFu)
            return fail(fmt::format("invalid key value: {}", k));
        wire_type = static_cast<std::uint32_t>(k & 7);
        if (wire_type > kThirtyTwoBit)
            return fail(fmt::format("invalid wire type value: {}", wire_type));
        number = static_cast<std::uint32_t>(k >> 3);
        if (number == 0)
            return fail("invalid tag value: 0");
        return true;
    }

    bool wrong_wire_type(std::uint32_t actual, WireType expected) {
        return fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[actual],
                                kWireTypeNames[expected]));
    }

    bool length(std::uint64_t& len) {
        if (!varint(len))
            return false;
        // Compared as a count before any pointer is advanced, so a huge length can neither
        // overflow the cursor nor be truncated by the later size_t casts.
        if (len > remaining())
            return fail("buffer underflow");
        return true;
    }

    // The wire type is checked before the value is read. When a singular field occurs again, a
    // scalar or string replaces the earlier value and a message merges into it; repeated fields
    // gain an element each time.
    bool field(const FieldEntry& f, google::protobuf::Message& msg, std::uint32_t wire_type,
               int budget) {
        switch (f.kind) {
            case FieldKind::Bool:
            case FieldKind::UInt32:
            case FieldKind::UInt64:
            case FieldKind::Int64:
            case FieldKind::Enum: {
                if (wire_type != kVarint)
                    return wrong_wire_type(wire_type, kVarint);
                std::uint64_t v;
                if (!varint(v))
                    return false;
                // The setter gets all 64 bits; narrowing to the field's type happens in the
                // table's generated lambda.
                f.set_varint(msg, v);
                return true;
            }
            case FieldKind::String:
            case FieldKind::RepeatedString: {
                if (wire_type != kLengthDelimited)
                    return wrong_wire_type(wire_type, kLengthDelimited);
                std::uint64_t len;
                if (!length(len))
                    return false;
                // Validated before string_slot is called, because for a repeated field that call
                // already adds an element.
                if (!korb::is_valid_utf8(
                        {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len)})) {
                    return fail("invalid string value: data is not UTF-8 encoded");
                }
                f.string_slot(msg)->assign(reinterpret_cast<const char*>(p_),
                                           static_cast<std::size_t>(len));
                p_ += len;
                return true;
            }
            case FieldKind::Message:
            case FieldKind::RepeatedMessage: {
                if (wire_type != kLengthDelimited)
                    return wrong_wire_type(wire_type, kLengthDelimited);
                // Each nested level gets one less than its parent, so a message running at budget
                // 0 may still hold scalars and strings but no further message.
                if (budget == 0)
                    return fail("recursion limit reached");
                std::uint64_t len;
                if (!length(len))
                    return false;
                const std::uint8_t* stop = p_ + len;
                if (!message(*f.nested, *f.message_slot(msg), stop, budget - 1))
                    return false;
                // Inner reads are bounded by the whole input, so the last field can run past
                // `stop`. With length 1 and the single byte 08, the value is taken from the
                // parent's next byte and the cursor ends at stop + 1.
                if (p_ != stop)
                    return fail("delimited length exceeded");
                return true;
            }
        }
        return fail("unsupported field");  // unreachable: tablegen emits only the kinds above
    }

    // Leaves `len` as the bytes still to jump over; varints and groups consume their own bytes and
    // leave it 0. The budget is tested first, so at 0 an unknown field of any wire type is
    // refused.
    bool skip(std::uint32_t wire_type, std::uint32_t number, int budget) {
        if (budget == 0)
            return fail("recursion limit reached");
        std::uint64_t len = 0;
        switch (wire_type) {
            case kVarint:
                if (!varint(len))
                    return false;
                // `len` served as scratch for the varint's value and must not be taken for a byte
                // count below.
                len = 0;
                break;
            case kSixtyFourBit:
                len = 8;
                break;
            case kThirtyTwoBit:
                len = 4;
                break;
            case kLengthDelimited:
                if (!varint(len))
                    return false;
                break;
            case kStartGroup:
                // A group has no length, so its fields are skipped one by one until an end key,
                // which must carry the group's own number. Inner groups recurse and match their
                // own end keys.
                for (;;) {
                    std::uint32_t inner_number, inner_type;
                    if (!key(inner_number, inner_type))
                        return false;
                    if (inner_type == kEndGroup) {
                        if (inner_number != number)
                            return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip(inner_type, inner_number, budget - 1))
                        return false;
                }
                break;
            default:  // kEndGroup: no group is open at this level
                return fail("unexpected end group tag");
        }
        if (len > remaining())
            return fail("buffer underflow");
        p_ += len;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* const end_;
    DecodeError& error_;
};

}  // namespace

// `table` must belong to the type of `out`, because its setters static_cast the message to that
// class. Empty input succeeds and leaves `out` cleared.
korb::Expected<void, DecodeError> decode_with(const MessageTable& table, std::string_view bytes,
                                              google::protobuf::Message& out) {
    out.Clear();
    DecodeError error;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* end = begin + bytes.size();
    Reader reader(begin, end, error);
    if (!reader.message(table, out, end, kRecursionBudget))
        return korb::unexpected(std::move(error));
    return {};
}

// Tables keyed by the generated classes' own descriptors: a message of the same name from
// another pool (a DynamicMessage, say) has another layout and must not be decoded as ours.
const MessageTable* table_for(const google::protobuf::Descriptor* descriptor) {
    // Built once, on first use, and only read afterwards. The work list reaches nested types at
    // any depth.
    static const auto tables = [] {
        std::unordered_map<const google::protobuf::Descriptor*, const MessageTable*> map;
        const google::protobuf::FileDescriptor* file = Ve::descriptor()->file();
        std::vector<const google::protobuf::Descriptor*> pending;
        for (int i = 0; i < file->message_type_count(); ++i)
            pending.push_back(file->message_type(i));
        while (!pending.empty()) {
            const auto* d = pending.back();
            pending.pop_back();
            map.emplace(d, find_table(d->full_name()));
            for (int i = 0; i < d->nested_type_count(); ++i)
                pending.push_back(d->nested_type(i));
        }
        return map;
    }();
    const auto it = tables.find(descriptor);
    // A descriptor whose name has no table is stored with nullptr, so both kinds of miss look the
    // same to callers.
    return it == tables.end() ? nullptr : it->second;
}

DecodeError no_decoder(const google::protobuf::Descriptor* descriptor) {
    return {fmt::format("no decoder for message type {}", descriptor->full_name()), {}};
}

}  // namespace detail

korb::Expected<void, DecodeError> decode_into(std::string_view bytes,
                                              google::protobuf::Message& out) {
    const detail::MessageTable* table = detail::table_for(out.GetDescriptor());
    if (table == nullptr)
        return korb::unexpected(detail::no_decoder(out.GetDescriptor()));
    return detail::decode_with(*table, bytes, out);
}

}  // namespace korb_common::proto
