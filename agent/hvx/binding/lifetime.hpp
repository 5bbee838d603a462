// Whether the SDK has been de-initialised. From then on no SDK function may be called: handles
// that outlive the orderly stop (tasks dropped with the runtime) release nothing.
#pragma once

namespace korb_agent::hvx::binding {

// True once `Api::deinit` has run; cheap enough for every handle release.
bool sdk_deinitialised() noexcept;

// Recorded by `Api::deinit` right after HvxApi_Deinit.
void mark_sdk_deinitialised() noexcept;

}  // namespace korb_agent::hvx::binding
