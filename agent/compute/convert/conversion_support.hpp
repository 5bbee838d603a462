// Pieces that several conversions share: SDK uuids without their braces, and SDK lists of texts
// read into protocol fields.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "agent/compute/convert/error.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/sdk/strings_list.hpp"
#include "korb/expected.hpp"

namespace korb_agent::compute {

// `text` without every leading and every trailing '{' and '}' (any number, in any mix);
// braces between other characters stay: "{{1b2c}}" and "}1b2c{" give "1b2c".
std::string strip_uuid_braces(std::string_view text);

// Reads a list of texts that a getter handed out: its count, then items 0 to count-1 in order,
// appended to `out`. The first failing getter (the list's own, its count or an item) ends the
// read with that error; the list handle is released before this returns, on every path.
// `out` may hold the items read so far after a failure: the caller drops its message then.
korb::Expected<void, Error> read_strings_list(
    korb::Expected<hvx::sdk::StringsList, hvx::Error> list,
    google::protobuf::RepeatedPtrField<std::string>& out);

}  // namespace korb_agent::compute
