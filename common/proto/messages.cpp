#include "common/proto/messages.hpp"

#include <google/protobuf/util/message_differencer.h>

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

}  // namespace korb_common::proto
