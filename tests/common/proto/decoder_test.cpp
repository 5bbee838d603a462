// The request decoder against the exact failure texts and the merge rules of proto3, and
// against libprotobuf's own parser wherever both accept the same bytes.

#include "common/proto/decoder.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/common/proto/test_util.hpp"

namespace {

using korb_common::proto::decode;
using korb_common::proto::decode_into;
using korb_test::from_text;
using korb_test::new_message;
using korb_test::unhex;

// One input that must be refused. The type is a bare message name that new_message turns into an
// empty message.
struct FailureCase {
    const char* type;
    // Hex text for unhex. A key is the field number times eight plus the wire type: 12 is field 2
    // as length-delimited data, 10 is field 2 as a varint. So "12 00" sends the bool force of
    // StopVeRequest with the wrong wire type.
    const char* bytes;
    const char* text;  // after "failed to decode Protobuf message: "
};

class DecodeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, GivesExactText) {
    const auto& c = GetParam();
    auto msg = new_message(c.type);
    auto r = decode_into(unhex(c.bytes), *msg);
    // A fatal assertion, because reading the error of a successful result below would be invalid.
    ASSERT_FALSE(r) << c.type << " [" << c.bytes << "] decoded as " << msg->ShortDebugString();
    EXPECT_EQ(r.error().to_string(), std::string("failed to decode Protobuf message: ") + c.text);
}

// Which check comes first decides the text. 07 has field number 0 and wire type 7, and the wire
// type is reported; 00 has a valid wire type, so the tag is. 80 80 80 80 10 is 16 shifted by 28
// bits, 4294967296, one more than a 32-bit key can hold. In "0A 02 12 03 61 62 63" the inner
// string needs three bytes that are present but lie outside the two-byte message, hence "delimited
// length exceeded"; "0A 05 61" lacks the bytes altogether, hence "buffer underflow".
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeFailure,
    testing::Values(
        FailureCase{"StopVeRequest", "12 00",
                    "StopVeRequest.force: invalid wire type: LengthDelimited (expected Varint)"},
        FailureCase{"StartVeRequest", "0A 03 0A 01 FF",
                    "GetVe.uuid: StartVeRequest.ve: invalid string value: data is not UTF-8 "
                    "encoded"},
        FailureCase{"CreateVeRequest", "0A 02 12 03 61 62 63",
                    "CreateVeRequest.ve: delimited length exceeded"},
        FailureCase{"StartVeRequest", "00", "invalid tag value: 0"},
        FailureCase{"ListVesRequest", "07", "invalid wire type value: 7"},
        FailureCase{"ListVesRequest", "0E", "invalid wire type value: 6"},
        FailureCase{"ListVesRequest", "80 80 80 80 10", "invalid key value: 4294967296"},
        // Eleven bytes; a tenth byte of 2; the end in the middle of a varint.
        FailureCase{"ListVesRequest", "80 80 80 80 80 80 80 80 80 80 00", "invalid varint"},
        FailureCase{"MigrateVeRequest", "18 80 80 80 80 80 80 80 80 80 02",
                    "MigrateVeRequest.port: invalid varint"},
        FailureCase{"MigrateVeRequest", "18 80", "MigrateVeRequest.port: invalid varint"},
        FailureCase{"GetVeRequest", "0A 05 61", "GetVeRequest.uuid: buffer underflow"},
        FailureCase{"StartVeRequest", "0A 05 0A", "StartVeRequest.ve: buffer underflow"},
        // A key that fails inside a nested message names only the enclosing field.
        FailureCase{"StartVeRequest", "0A 01 00", "StartVeRequest.ve: invalid tag value: 0"},
        FailureCase{"StartVeRequest", "0C",
                    "StartVeRequest.ve: invalid wire type: EndGroup (expected LengthDelimited)"},
        FailureCase{"ListVesRequest", "0C", "unexpected end group tag"},
        FailureCase{"ListVesRequest", "0B 14", "unexpected end group tag"},
        FailureCase{"ListVesRequest", "0B", "invalid varint"},
        FailureCase{"ListVesRequest", "0D 01 02", "buffer underflow"},
        FailureCase{"ListVesRequest", "09 01 02 03 04 05 06 07", "buffer underflow"},
        FailureCase{"ListVesRequest", "0A 02 01", "buffer underflow"},
        // Fields of the records two and three levels down carry the whole path, innermost first.
        FailureCase{"CreateVeRequest", "0A 04 32 02 2A 00",
                    "CreateVeDisk.bus: CreateVe.disks: CreateVeRequest.ve: invalid wire type: "
                    "LengthDelimited (expected Varint)"},
        FailureCase{"CreateVeRequest", "0A 05 8A 01 02 12 00",
                    "VeMemGuarantee.value: CreateVe.mem_guarantee: CreateVeRequest.ve: invalid "
                    "wire type: LengthDelimited (expected Varint)"},
        FailureCase{"ChangeVeRequest", "12 03 B2 01 00",
                    "ChangeVe.autostop: ChangeVeRequest.changes: invalid wire type: "
                    "LengthDelimited (expected Varint)"},
        FailureCase{"CreateVeRequest", "0A 03 B0 01 01",
                    "CreateVe.template: CreateVeRequest.ve: invalid wire type: Varint (expected "
                    "LengthDelimited)"},
        FailureCase{"AddVeIfaceRequest", "12 03 2A 01 80",
                    "CreateVeIface.ips: AddVeIfaceRequest.iface: invalid string value: data is "
                    "not UTF-8 encoded"},
        // Overlong form, surrogate, above U+10FFFF, truncated sequence.
        FailureCase{"GetTaskRequest", "0A 02 C0 80",
                    "GetTaskRequest.uuid: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"GetTaskRequest", "0A 03 ED A0 80",
                    "GetTaskRequest.uuid: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"GetTaskRequest", "0A 04 F4 90 80 80",
                    "GetTaskRequest.uuid: invalid string value: data is not UTF-8 encoded"},
        FailureCase{"GetTaskRequest", "0A 02 E2 82",
                    "GetTaskRequest.uuid: invalid string value: data is not UTF-8 encoded"},
        // An unknown field that runs past the end of its nested message.
        FailureCase{"StartVeRequest", "0A 01 10 05",
                    "StartVeRequest.ve: delimited length exceeded"}));

