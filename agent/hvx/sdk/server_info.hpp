// `ServerInfo`: the identity of the host behind a server object (its uuid and host name).
//
// Made only by `Server::get_info`, which takes the handle without a type test. Read-only; every
// getter asks the SDK again.
#pragma once

#include <string>
#include <string_view>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

struct ServerInfo : TypedWrapper<ServerInfo> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "ServerInfo";

    // The server's uuid in the SDK's form, curly braces included.
    korb::Expected<std::string, Error> get_uuid() const {
        return get_string<ep::HvxSrvInfo_GetServerUuid>(handle, "get_uuid");
    }

    korb::Expected<std::string, Error> get_hostname() const {
        return get_string<ep::HvxSrvInfo_GetHostName>(handle, "get_hostname");
    }
};

}  // namespace korb_agent::hvx::sdk
