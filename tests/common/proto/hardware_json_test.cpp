// JSON of the server hardware records as the server picture writes it (compact dump).
#include "common/proto/hardware_json.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/common/proto/test_util.hpp"

namespace {

using korb_test::from_text;

// One row: type is the bare message name that from_text looks up, text fills the message, and json
// is the whole expected dump.
struct JsonCase {
    const char* type;
    const char* text;
    const char* json;
};

// from_text hands back only the base class, while to_json is chosen by static type, so
// dynamic_cast recovers the concrete record here. A message that is none of the four yields text
// that no row expects, so a row naming another type fails its comparison.
std::string dump(const google::protobuf::Message& m) {
    using namespace korb_common::proto;
    if (auto* d = dynamic_cast<const ServerDisk*>(&m))
        return to_json(*d).dump();
    if (auto* c = dynamic_cast<const ServerCdrom*>(&m))
        return to_json(*c).dump();
    if (auto* i = dynamic_cast<const ServerIface*>(&m))
        return to_json(*i).dump();
    if (auto* p = dynamic_cast<const ServerPci*>(&m))
        return to_json(*p).dump();
    return "<not a hardware record>";
}

class HardwareJson : public testing::TestWithParam<JsonCase> {};

// Compares strings rather than parsed JSON, so member order and spacing count as well as values.
TEST_P(HardwareJson, EveryMemberInNameOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(dump(*from_text(c.type, c.text)), c.json);
}

// Rows with empty text show that default values are still written, as with "ips":[] and
// "vlan_tag":0. The disk size 2^64-1 and the VLAN tag 2^32-1 are the largest unsigned 64-bit and
// 32-bit numbers and must come out digit for digit.
INSTANTIATE_TEST_SUITE_P(
    Records, HardwareJson,
    testing::Values(
        JsonCase{"ServerDisk", "", R"({"id":"","name":"","size":0})"},
        JsonCase{"ServerDisk", "id: 'sda' name: 'disk' size: 18446744073709551615",
                 R"({"id":"sda","name":"disk","size":18446744073709551615})"},
        JsonCase{"ServerCdrom", "id: 'sr0' name: 'dvd'", R"({"id":"sr0","name":"dvd"})"},
        JsonCase{"ServerIface", "", R"({"id":"","ips":[],"mac":"","name":"","vlan_tag":0})"},
        JsonCase{
            "ServerIface",
            "id: 'e' name: 'eth0' mac: 'm' ips: '10.0.0.1' ips: '' vlan_tag: 4294967295",
            R"({"id":"e","ips":["10.0.0.1",""],"mac":"m","name":"eth0","vlan_tag":4294967295})"},
        JsonCase{"ServerPci", "", R"({"connected":false,"id":"","kind":"","name":"","state":""})"},
        JsonCase{
            "ServerPci",
            "id: '0000:00:1f.2' name: 'n' state: 'CONNECTED_TO_VM' kind: 'USB_DEVICE' "
            "connected: true",
            R"({"connected":true,"id":"0000:00:1f.2","kind":"USB_DEVICE","name":"n","state":"CONNECTED_TO_VM"})"},
        // Quotation mark, reverse solidus and control characters are escaped; UTF-8 stays.
        JsonCase{"ServerCdrom", R"(id: "a\"b\\c\001\n" name: "é")",
                 "{\"id\":\"a\\\"b\\\\c\\u0001\\n\",\"name\":\"é\"}"}));

}  // namespace
