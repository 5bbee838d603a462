// `GuestOsSupportInfo`: one guest operating system that the virtualization host supports, as
// the server's catalogue lists it (`sdk::Server::get_supported_os_list`).
#pragma once

#include <cstdint>
#include <string>

namespace korb_agent::hvx::os_support {

// One supported (OS type, OS version) pair, with the SDK's names of both codes.
struct GuestOsSupportInfo {
    // The SDK's name of the OS type code; every record of one type holds its own copy.
    std::string os_type_name;
    // The SDK's name of the version code.
    std::string os_distro_name;
    // The SDK's support code for the pair, unchanged (HVX_OS_SUPPORTED, ...).
    std::uint32_t support_type = 0;
    // The version code: the SDK's 16-bit value, widened.
    std::uint32_t os_distro_id = 0;

    friend bool operator==(const GuestOsSupportInfo&, const GuestOsSupportInfo&) = default;
};

}  // namespace korb_agent::hvx::os_support

namespace korb_agent::hvx {
using os_support::GuestOsSupportInfo;
}  // namespace korb_agent::hvx
