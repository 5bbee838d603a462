// Whether the SDK has been de-initialised. From then on no SDK function may be called: handles
// that outlive the orderly stop (tasks dropped with the runtime) release nothing, and callbacks
// that the SDK still delivers call nothing.
#pragma once

namespace korb_agent::hvx::binding {

// True once `Api::deinit` has begun de-initialising; cheap enough for every handle release.
bool sdk_deinitialised() noexcept;

// Recorded by `Api::deinit` before HvxApi_Deinit. Returns once no admitted SDK callback runs any
// more, so that the de-initialisation never pulls the library from under one.
void mark_sdk_deinitialised() noexcept;

// Held by an SDK callback for its whole run. It is admitted (true) unless the de-initialisation
// has begun; a callback that is not admitted must call nothing into the SDK, not even to release
// the handle it was given.
class SdkCallbackAdmission {
  public:
    SdkCallbackAdmission() noexcept;
    ~SdkCallbackAdmission();
    SdkCallbackAdmission(const SdkCallbackAdmission&) = delete;
    SdkCallbackAdmission& operator=(const SdkCallbackAdmission&) = delete;

    explicit operator bool() const noexcept { return admitted_; }

  private:
    bool admitted_;
};

}  // namespace korb_agent::hvx::binding
