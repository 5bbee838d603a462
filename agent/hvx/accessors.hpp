// The accessor families: the few patterns from which every typed wrapper's methods are built.
//
// Each family is a template over an entry-point tag (`ep::<EntryPoint>`, binding.hpp): the tag
// gives the call and the name for the failure line, and the entry point's C signature gives
// the value type, so a method reads
//
//   get_number<ep::HvxVmCfg_GetRamSize>(handle)          -> Expected<uint32_t, Error>
//   get_string<ep::HvxVmCfg_GetName>(handle, "get_name") -> Expected<std::string, Error>
//   set_string<ep::HvxVmCfg_SetName>(handle, name)        -> Expected<void, Error>
//
// The first argument is the subject: the wrapper's `UntypedHandle` (passed to the SDK first),
// or `kNoSubject` for an entry point that takes no object. Extra arguments follow in the entry
// point's order, before the out-parameter.
//
// Every failing call writes its failure line once, at WARN: "HVX_SDK: <EntryPoint>() failed: "
// and the display text of the error; the caller gets the error `Result` carrying the code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <korb/expected.hpp>

#include "agent/hvx/binding/binding.hpp"
#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/binding/text.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/failure.hpp"
#include "agent/hvx/untyped_handle.hpp"

namespace korb_agent::hvx {

namespace ep = binding::ep;

// The subject of an entry point that takes no object (HvxVirtNet_Create, ...).
struct NoSubject {};
inline constexpr NoSubject kNoSubject{};

namespace detail {

template <class Fn>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <class Ep>
using SignatureOf = Signature<typename Ep::Fn>;

template <class Ep, std::size_t I>
using ArgOf = std::tuple_element_t<I, typename SignatureOf<Ep>::Args>;

// The type that the entry point writes through its last parameter.
template <class Ep>
using OutOf = std::remove_pointer_t<ArgOf<Ep, SignatureOf<Ep>::arity - 1>>;

template <class Ep, class... A>
decltype(auto) call(A&&... args) {
    return ((*binding::HVX_SDK).*Ep::member)(std::forward<A>(args)...);
}

template <class Ep, class Subject, class... A>
decltype(auto) call_on(const Subject& subject, A&&... args) {
    if constexpr (std::is_same_v<Subject, NoSubject>) {
        return call<Ep>(std::forward<A>(args)...);
    } else {
        return call<Ep>(subject.get(), std::forward<A>(args)...);
    }
}

template <class Ep>
[[gnu::cold]] korb::Unexpected<Error> failed(HvxResult rc) {
    const Error error = Error::result(rc);
    log_call_failed(Ep::name, error);
    return korb::Unexpected<Error>(error);
}

}  // namespace detail

// Number getter: one value of the entry point's own width and signedness (or one record), 0 when
// the SDK writes nothing.
template <class Ep, class Subject, class... Extra>
korb::Expected<detail::OutOf<Ep>, Error> get_number(const Subject& subject, Extra... extra) {
    detail::OutOf<Ep> out{};
    if (const HvxResult rc = detail::call_on<Ep>(subject, extra..., &out); rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    return out;
}

// Number getter whose value the caller keeps as a typed SDK value (`_VIRTUAL_MACHINE_STATE`, ...).
template <class Ep, class T, class Subject, class... Extra>
korb::Expected<T, Error> get_number_as(const Subject& subject, Extra... extra) {
    detail::OutOf<Ep> out{};
    if (const HvxResult rc = detail::call_on<Ep>(subject, extra..., &out); rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    return T{out};
}

// Flag getter: the SDK's 32-bit truth value, unchanged (callers read any non-zero as true).
template <class Ep, class Subject, class... Extra>
korb::Expected<std::uint32_t, Error> get_flag(const Subject& subject, Extra... extra) {
    static_assert(std::is_same_v<detail::OutOf<Ep>, std::uint32_t>, "flags are 32-bit values");
    return get_number<Ep>(subject, extra...);
}

// Must-succeed getter: a refused call writes the failure line and raises a fatal error with
// the same text.
template <class Ep, class Subject, class... Extra>
detail::OutOf<Ep> must_get(const Subject& subject, Extra... extra) {
    detail::OutOf<Ep> out{};
    if (const HvxResult rc = detail::call_on<Ep>(subject, extra..., &out); rc != 0) [[unlikely]] {
        fatal_call_failed(Ep::name, Error::result(rc));
    }
    return out;
}

// String getter: the size first (terminating NUL included), then the text into a buffer of
// that size. `method` names the getter in the line of a failed second call ("HVX_SDK:
// <method>() failed."). The text ends at the first NUL and never reads past the buffer, even
// when the SDK leaves it unterminated. Text that is not UTF-8 is `InvalidString`, unlogged.
// Extra arguments (an index) go before the buffer in both calls.
template <class Ep, class Subject, class... Extra>
korb::Expected<std::string, Error> get_string(const Subject& subject, std::string_view method,
                                              Extra... extra) {
    std::uint32_t size = 0;
    if (const HvxResult rc =
            detail::call_on<Ep>(subject, extra..., static_cast<char*>(nullptr), &size);
        rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    std::string text(size, '\0');
    std::uint32_t len = size;
    if (const HvxResult rc = detail::call_on<Ep>(subject, extra..., text.data(), &len); rc != 0)
        [[unlikely]] {
        log_fetch_failed(method);
        return korb::unexpected(Error::result(rc));
    }
    text.resize(::strnlen(text.data(), size));
    if (!binding::is_valid_utf8(text)) [[unlikely]] {
        return korb::unexpected(Error::invalid_string());
    }
    return text;
}

// Sub-object getter: a handle of another SDK object, owned by the returned wrapper `W`. The
// handle's type is not tested.
template <class Ep, class W, class Subject, class... Extra>
korb::Expected<W, Error> get_object(const Subject& subject, Extra... extra) {
    static_assert(std::is_same_v<detail::OutOf<Ep>, HvxHandle>, "entry point gives no handle");
    HvxHandle out = nullptr;
    if (const HvxResult rc = detail::call_on<Ep>(subject, extra..., &out); rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    return W(UntypedHandle(out));
}

// String setter: a NUL-terminated copy for the one call. A text holding a NUL byte would reach
// the SDK cut short, so it is refused with `InvalidString` before any SDK call, unlogged.
template <class Ep, class Subject>
korb::Expected<void, Error> set_string(const Subject& subject, std::string_view text) {
    const binding::CText copy(text);
    if (!copy.ok()) [[unlikely]] {
        return korb::unexpected(Error::invalid_string());
    }
    if (const HvxResult rc = detail::call_on<Ep>(subject, copy.c_str()); rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    return {};
}

// Number setter: one value in the entry point's width (`value` converts to it as C would).
template <class Ep, class Subject>
korb::Expected<void, Error> set_number(const Subject& subject,
                                       std::type_identity_t<detail::ArgOf<Ep, 1>> value) {
    if (const HvxResult rc = detail::call_on<Ep>(subject, value); rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    return {};
}

// Record setter: one of the SDK's packed records, passed by address for the call.
template <class Ep, class Subject>
korb::Expected<void, Error> set_record(
    const Subject& subject,
    const std::remove_cv_t<std::remove_pointer_t<detail::ArgOf<Ep, 1>>>& record) {
    if (const HvxResult rc = detail::call_on<Ep>(subject, &record); rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    return {};
}

// A call that only reports success or failure (HvxVmDev_Remove, ...): the failure line and the
// error `Result`.
template <class Ep, class Subject, class... Args>
korb::Expected<void, Error> call_checked(const Subject& subject, Args... args) {
    if (const HvxResult rc = detail::call_on<Ep>(subject, args...); rc != 0) [[unlikely]] {
        return detail::failed<Ep>(rc);
    }
    return {};
}

}  // namespace korb_agent::hvx
