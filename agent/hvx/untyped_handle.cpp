#include "agent/hvx/untyped_handle.hpp"

#include <cstring>

#include <fmt/format.h>

#include "agent/hvx/binding/lifetime.hpp"
#include "agent/hvx/binding/loader.hpp"
#include "agent/hvx/binding/text.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/failure.hpp"
#include "agent/hvx/log_target.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::untyped_handle {

UntypedHandle::UntypedHandle(const UntypedHandle& other) : handle_(other.handle_), owned_(false) {
    KORB_TRACE(kHandleLogTarget, "new $name({:#x})", value());
    // After the SDK is de-initialised no call may reach it; the copy owns nothing to release.
    if (binding::sdk_deinitialised()) {
        owned_ = true;
        return;
    }
    if (const HvxResult rc = binding::HVX_SDK->HvxHandle_AddRef(handle_); rc != 0) [[unlikely]] {
        fatal_call_failed("HvxHandle_AddRef", Error::result(rc));
    }
    owned_ = true;
}

UntypedHandle& UntypedHandle::operator=(const UntypedHandle& other) {
    if (this != &other) {
        UntypedHandle copy(other);
        swap(*this, copy);
    }
    return *this;
}

UntypedHandle& UntypedHandle::operator=(UntypedHandle&& other) noexcept {
    if (this != &other) {
        UntypedHandle taken(std::move(other));
        swap(*this, taken);
    }
    return *this;
}

void UntypedHandle::release() noexcept {
    // Handles still held when the SDK was de-initialised (tasks dropped at the stop) release
    // nothing: the SDK is gone and must not be called again.
    if (binding::sdk_deinitialised())
        return;
    static constinit log::Callsite drop_site{log::Level::Trace, kHandleLogTarget, __FILE__,
                                             __LINE__};
    if (log::level_may_pass(log::Level::Trace) && drop_site.enabled()) {
        // The name costs two SDK queries, made only when the line is wanted. They must
        // succeed; a destructor cannot end only its task, so a failure aborts.
        runtime::abort_on_fatal([&] {
            const std::string_view name = get_type_string();
            log::emit(drop_site, {}, "drop {}({:#x})", name, value());
        });
    }
    if (const HvxResult rc = binding::HVX_SDK->HvxHandle_Free(handle_); rc != 0) [[unlikely]] {
        KORB_ERROR(kHandleLogTarget, "HANDLE FREE() failed: {}", Error::result(rc).debug());
    }
}

std::uint32_t UntypedHandle::get_type() const {
    std::uint32_t type = 0;
    if (const HvxResult rc = binding::HVX_SDK->HvxHandle_GetType(handle_, &type); rc != 0)
        [[unlikely]] {
        fatal_call_failed("HvxHandle_GetType", Error::result(rc));
    }
    return type;
}

std::string_view UntypedHandle::get_type_string() const {
    return handle_type_to_string(get_type());
}

std::string UntypedHandle::debug() const {
    return fmt::format("UntypedHandle {{ handle: {:#x} }}", value());
}

std::string_view handle_type_to_string(std::uint32_t type) {
    const char* text = nullptr;
    if (const HvxResult rc = binding::HVX_SDK->HvxDbg_HandleTypeToString(type, &text); rc != 0)
        [[unlikely]] {
        fatal_call_failed_debug("HvxDbg_HandleTypeToString", Error::result(rc));
    }
    if (text == nullptr) {
        return "Invalid UTF-8 in handler type";
    }
    const std::string_view view(text, std::strlen(text));
    if (!binding::is_valid_utf8(view)) {
        return "Invalid UTF-8 in handler type";
    }
    return view;
}

}  // namespace korb_agent::hvx::untyped_handle
