// The base of every typed SDK wrapper, and the checked conversion from an `UntypedHandle`.
//
// A typed wrapper is a structure whose one member is the `UntypedHandle` of one SDK object:
//
//   struct VmConfig : TypedWrapper<VmConfig> {
//       using TypedWrapper::TypedWrapper;
//       static constexpr std::string_view kTypeName = "VmConfig";          // has a debug form
//       static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_CONFIG;  // convertible
//       korb::Expected<std::uint32_t, Error> get_ram_size() const {
//           return get_number<ep::HvxVmCfg_GetRamSize>(handle);
//       }
//   };
//
// Copying a wrapper copies its handle (one more SDK reference), moving it moves the ownership,
// dropping it releases the reference.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/untyped_handle.hpp"

namespace korb_agent::hvx {

template <class Derived>
struct TypedWrapper {
    UntypedHandle handle;

    explicit TypedWrapper(UntypedHandle h) noexcept : handle(std::move(h)) {}
    // Takes over the one reference that `raw` carries.
    explicit TypedWrapper(HvxHandle raw) noexcept : handle(raw) {}

    HvxHandle raw() const noexcept { return handle.get(); }
};

// A wrapper whose SDK handle type is tested when it is made from an `UntypedHandle`.
template <class T>
concept TypeCheckedWrapper = std::derived_from<T, TypedWrapper<T>> && requires {
    { T::kHandleType } -> std::convertible_to<std::uint32_t>;
};

// A wrapper with a debug form.
template <class T>
concept NamedWrapper = std::derived_from<T, TypedWrapper<T>> && requires {
    { T::kTypeName } -> std::convertible_to<std::string_view>;
};

// Makes a `T` of `handle` when the SDK reports T's handle type. Otherwise the handle comes
// back untouched and still owned, as the error: nothing is released and nothing logged.
template <TypeCheckedWrapper T>
korb::Expected<T, UntypedHandle> try_from_handle(UntypedHandle handle) {
    if (handle.get_type() == T::kHandleType) {
        return T(std::move(handle));
    }
    return korb::unexpected(std::move(handle));
}

// The conversion as the job results use it: a handle of another type is released and the
// answer is `InvalidHandle`, without a log line.
template <TypeCheckedWrapper T>
korb::Expected<T, Error> from_handle_checked(UntypedHandle handle) {
    if (handle.get_type() == T::kHandleType) {
        return T(std::move(handle));
    }
    { UntypedHandle released = std::move(handle); }
    return korb::unexpected(Error::invalid_handle());
}

// The derived structure form: "VmConfig { handle: UntypedHandle { handle: 0x1234 } }".
template <NamedWrapper T>
std::string debug(const T& wrapper) {
    return fmt::format("{} {{ handle: {} }}", T::kTypeName, wrapper.handle.debug());
}

}  // namespace korb_agent::hvx
