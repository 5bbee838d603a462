/*
 * Builds the guest OS catalogue by walking the SDK's matrix two levels deep: the list of types,
 * then the list of versions of each type. Each pair gets a name and a support code and becomes one
 * flat record. A single naming helper serves both levels, and the first error met on the way is
 * passed straight to the caller. The finished vector can then be searched by name without asking
 * the SDK again.
 */
#include "agent/hvx/sdk/oses_matrix.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "agent/hvx/binding/text.hpp"

namespace korb_agent::hvx::sdk {

korb::Expected<std::string, Error> get_os_distro_name(std::uint32_t code) {
    std::array<char, kOsNameBufferSize> buffer{};
    // Passed by address with the buffer's capacity in it. Whatever the SDK writes back is not
    // used: the length comes from the scan for the terminator.
    std::uint32_t size = kOsNameBufferSize;
    if (const HvxResult rc =
            hvx::detail::call<ep::HvxApi_GuestToString>(code, buffer.data(), &size);
        rc != 0) {
        return korb::unexpected(Error::result(rc));
    }
    // A name that fills the whole buffer without a terminator is taken as it stands.
    const std::string_view name(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
    // Checked before the copy, so a returned name is valid UTF-8.
    if (!binding::is_valid_utf8(name)) {
        return korb::unexpected(Error::invalid_string());
    }
    return std::string(name);
}

korb::Expected<std::uint32_t, Error> OsesMatrix::get_support_type(std::uint8_t os_type,
                                                                  std::uint16_t os_version) const {
    std::uint32_t support = 0;
    if (const HvxResult rc = hvx::detail::call<ep::HvxOsesMatrix_GetSupportType>(
            raw(), os_type, os_version, &support);
        rc != 0) {
        return korb::unexpected(Error::result(rc));
    }
    return support;
}

korb::Expected<std::vector<GuestOsSupportInfo>, Error> read_supported_os_list(
    const UntypedHandle& server) {
    HvxHandle raw_matrix = nullptr;
    if (const HvxResult rc =
            hvx::detail::call<ep::HvxSrv_GetSupportedOses>(server.get(), &raw_matrix);
        rc != 0) {
        return korb::unexpected(Error::result(rc));
    }
    // The wrapper takes over the raw handle here, so every return below releases it.
    const OsesMatrix matrix(raw_matrix);

    auto types = matrix.get_supported_os_types();
    if (!types) {
        return korb::unexpected(types.error());
    }
    auto type_count = types->get_count();
    if (!type_count) {
        return korb::unexpected(type_count.error());
    }

    std::vector<GuestOsSupportInfo> records;
    // Two types with 3 and 0 versions give 3 records: the second type is still named, but its
    // inner loop never runs.
    for (std::uint32_t i = 0; i < *type_count; ++i) {
        auto os_type = types->get_item<std::uint8_t>(i);
        if (!os_type) {
            return korb::unexpected(os_type.error());
        }
        // Named before its versions are asked for: a type without versions needs a name too.
        auto type_name = get_os_distro_name(*os_type);
        if (!type_name) {
            return korb::unexpected(type_name.error());
        }
        auto versions = matrix.get_supported_os_versions(*os_type);
        if (!versions) {
            return korb::unexpected(versions.error());
        }
        auto version_count = versions->get_count();
        if (!version_count) {
            return korb::unexpected(version_count.error());
        }
        for (std::uint32_t j = 0; j < *version_count; ++j) {
            auto version = versions->get_item<std::uint16_t>(j);
            if (!version) {
                return korb::unexpected(version.error());
            }
            auto distro_name = get_os_distro_name(*version);
            if (!distro_name) {
                return korb::unexpected(distro_name.error());
            }
            auto support = matrix.get_support_type(*os_type, *version);
            if (!support) {
                return korb::unexpected(support.error());
            }
            // The type name is copied because the type's next version needs it again, while the
            // distribution name belongs to this pass and can be moved. The id is the version code
            // alone, widened to 32 bits, without the type code.
            records.push_back(GuestOsSupportInfo{*type_name, std::move(*distro_name), *support,
                                                 std::uint32_t{*version}});
        }
    }
    return records;
}

korb::Expected<std::uint32_t, Error> find_os_distro_id(
    const std::vector<GuestOsSupportInfo>& catalogue, std::string_view name) {
    // With records named A (id 5), B (id 6) and B (id 7), the name B gives 6. An empty catalogue
    // goes straight to the error.
    for (const GuestOsSupportInfo& record : catalogue) {
        if (record.os_distro_name == name) {
            return record.os_distro_id;
        }
    }
    return korb::unexpected(Error::invalid_parameter());
}

}  // namespace korb_agent::hvx::sdk
