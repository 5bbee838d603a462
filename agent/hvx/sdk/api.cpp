#include "agent/hvx/sdk/api.hpp"

#include <unistd.h>

#include <cstdio>

#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/failure.hpp"
#include "agent/hvx/job/job_wait.hpp"
#include "agent/hvx/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::sdk {

bool Api::is_deinitialised() const noexcept {
    return binding::sdk_deinitialised();
}

std::unique_ptr<Api> Api::create() {
    // The first use of the table loads the library, or ends the process with status 1.
    const binding::hvx_sdk& table = *binding::HVX_SDK;
    // The SDK's own console output would interleave with the agent's log; its result does not
    // matter.
    (void)table.HvxApi_SwitchConsoleLogging(0);
    HvxResult rc = table.HvxApi_Init(HVX_API_VERSION_CURRENT);
    if (rc == HVX_ERR_UNSUPPORTED_VERSION) {
        rc = table.HvxApi_Init(HVX_API_VERSION_LEGACY);
    }
    if (rc != 0) {
        KORB_ERROR(kSdkLogTarget, "HVX_SDK: HvxApi_Init() failed: {}", HvxError{rc});
        // At once: worker threads may be running, and nothing of the process is worth
        // tearing down in order.
        std::fflush(nullptr);
        ::_exit(1);
    }
    return std::unique_ptr<Api>(new Api());
}

void Api::deinit() const {
    KORB_DEBUG(kSdkLogTarget, "drop is called");
    std::uint32_t count = 0;
    if (const HvxResult rc = binding::HVX_SDK->HvxDbg_GetHandlesNum(&count, HVX_HANDLE_TYPE_ALL);
        rc != 0) {
        KORB_WARN(kSdkLogTarget, "HVX_SDK: HvxDbg_GetHandlesNum() failed: {}", rc);
    } else if (count != 0) {
        KORB_WARN(kSdkLogTarget, "HVX_SDK: not all handles were freed: {}", count);
    } else {
        KORB_TRACE(kSdkLogTarget, "HVX_SDK: HvxDbg_GetHandlesNum() -> 0");
    }
    // Raised before the call: a handle released meanwhile on another thread (a task that the
    // stop leaves behind) calls nothing into a library that is being torn down, and a callback
    // still running finishes its calls first (the mark waits for it).
    binding::mark_sdk_deinitialised();
    const HvxResult rc = binding::HVX_SDK->HvxApi_Deinit();
    KORB_DEBUG(kSdkLogTarget, "hvx_sdk.HvxSrv_Deinit ->  {}", rc);
    // No job is reported from now on: the tasks still waiting for one are dropped, as the
    // runtime drops every other task that the stop leaves behind.
    (void)job::process_job_wakers().drop_all();
}

korb::Expected<Server, Error> Api::new_server() const {
    HvxHandle raw = nullptr;
    if (const HvxResult rc = binding::HVX_SDK->HvxSrv_Create(&raw); rc != 0) {
        const Error error = Error::result(rc);
        log_call_failed("HvxSrv_Create", error);
        return korb::unexpected(error);
    }
    Server server{UntypedHandle(raw)};
    if (const HvxResult rc = binding::HVX_SDK->HvxSrv_RegEventHandler(
            server.raw(), &job::async_job_event_handler, nullptr);
        rc != 0) {
        const Error error = Error::result(rc);
        log_call_failed("HvxSrv_RegEventHandler", error);
        return korb::unexpected(error);  // `server` releases the new object
    }
    return server;
}

namespace detail {
const Api& process_api() {
    // Never destroyed: SDK threads may reach the registry until the process ends.
    static const Api* const api = Api::create().release();
    return *api;
}
}  // namespace detail

}  // namespace korb_agent::hvx::sdk
