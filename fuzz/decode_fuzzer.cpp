// Feeds arbitrary bytes to the request decoder. The first byte picks the request type (the input
// types of the Compute methods, in method order); the rest is the message. Checks: no crash, a
// failure text of the right form, and for accepted input: nothing unknown kept, the re-encoding
// decodes to the same message and re-encodes to the same bytes, and libprotobuf, when it also
// accepts the bytes, reads the same message.

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/proto/decoder.hpp"
#include "common/proto/messages.hpp"

namespace {

namespace gp = google::protobuf;
namespace kp = korb_common::proto;

const std::vector<const gp::Message*>& request_prototypes() {
    static const std::vector<const gp::Message*> prototypes = [] {
        std::vector<const gp::Message*> out;
        const auto* service = kp::Ve::descriptor()->file()->FindServiceByName("Compute");
        for (int i = 0; i < service->method_count(); ++i) {
            out.push_back(gp::MessageFactory::generated_factory()->GetPrototype(
                service->method(i)->input_type()));
        }
        return out;
    }();
    return prototypes;
}

[[noreturn]] void fail(const char* what, const gp::Message& m, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: %s %s | %.*s\n", what, m.GetDescriptor()->name().c_str(),
                 m.ShortDebugString().c_str(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto& prototypes = request_prototypes();
    const gp::Message* prototype = prototypes[data[0] % prototypes.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    std::unique_ptr<gp::Message> message(prototype->New());
    auto result = kp::decode_into(bytes, *message);
    if (!result) {
        const std::string text = result.error().to_string();
        if (text.rfind("failed to decode Protobuf message: ", 0) != 0 ||
            result.error().description.empty()) {
            fail("malformed failure text", *message, text);
        }
        return 0;
    }
    if (message->GetReflection()->GetUnknownFields(*message).field_count() != 0) {
        fail("unknown fields kept", *message);
    }

    const std::string encoded = kp::encode(*message);
    std::unique_ptr<gp::Message> again(prototype->New());
    auto second = kp::decode_into(encoded, *again);
    if (!second)
        fail("re-encoding does not decode", *message, second.error().to_string());
    if (!kp::equal(*message, *again))
        fail("re-encoding decodes differently", *message);
    if (kp::encode(*again) != encoded)
        fail("re-encoding is not stable", *message);

    std::unique_ptr<gp::Message> reference(prototype->New());
    if (reference->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        reference->DiscardUnknownFields();
        if (!kp::equal(*message, *reference)) {
            fail("libprotobuf reads the bytes differently", *message,
                 reference->ShortDebugString());
        }
    }
    return 0;
}
