// The value of the log-in jobs (`Server::login_local`, `Server::login_remote`).
#pragma once

#include <cstdint>

#include "agent/hvx/wrapper.hpp"
#include "sdk/include/hvx_sdk.h"

namespace korb_agent::hvx::sdk {

// It has no methods: callers wait for it and drop it.
struct LoginResponse : TypedWrapper<LoginResponse> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_LOGIN_RESPONSE;
};

}  // namespace korb_agent::hvx::sdk
