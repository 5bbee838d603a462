# Writes the bytes of INPUT as a C++ constant into OUTPUT (cmake -P).
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE ${OUTPUT} "// Generated from protocol.desc; do not edit.
#include \"common/proto/descriptor_set.hpp\"

namespace korb_common::proto {
namespace {
constexpr char kBytes[${_size}] = {
    ${_bytes}};
}  // namespace

std::string_view protocol_descriptor_set() noexcept {
    return {kBytes, sizeof kBytes};
}

}  // namespace korb_common::proto
")
