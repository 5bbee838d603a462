// Minimal type-checked wrappers for the objects that jobs yield, so the job machinery is tested
// on its own.
#pragma once

#include "agent/hvx/sdk/wrapper.hpp"

namespace hvx_api_test::test {

namespace sdk = korb_agent::hvx::sdk;

struct AnyVm : sdk::TypedWrapper<AnyVm> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_CONFIG;
};

struct AnyServerConfig : sdk::TypedWrapper<AnyServerConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_SERVER_CONFIG;
};

}  // namespace hvx_api_test::test
