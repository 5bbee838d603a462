// Minimal type-checked wrappers for the objects that jobs yield, so the job machinery is tested
// on its own.
#pragma once

#include "agent/hvx/wrapper.hpp"

namespace hvx_api_test::test {

namespace hvx = korb_agent::hvx;

struct AnyVm : hvx::TypedWrapper<AnyVm> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_CONFIG;
};

struct AnyServerConfig : hvx::TypedWrapper<AnyServerConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_SERVER_CONFIG;
};

}  // namespace hvx_api_test::test
