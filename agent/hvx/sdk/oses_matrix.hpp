// The guest OS catalogue: `OsesMatrix`, the SDK's supported-OS matrix, and the names of OS
// type and version codes.
//
// OS type codes are 8-bit and version codes 16-bit values in the matrix and its lists; the
// SDK names both kinds with one entry point, given as a 32-bit code of the same value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/os_support.hpp"
#include "agent/hvx/sdk/op_type_list.hpp"
#include "agent/hvx/untyped_handle.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

// The size of the buffer that an OS code is named into; a name that does not fit with its
// terminator is the SDK's refusal, never retried with more room.
inline constexpr std::uint32_t kOsNameBufferSize = 256;

// The SDK's name of an OS type or version code. A refusal is returned without a log line; a
// name that is not UTF-8 is `InvalidString`.
korb::Expected<std::string, Error> get_os_distro_name(std::uint32_t code);

// Lives only inside one catalogue read; never copied.
struct OsesMatrix : TypedWrapper<OsesMatrix> {
    using TypedWrapper::TypedWrapper;

    OsesMatrix(OsesMatrix&&) noexcept = default;
    OsesMatrix& operator=(OsesMatrix&&) noexcept = default;
    OsesMatrix(const OsesMatrix&) = delete;
    OsesMatrix& operator=(const OsesMatrix&) = delete;

    korb::Expected<OpTypeList, Error> get_supported_os_types() const {
        return get_object<ep::HvxOsesMatrix_GetSupportedOsesTypes, OpTypeList>(handle);
    }

    korb::Expected<OpTypeList, Error> get_supported_os_versions(std::uint8_t os_type) const {
        return get_object<ep::HvxOsesMatrix_GetSupportedOsesVersions, OpTypeList>(handle, os_type);
    }

    // The support code of one pair; a refusal is returned without a log line.
    korb::Expected<std::uint32_t, Error> get_support_type(std::uint8_t os_type,
                                                          std::uint16_t os_version) const;
};

// The catalogue of the server object `server`: one record per supported (type, version) pair,
// types in the SDK's order and each type's versions right after one another. The first
// failure ends the read: nothing is kept and every handle obtained is released.
korb::Expected<std::vector<GuestOsSupportInfo>, Error> read_supported_os_list(
    const UntypedHandle& server);

// The version code of the first record of `catalogue` whose distribution name is exactly
// `name` (bytewise, case-sensitive), else `InvalidParameter`.
korb::Expected<std::uint32_t, Error> find_os_distro_id(
    const std::vector<GuestOsSupportInfo>& catalogue, std::string_view name);

}  // namespace korb_agent::hvx::sdk
