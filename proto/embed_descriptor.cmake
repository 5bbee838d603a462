# Writes the bytes of INPUT as a C++ constant into OUTPUT (cmake -P).
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
set(_lines "")
set(_pos 0)
while(_pos LESS _len)
  string(SUBSTRING "${_hex}" ${_pos} 48 _chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _chunk "${_chunk}")
  string(APPEND _lines "    ${_chunk}\n")
  math(EXPR _pos "${_pos} + 48")
endwhile()
file(WRITE ${OUTPUT} "// Generated from protocol.desc; do not edit.
#include \"common/proto/descriptor_set.hpp\"

namespace korb_common::proto {
namespace {
constexpr unsigned char kBytes[${_size}] = {
${_lines}};
}  // namespace

std::string_view protocol_descriptor_set() noexcept {
    return {reinterpret_cast<const char*>(kBytes), sizeof kBytes};
}

}  // namespace korb_common::proto
")
