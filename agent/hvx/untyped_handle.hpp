// Ownership of one SDK handle.
//
// An `UntypedHandle` owns exactly one SDK reference. Wrapping a raw handle takes over the
// reference the SDK handed out (no SDK call); a copy takes a further reference
// (HvxHandle_AddRef); destruction gives one back (HvxHandle_Free); a move transfers it and
// leaves the source owning nothing. So no SDK handle is ever released twice or leaked by a
// forgotten release. Every typed SDK wrapper is one of these.
//
// The value is never interpreted, only passed back to the SDK and printed; a null handle may
// be wrapped, and releasing it is an ordinary refused release (logged at ERROR).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/include/hvx_sdk.h"

namespace korb_agent::hvx::untyped_handle {

// GCC 12 cannot follow an engaged std::optional<wrapper> through the inlined destructor and
// reports `owned_` as possibly uninitialised; every constructor sets it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
class UntypedHandle {
  public:
    // Takes over the one reference that `handle` carries.
    explicit UntypedHandle(HvxHandle handle) noexcept : handle_(handle), owned_(true) {}

    // Adds an SDK reference; a refused add-reference is a fatal error.
    UntypedHandle(const UntypedHandle& other);
    UntypedHandle(UntypedHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          owned_(std::exchange(other.owned_, false)) {}
    UntypedHandle& operator=(const UntypedHandle& other);
    UntypedHandle& operator=(UntypedHandle&& other) noexcept;
    ~UntypedHandle() {
        if (owned_) {
            release();
        }
    }

    // The raw handle, for passing to the SDK. Ownership stays here.
    HvxHandle get() const noexcept { return handle_; }
    // The handle's value, as printed and as used for keys.
    std::uintptr_t value() const noexcept { return reinterpret_cast<std::uintptr_t>(handle_); }

    // The SDK's handle-type code; a refused query is a fatal error.
    std::uint32_t get_type() const;
    // The SDK's name for the handle's type; both queries must succeed.
    std::string_view get_type_string() const;

    // "UntypedHandle { handle: 0x55d0c0ffee00 }"
    std::string debug() const;

    friend void swap(UntypedHandle& a, UntypedHandle& b) noexcept {
        std::swap(a.handle_, b.handle_);
        std::swap(a.owned_, b.owned_);
    }

  private:
    // Gives the reference back; never fails for the owner (a refusal is only logged).
    void release() noexcept;

    HvxHandle handle_;
    bool owned_;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The SDK's own name for a handle-type code. The text belongs to the SDK and lives as long as
// the process; a text that is not UTF-8 gives "Invalid UTF-8 in handler type". A refused
// query is a fatal error.
std::string_view handle_type_to_string(std::uint32_t type);

}  // namespace korb_agent::hvx::untyped_handle

namespace korb_agent::hvx {
using untyped_handle::UntypedHandle;
}  // namespace korb_agent::hvx