// One input that must decode, with the result in protobuf text format. An empty expected text
// stands for a message with no field set.
struct SuccessCase {
    const char* type;
    const char* bytes;
    const char* expected;  // text format
};

class DecodeSuccess : public testing::TestWithParam<SuccessCase> {};

// Checks each input twice: against the expected text written by hand, and against libprotobuf's
// own reading when it accepts the bytes.
TEST_P(DecodeSuccess, MatchesExpectedAndLibprotobuf) {
    const auto& c = GetParam();
    const std::string bytes = unhex(c.bytes);
    auto msg = new_message(c.type);
    auto r = decode_into(bytes, *msg);
    ASSERT_TRUE(r) << r.error().to_string();
    auto expected = from_text(c.type, c.expected);
    // Equals also compares presence, so an optional field sent with its default differs from one
    // not sent: "10 00" must give "force: false", not an empty message.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*msg, *expected))
        << msg->ShortDebugString() << " != " << expected->ShortDebugString();
    // Nothing of unknown fields is kept, so nothing of them can be sent back.
    EXPECT_EQ(msg->GetReflection()->GetUnknownFields(*msg).field_count(), 0);
    EXPECT_EQ(msg->SerializeAsString(), expected->SerializeAsString());
    // Wherever libprotobuf accepts the same bytes it must read the same message.
    auto reference = new_message(c.type);
    // A refusal by libprotobuf is no failure here, since the two parsers need not accept the same
    // set of inputs.
    if (reference->ParseFromString(bytes)) {
        // libprotobuf keeps unknown fields and Equals compares them, so they have to go before the
        // two messages can match.
        reference->DiscardUnknownFields();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*msg, *reference))
            << msg->ShortDebugString() << " != " << reference->ShortDebugString();
    }
}

