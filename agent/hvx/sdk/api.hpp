// `Api`: the process's one SDK object, and `API`, the process-wide access to it.
//
// The first use of `API` loads the SDK library (HVX_SDK), switches the SDK's own console
// logging off and initialises the SDK; when either fails the process ends with status 1. The
// orderly stop calls `deinit` once, as its last SDK step. `Api` also gives access to the
// process's job-waker registry, through which awaited SDK jobs are resumed. It does not hold
// the registry: that lives below it, beside the job waits that park in it
// (job/detail/job_waker_registry.hpp).
#pragma once

#include <atomic>
#include <memory>

#include <korb/expected.hpp>

#include "agent/hvx/binding/lifetime.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/server.hpp"

namespace korb_agent::hvx::sdk {

class Api {
  public:
    // Initialises the SDK: HvxApi_SwitchConsoleLogging(0), then HvxApi_Init with the current
    // interface version and, only when that version is refused, once more with the older one.
    // Does not return when the library cannot be loaded or the initialisation fails (ERROR
    // line, exit status 1). Run by the first use of `API`; tests may call it directly.
    static std::unique_ptr<Api> create();

    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Reports the SDK handles still open (all of them, the agent's own included), then marks
    // the SDK de-initialised and de-initialises it, and drops the tasks that still wait for a
    // job (see JobWakerRegistry::drop_all). Never fails.
    void deinit() const;

    // Whether `deinit` has started de-initialising the SDK: from then on nothing may call into
    // the SDK.
    bool is_deinitialised() const noexcept;

    // A new server object with the job-completion callback registered on it.
    korb::Expected<Server, Error> new_server() const;

    // The process's registry of parked job waits (`job::process_job_wakers()`).
    job::JobWakerRegistry& job_wakers() const noexcept { return job::process_job_wakers(); }

  private:
    Api() = default;
};

namespace detail {
const Api& process_api();
}

// `API->new_server()`: the first use creates the one `Api`; it is never destroyed.
struct ApiAccess {
    const Api* operator->() const { return &detail::process_api(); }
    const Api& operator*() const { return detail::process_api(); }
};

inline constexpr ApiAccess API{};

}  // namespace korb_agent::hvx::sdk
