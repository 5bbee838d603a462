/*
 * Turns hex text into bytes and back, and builds protobuf messages from a type name known only at
 * run time, so that tests can be written as tables of strings. from_text gets its empty message
 * from new_message and then parses into it. An unknown name throws, whereas a parse error is
 * recorded as a test failure and the message is still returned.
 */
#include "tests/common/proto/test_util.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

#include "common/proto/messages.hpp"

namespace korb_test {

std::string unhex(std::string_view hex) {
    std::string out;
    // The first digit of an unfinished pair, or -1 between pairs. For "0A" it holds 0, then 0 * 16
    // + 10 is pushed.
    int pending = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (v < 0 || v > 15)
            throw std::invalid_argument("bad hex digit");
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<char>(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes from 80 up positive; a negative value would index outside digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::unique_ptr<google::protobuf::Message> new_message(std::string_view name) {
    // Host serves only as a way to the file descriptor, so just top-level messages of the same
    // schema file are found.
    const auto* file = ::protocol::Host::descriptor()->file();
    const auto* d = file->FindMessageTypeByName(std::string(name));
    if (d == nullptr)
        throw std::invalid_argument("no message " + std::string(name));
    // The prototype stays with the factory; New() makes a separate message that the caller owns.
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::unique_ptr<google::protobuf::Message> from_text(std::string_view name, std::string_view text) {
    auto m = new_message(name);
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), m.get()))
        << name << ": " << text;
    return m;
}

}  // namespace korb_test