// Values wider than the field lose their high bits: 81 80 80 80 10 is 4294967297 and gives port 1.
// A bool looks at the whole number instead, so 80 02, which is 256, is true although its low byte
// is zero. In the merge of two cpu_limit records the first sends kind 1 and value 100 and the
// second only value 50, so the kind stays MHZ and the value becomes 50.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeSuccess,
    testing::Values(
        SuccessCase{"StartVeRequest", "", ""}, SuccessCase{"StartVeRequest", "0A 00", "ve {}"},
        SuccessCase{"StopVeRequest", "10 00", "force: false"},
        SuccessCase{"StopVeRequest", "10 80 02", "force: true"},
        SuccessCase{"StopVeRequest", "10 80 80 80 80 80 80 80 80 80 01", "force: true"},
        SuccessCase{"CreateVeRequest", "10 00", "start: false"},
        SuccessCase{"MigrateVeRequest", "18 81 80 80 80 10", "port: 1"},
        SuccessCase{"MigrateVeRequest", "22 00 2A 00", "name: '' path: ''"},
        SuccessCase{"CreateVnRequest", "0A 02 10 07", "vn { kind: 7 }"},
        SuccessCase{"CreateVnRequest", "0A 06 28 FF FF FF FF 0F", "vn { vlan_tag: 4294967295 }"},
        // Needless continuation bytes are accepted.
        SuccessCase{"MigrateVeRequest", "18 81 80 00", "port: 1"},
        // A string sent twice keeps the second; a message sent twice merges.
        SuccessCase{"GetVeRequest", "0A 01 61 0A 01 62", "uuid: 'b'"},
        SuccessCase{"StartVeRequest", "0A 03 0A 01 61 0A 00", "ve { uuid: 'a' }"},
        SuccessCase{"StartVeRequest", "0A 03 0A 01 61 0A 03 0A 01 62", "ve { uuid: 'b' }"},
        SuccessCase{"CreateVeRequest", "0A 06 4A 04 08 01 10 64 0A 04 4A 02 10 32",
                    "ve { cpu_limit { kind: MHZ value: 50 } }"},
        SuccessCase{"CreateVeRequest", "0A 08 4A 06 08 81 80 80 80 10",
                    "ve { cpu_limit { kind: MHZ } }"},
        SuccessCase{"CreateVeRequest", "0A 04 4A 02 08 07", "ve { cpu_limit { kind: 7 } }"},
        SuccessCase{"CreateVeRequest", "0A 02 4A 00", "ve { cpu_limit {} }"},
        // Enumerations keep a negative number sent in ten bytes.
        SuccessCase{"CreateVeRequest", "0A 0B 18 FF FF FF FF FF FF FF FF FF 01", "ve { kind: -1 }"},
        SuccessCase{"CreateVeRequest", "0A 06 20 82 80 80 80 10", "ve { vcpus: 2 }"},
        // Unassigned numbers of CreateVe and ChangeVe are skipped like any unknown field.
        SuccessCase{"CreateVeRequest", "0A 06 78 01 9A 01 01 41", "ve {}"},
        SuccessCase{"ChangeVeRequest", "12 03 C0 01 02", "changes {}"},
        SuccessCase{"ChangeVeRequest", "12 00", "changes {}"},
        SuccessCase{"ChangeVeRequest", "12 06 50 00 60 00 72 00",
                    "changes { cpu_hotplug: false io_limit: 0 hostname: '' }"},
        // Repeated strings keep wire order with other fields between them.
        SuccessCase{"AddVeIfaceRequest", "12 0D 2A 01 61 10 01 2A 01 62 22 00 2A 01 63",
                    "iface { index: 1 ips: 'a' ips: 'b' ips: 'c' mac: '' }"},
        SuccessCase{"AddVeIfaceRequest", "12 02 2A 00", "iface { ips: '' }"},
        SuccessCase{"CreateVeRequest", "0A 08 32 02 10 01 3A 00 32 00",
                    "ve { disks { index: 1 } disks {} cdroms {} }"},
        // A GetVe sent where GetVeRequest has a string is text, and valid UTF-8.
        SuccessCase{"GetVeRequest", "0A 03 0A 01 61", "uuid: '\\n\\001a'"},
        // Unknown fields of every wire type, groups included, leave no trace.
        SuccessCase{
            "ListVesRequest",
            "08 96 01 11 01 02 03 04 05 06 07 08 1A 03 61 62 63 23 08 01 2B 2C 24 2D 01 02 03 04",
            ""},
        SuccessCase{"StartVeRequest", "10 05 0A 05 0A 01 61 18 01 1B 1C", "ve { uuid: 'a' }"},
        SuccessCase{"GetTaskRequest", "0A 09 C3 A9 E2 82 AC F0 9F 98 80", "uuid: 'é€😀'"}));

// Budget of nesting for skipped groups: 100 at the top level, one less per nested message.
std::string groups(int depth, std::string_view innermost) {
    // Each start has its matching end, so depth alone can make the result fail. Depth 2 around 08
    // 01 gives 2B 2B 08 01 2C 2C.
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += '\x2B';  // field 5, StartGroup
    // These bytes sit inside the deepest group; the tests pass nothing or 08 01, which is field 1
    // as a varint.
    out += innermost;
    for (int i = 0; i < depth; ++i)
        out += '\x2C';  // field 5, EndGroup
    return out;
}

