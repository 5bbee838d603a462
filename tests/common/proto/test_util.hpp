// Small helpers shared by the protocol tests: hex byte strings and messages by name.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>

namespace korb_test {

// "0A 01 74" -> the three bytes; blanks are ignored.
std::string unhex(std::string_view hex);
// The bytes as upper-case hex pairs separated by blanks.
std::string hex(std::string_view bytes);
// A fresh message of protocol.<name>.
std::unique_ptr<google::protobuf::Message> new_message(std::string_view name);
// A message of protocol.<name> filled from text format; fails the test on a parse error.
std::unique_ptr<google::protobuf::Message> from_text(std::string_view name, std::string_view text);

}  // namespace korb_test
