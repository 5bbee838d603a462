// What libprotobuf's serializer writes for the agent's messages, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "common/proto/messages.hpp"
#include "tests/common/proto/test_util.hpp"

namespace {

using korb_test::from_text;
using korb_test::hex;
using korb_test::unhex;

// The last two members are std::string, not const char*, because some rows join literals with
// kEventId and the results of ascii_hex.
struct EncodeCase {
    const char* type;
    std::string text;      // the message in text format
    std::string expected;  // hex
};

// Lets a row give the payload of a string field as text: "a" becomes 61.
std::string ascii_hex(std::string_view s) {
    return hex(s);
}

// 36 characters long, which is why its row expects the length byte 24 (hex) in front of it.
const std::string kEventId = "0123456789abcdef0123456789abcdef0123";

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WritesExactBytes) {
    const auto& c = GetParam();
    auto msg = from_text(c.type, c.text);
    // Starting from a non-empty buffer shows that encode_to appends and leaves earlier content
    // alone.
    std::string out = "prefix";
    korb_common::proto::encode_to(*msg, out);
    // This has to end the test on failure, since substr(6) below throws if the buffer is shorter
    // than six bytes.
    ASSERT_EQ(out.substr(0, 6), "prefix");
    // Passing expected through unhex and hex evens out its spacing and letter case, so both sides
    // print alike on failure.
    EXPECT_EQ(hex(out.substr(6)), hex(unhex(c.expected))) << c.type << " { " << c.text << " }";
    EXPECT_EQ(msg->ByteSizeLong(), out.size() - 6);
}

