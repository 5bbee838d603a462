// What the entry-point implementations share: the implementation of every entry point, declared
// from the header's list (sim/entry_points/exports.cpp wraps each one in its exported symbol),
// and the helpers that more than one family of entry points uses. Each family's own helpers live
// in its file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/control.hpp"
#include "sim/sim.hpp"

namespace korb_sim {

// The fault injected into the job entry point now running on this thread, if any; the job
// answers with it instead of running. Taking it clears it.
std::optional<HvxResult> take_injected();

namespace impl {

#define KORB_SIM_DECLARE_IMPL(ret, name, params, args) ret name params;
HVX_SDK_ENTRY_POINTS(KORB_SIM_DECLARE_IMPL)
#undef KORB_SIM_DECLARE_IMPL

std::shared_ptr<Sim> sim_or_throw();

// Copies a text to a string getter's caller, honouring the text rules of the entry point.
HvxResult put_text(Ep ep, std::string text, char* buf, uint32_t* size);

HvxResult hand_out(const std::shared_ptr<Object>& obj, HvxHandle* out);

// A MAC address that no other device of this library instance got.
std::string new_mac();

// Why a server object cannot run a job now, or HVX_OK.
HvxResult session_state(ServerObj& srv);

int host_of(ServerObj& srv);

template <class T, class F>
HvxResult with(HvxHandle h, F&& f) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::shared_ptr<T> o;
    if (auto rc = s->registry.find_as(h, o)) {
        return rc;
    }
    return f(*o);
}

template <class T>
HvxResult put(T* out, T value) {
    if (out == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    *out = value;
    return HVX_OK;
}

// A text or value getter of an object of type T, reading EXPR from the object `o`.
#define KORB_SIM_TEXT(NAME, T, EXPR)                                     \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with<T>(h, [&](T& o) {                                 \
            text = (EXPR);                                               \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
#define KORB_SIM_VALUE(NAME, T, VT, EXPR)                              \
    HvxResult NAME(HvxHandle h, VT* out) {                             \
        return with<T>(h, [&](T& o) { return put<VT>(out, (EXPR)); }); \
    }

}  // namespace impl
}  // namespace korb_sim