// The limit counts a skipped field as a level of its own. A hundredth group that is empty still
// passes, but one varint inside it is level 101 and fails, just as a group 101 does. Inside ve one
// level is already spent, so the same step comes at 99 and 100.
TEST(DecodeRecursion, HundredGroupsPassAtTopLevelAndNinetyNineOneLevelDown) {
    struct Case {
        int depth;
        std::string inner;
        bool nested;
        const char* error;  // nullptr: decodes
    } cases[] = {
        {100, "", false, nullptr},
        {100, "\x08\x01", false, "failed to decode Protobuf message: recursion limit reached"},
        {101, "", false, "failed to decode Protobuf message: recursion limit reached"},
        {99, "", true, nullptr},
        {99, "\x08\x01", true,
         "failed to decode Protobuf message: StartVeRequest.ve: recursion limit reached"},
        {100, "", true,
         "failed to decode Protobuf message: StartVeRequest.ve: recursion limit reached"},
    };
    for (const auto& c : cases) {
        std::string bytes = groups(c.depth, c.inner);
        if (c.nested) {
            // Puts the uuid "z" ahead of the groups, so a successful decode can show that known
            // fields next to deeply nested unknown ones survive. The escape \x01 ends before z
            // because z is not a hex digit.
            std::string ve = "\x0A\x01z" + bytes;
            std::string len;
            // Writes the length as a varint, seven bits at a time from the low end, with the high
            // bit set while more follow. 99 groups give 3 + 198 = 201 bytes, which becomes C9 01;
            // a single length byte would end at 127.
            for (std::size_t n = ve.size();; n >>= 7) {
                len += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
                if (n <= 0x7F)
                    break;
            }
            bytes = "\x0A" + len + ve;
        }
        auto r = decode<korb_common::proto::StartVeRequest>(bytes);
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " nested " << c.nested);
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error().to_string();
            // The top-level cases never send ve, so the accessor returns the default instance with
            // an empty uuid.
            EXPECT_EQ(r->ve().uuid(), c.nested ? "z" : "");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(DecodeTemplate, DecodesRequestsAndReportsLocations) {
    // Read from outside in: 0A 0B opens ve with 11 bytes and 32 09 opens a disk with 9. Inside it
    // 08 02 is the mode, 28 04 the bus, and 20 80 80 80 01 the size, 1 shifted by 21 bits, which
    // is 2097152. The closing 10 01 belongs to the request again and sets start.
    auto ok = decode<korb_common::proto::CreateVeRequest>(
        unhex("0A 0B 32 09 08 02 28 04 20 80 80 80 01 10 01"));
    ASSERT_TRUE(ok) << ok.error().to_string();
    // Fatal, because disks(0) below must not be read from an empty list.
    ASSERT_EQ(ok->ve().disks_size(), 1);
    EXPECT_EQ(ok->ve().disks(0).mode(), korb_common::proto::VeDisk_Mode_IMAGE);
    EXPECT_EQ(ok->ve().disks(0).size(), 2097152u);
    EXPECT_TRUE(ok->has_start());
    EXPECT_TRUE(ok->start());

    auto bad = decode<korb_common::proto::StopVeRequest>(unhex("12 00"));
    ASSERT_FALSE(bad);
    // The description holds the bare cause; the path is kept apart in locations, and to_string
    // puts the two together.
    EXPECT_EQ(bad.error().description, "invalid wire type: LengthDelimited (expected Varint)");
    ASSERT_EQ(bad.error().locations.size(), 1u);
    EXPECT_EQ(bad.error().locations[0],
              (korb_common::proto::FieldLocation{"StopVeRequest", "force"}));
}

// Decoding replaces the contents of the target instead of merging into it, and the target has to
// be one of the schema's generated classes.
TEST(DecodeInto, StartsFromTheDefaultAndRefusesForeignTypes) {
    korb_common::proto::StopVeRequest msg;
    msg.set_force(true);
    msg.mutable_ve()->set_uuid("old");
    // The input carries just an empty ve. Had it been merged, force would still be set and the
    // uuid would still be "old".
    ASSERT_TRUE(decode_into(unhex("0A 00"), msg));
    EXPECT_FALSE(msg.has_force());
    EXPECT_EQ(msg.ve().uuid(), "");

    // Types that are not the generated classes of the schema are refused, also one that merely
    // carries a schema name: its memory layout is not the one the decoder writes into.
    google::protobuf::FileDescriptorProto foreign;
    // Empty input is valid for the request messages, so this refusal can come only from the type.
    auto r = decode_into("", foreign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description,
              "no decoder for message type google.protobuf.FileDescriptorProto");
    EXPECT_FALSE(decode<google::protobuf::FileDescriptorProto>(""));

    google::protobuf::FileDescriptorProto file;
    // Rebuilds the same schema in a separate pool, which yields a message with the same full name
    // but a layout made at run time.
    korb_common::proto::StopVeRequest::descriptor()->file()->CopyTo(&file);
    google::protobuf::DescriptorPool pool;
    ASSERT_NE(pool.BuildFile(file), nullptr);
    // The order of these declarations matters: destruction runs backwards, so the message goes
    // before the factory that made it, and the factory before the pool whose descriptors it uses.
    google::protobuf::DynamicMessageFactory factory(&pool);
    std::unique_ptr<google::protobuf::Message> dynamic(
        factory.GetPrototype(pool.FindMessageTypeByName("protocol.StopVeRequest"))->New());
    // 10 01 is a valid force: true for the generated StopVeRequest, so the bytes cannot be the
    // cause of the failure. The name in the error is the same for both classes, which shows that a
    // lookup by name alone would not tell them apart.
    auto d = decode_into(unhex("10 01"), *dynamic);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().description, "no decoder for message type protocol.StopVeRequest");
}

}  // namespace