// Each field is a key, number * 8 + wire type, then its value, in field-number order whatever the
// order in the text. Varints carry seven bits per byte, lowest first: 1000 is E8 07, as 104 + 7 *
// 128, and the key C2 3E is 8002, field 1000 with a length. A kind or timestamp of -1 is
// sign-extended to 64 bits and takes ten bytes. Empty submessages, empty repeated elements and an
// empty ve_id still appear, with length 00, while connected: false writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Encode,
    testing::Values(
        EncodeCase{"Ve", "cpu_limit {} mem_guarantee {}", "5A 00 9A 01 00"},
        EncodeCase{"Ve", "cpu_limit { kind: MHZ value: 1000 } mem_guarantee {}",
                   "5A 05 08 01 10 E8 07 9A 01 00"},
        EncodeCase{"Ve", "memory: 2147483648", "30 80 80 80 80 08"},
        EncodeCase{"Ve", "hostname: 'h' vnc_ws_port: 1", "82 01 01 68 B8 01 01"},
        EncodeCase{"Ve", "kind: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
        EncodeCase{"Ve", "disks {} disks { index: 1 }", "3A 00 3A 02 08 01"},
        EncodeCase{"Vn", "nat_enabled: true", "80 01 01"},
        EncodeCase{"VeIface", "ips: '' ips: 'a' enabled: true", "32 00 32 01 61 80 01 01"},
        EncodeCase{"Task", "uuid: 't' operation: START_VE state: PENDING ve_id: 'v'",
                   "0A 01 74 10 03 18 01 9A 03 01 76"},
        EncodeCase{"Task", "request_id: 'r' vn_id: 'n' node_id: 'x' message: 'm' result: SUCCESS",
                   "28 01 32 01 6D 92 03 01 78 A2 03 01 6E C2 3E 01 72"},
        EncodeCase{"Task", "ve_id: ''", "9A 03 00"}, EncodeCase{"Task", "uuid: 't'", "0A 01 74"},
        EncodeCase{"Server", "ram_mb: 16384 cpu_model: 'x'", "22 01 78 28 80 80 01"},
        EncodeCase{"StateEvent",
                   "event_id: '" + kEventId + "' event_type: 'server_disconnected' timestamp: 1",
                   "0A 24 " + ascii_hex(kEventId) + " 12 13 " + ascii_hex("server_disconnected") +
                       " 18 01"},
        EncodeCase{"StateEvent", "timestamp: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
        EncodeCase{"StateEvent", "ct_template_list {}", "82 01 00"},
        EncodeCase{"StateEvent", "ve_delete {}", "7A 00"},
        EncodeCase{"StateEvent", "vn_delete {}", "8A 01 00"},
        EncodeCase{"StateEvent", "state { host {} server {} }", "72 04 0A 00 12 00"},
        EncodeCase{"State", "host {} server {}", "0A 00 12 00"},
        EncodeCase{"TaskStateUpdate", "state: FAILED result: FAILURE", "18 04 20 02"},
        EncodeCase{"ListVesResponse", "", ""},
        EncodeCase{"ListVesResponse", "ves {} ves { vcpus: 1 }", "1A 00 1A 02 28 01"},
        EncodeCase{"ListTasksResponse", "", ""},
        EncodeCase{"ServerPci", "connected: false state: 'UNKNOWN'",
                   "1A 07 55 4E 4B 4E 4F 57 4E"}));

// hvx_uuid adds braces without looking for existing ones: an empty uuid gives {} and {A} gives
// {{A}}.
TEST(Helpers, HvxUuidBusAndOperationName) {
    korb_common::proto::Ve ve;
    EXPECT_EQ(korb_common::proto::hvx_uuid(ve), "{}");
    ve.set_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(korb_common::proto::hvx_uuid(ve), "{0f8fad5b-d9cb-469f-a165-70867728950e}");
    ve.set_uuid("{A}");
    EXPECT_EQ(korb_common::proto::hvx_uuid(ve), "{{A}}");

    using korb_common::proto::Bus_Kind;
    // An unset bus, an explicit zero and numbers outside the enum, here 7 and -1, must all come
    // back as UNKNOWN; the named values pass through unchanged.
    const struct {
        bool present;
        int value;
        Bus_Kind expected;
    } buses[] = {
        {false, 0, korb_common::proto::Bus_Kind_UNKNOWN},
        {true, 0, korb_common::proto::Bus_Kind_UNKNOWN},
        {true, 7, korb_common::proto::Bus_Kind_UNKNOWN},
        {true, -1, korb_common::proto::Bus_Kind_UNKNOWN},
        {true, 1, korb_common::proto::Bus_Kind_IDE},
        {true, 4, korb_common::proto::Bus_Kind_VIRTIO},
        {true, 6, korb_common::proto::Bus_Kind_USB},
    };
    for (const auto& b : buses) {
        korb_common::proto::CreateVeDisk disk;
        if (b.present)
            disk.set_bus(static_cast<Bus_Kind>(b.value));
        EXPECT_EQ(korb_common::proto::bus(disk), b.expected) << b.present << " " << b.value;
    }

    EXPECT_EQ(korb_common::proto::operation_name(korb_common::proto::Operation_Name_START_VE),
              "START_VE");
    EXPECT_EQ(korb_common::proto::operation_name(korb_common::proto::Operation_Name_RESTART_VE),
              "RESTART_VE");
    // 21 is a value without a name, for which the decimal number is returned.
    EXPECT_EQ(
        korb_common::proto::operation_name(static_cast<korb_common::proto::Operation_Name>(21)),
        "21");
}

TEST(Helpers, EqualityTellsPresenceApart) {
    korb_common::proto::Ve a, b;
    EXPECT_TRUE(a == b);
    // Calling mutable_cpu_limit is enough to create the submessage, so b now has an empty
    // cpu_limit where a has none.
    b.mutable_cpu_limit();
    EXPECT_FALSE(a == b);
    // Gives a the submessage too. Its value of 0 is the default, so it makes no difference from
    // the untouched one in b.
    a.mutable_cpu_limit()->set_value(0);
    EXPECT_TRUE(a == b);
    a.set_name("x");
    EXPECT_FALSE(a == b);
}

}  // namespace
