// The table of SDK entry points, generated from the SDK's C header.
//
// `hvx_sdk` has one member per entry point of HVX_SDK_ENTRY_POINTS, named exactly like the
// entry point. A member holds either the entry point's address or the dynamic loader's error
// for that name: a library that lacks an entry point still loads, and the lack shows only when
// that entry point is called. Calling a member (`HVX_SDK->HvxHandle_Free(h)`) costs one load,
// one test and one indirect call.
//
// For the accessor templates, `ep::<Name>` is a tag type per entry point carrying its name and
// its member of the table, so a template can both call the entry point and name it in a log
// line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "sdk/include/hvx_sdk.h"

namespace korb_agent::hvx::binding {

// Ends the current work with "Expected function, got error." and the loader's description of
// the failed lookup. Out of line: the call path of every entry point stays small.
[[noreturn]] void missing_entry_point(const std::string& loader_error);

template <class Fn>
class Symbol;

// One member of the table: an entry point's address, or the loader's error for its name.
template <class R, class... A>
class Symbol<R (*)(A...)> {
  public:
    using Fn = R (*)(A...);
    using Result = R;

    Symbol() = default;

    R operator()(A... args) const {
        if (fn_ != nullptr) [[likely]] {
            return fn_(args...);
        }
        missing_entry_point(error_);
    }

    bool resolved() const noexcept { return fn_ != nullptr; }
    // The loader's message for a name that did not resolve; empty otherwise.
    const std::string& error() const noexcept { return error_; }

    void resolve(void* address, std::string error) noexcept {
        fn_ = reinterpret_cast<Fn>(address);
        error_ = std::move(error);
    }

  private:
    Fn fn_ = nullptr;
    std::string error_;
};

// The open library; closes nothing (the SDK may still run threads that call back into the
// agent, and the table lives until the process ends).
struct Library {
    void* handle = nullptr;
};

#define KORB_HVX_MEMBER_(ret, name, params, args) Symbol<ret(*) params> name;

// Named after the SDK; lower case like the SDK's own identifiers for it.
struct hvx_sdk {
    HVX_SDK_ENTRY_POINTS(KORB_HVX_MEMBER_)
    Library library;
};

#undef KORB_HVX_MEMBER_

// Builds the table from an opened library (a `dlopen` handle): every name is looked up once.
// Never fails: a name that does not resolve keeps the loader's message in its member.
std::unique_ptr<hvx_sdk> from_library(void* library);

// One tag type per entry point, for the accessor templates.
namespace ep {
#define KORB_HVX_TAG_(ret, entry, params, args)                                     \
    struct entry {                                                                  \
        static constexpr std::string_view name = #entry;                            \
        static constexpr auto member = &::korb_agent::hvx::binding::hvx_sdk::entry; \
        using Fn = ret(*) params;                                                   \
    };
HVX_SDK_ENTRY_POINTS(KORB_HVX_TAG_)
#undef KORB_HVX_TAG_
}  // namespace ep

}  // namespace korb_agent::hvx::binding
