/*
 * Receives the SDK's callbacks and reads the fields of events and their parameters. event_handler
 * takes ownership of each raw handle it is given, passes an event on to the EventProcessor behind
 * user_data, and merely logs and releases a job or a handle of another type. The getters go
 * through the shared accessors and mostly return failures as an Error; the event type and its name
 * are returned plainly, with no way to report one.
 */
#include "agent/hvx/sdk/event.hpp"

#include <cstring>

#include "agent/hvx/binding/lifetime.hpp"
#include "agent/hvx/binding/text.hpp"
#include "agent/hvx/failure.hpp"
#include "agent/hvx/job/job.hpp"
#include "agent/hvx/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::hvx::sdk {

korb::Expected<std::string, Error> EventParam::get_name() const {
    return get_string<ep::HvxEvtPrm_GetName>(handle, "get_name");
}

korb::Expected<std::uint32_t, Error> EventParam::get_value_type() const {
    return get_number<ep::HvxEvtPrm_GetType>(handle);
}

std::uint32_t Event::get_type() const {
    return must_get<ep::HvxEvent_GetType>(handle);
}

std::string_view Event::get_type_string() const {
    return event_type_to_string(get_type());
}

korb::Expected<std::string, Error> Event::get_issuer_uuid() const {
    return get_string<ep::HvxEvent_GetIssuerId>(handle, "get_issuer_uuid");
}

korb::Expected<std::uint32_t, Error> Event::get_params_count() const {
    return get_number<ep::HvxEvent_GetParamsCount>(handle);
}

korb::Expected<sdk::Server, Error> Event::get_server() const {
    return get_object<ep::HvxEvent_GetServer, sdk::Server>(handle);
}

korb::Expected<EventParam, Error> Event::get_param(std::uint32_t index) const {
    return get_object<ep::HvxEvent_GetParam, EventParam>(handle, index);
}

// The returned view is not a copy: it points at the SDK's own text, or at a literal when that text
// is missing or not UTF-8.
std::string_view event_type_to_string(std::uint32_t type) {
    const char* text = nullptr;
    if (const HvxResult rc = binding::HVX_SDK->HvxDbg_EventTypeToString(type, &text); rc != 0) {
        fatal_call_failed_debug("HvxDbg_EventTypeToString", Error::result(rc));
    }
    // Tested before the string_view is built, because building one from a null pointer is
    // undefined.
    if (text == nullptr) {
        return "Invalid UTF-8 in event type";
    }
    const std::string_view name(text);
    if (!binding::is_valid_utf8(name)) {
        return "Invalid UTF-8 in event type";
    }
    return name;
}

korb::Expected<std::int32_t, Error> GetEventParamData<std::int32_t>::get_event_param_value(
    const EventParam& param) {
    auto type = param.get_value_type();
    if (!type) {
        return korb::unexpected(type.error());
    }
    // A parameter of another type is never converted: the mismatch is logged and returned as an
    // invalid handle error.
    if (*type != kValueType) {
        KORB_ERROR(kEventLogTarget,
                   "Invalid event value is requested with incorrect param type: {} != expected {}",
                   *type, kValueType);
        return korb::unexpected(Error::invalid_handle());
    }
    return get_number<ep::HvxEvtPrm_ToInt32>(param.handle);
}

extern "C" HvxResult event_handler(HvxHandle handle, void* user_data) {
    // Once the stop de-initialises the SDK a late callback touches nothing, not even its handle.
    const binding::SdkCallbackAdmission admitted;
    // The admission stays alive until the function returns, which is how de-initialisation can
    // wait for a callback still running.
    if (!admitted)
        return 0;
    return runtime::abort_on_fatal([handle, user_data]() -> HvxResult {
        UntypedHandle owned(handle);
        KORB_DEBUG(kSdkLogTarget, "Handler got {}", owned.get_type_string());
        // Read before the branches, since they move the handle out of owned.
        const std::uint32_t type = owned.get_type();
        if (type == HVX_HANDLE_TYPE_EVENT) {
            sdk::Event ev(std::move(owned));
            KORB_DEBUG(kSdkLogTarget, "Event type {}", ev.get_type_string());
            if (user_data != nullptr) {
                KORB_DEBUG(kSdkLogTarget, "process event {:#x}", ev.handle.value());
                // The cast from void* is unchecked, so user_data must have been registered as a
                // pointer to exactly this type.
                static_cast<const sdk::EventProcessor*>(user_data)->process_event(std::move(ev));
            }
            // With no processor the event is released here.
        } else if (type == HVX_HANDLE_TYPE_JOB) {
            // An optional allows the job to be released early, before the handle count below is
            // taken.
            std::optional<job::Job> job(std::in_place, std::move(owned));
            const std::uint32_t op = job->get_operation_code();
            KORB_DEBUG(kSdkLogTarget, "Job op code {}", op);
            std::optional<job::JobResult> result;
            // A job without a readable result is no error here: result stays empty and is logged
            // as 0x0.
            if (auto r = job->get_result()) {
                result.emplace(std::move(*r));
            }
            KORB_DEBUG(kSdkLogTarget, "Job result_handle {:#x}",
                       result ? result->handle.value() : std::uintptr_t{0});
            if (user_data != nullptr) {
                KORB_DEBUG(kSdkLogTarget, "process job {:#x}", job->handle.value());
            }
            // Waking the awaiting task is the job-completion callback's work: only release.
            job.reset();
            result.reset();
        } else {
            KORB_DEBUG(kSdkLogTarget, "Unknown type! {}", type);
        }
        // Starts at zero because the call's result is ignored and the value is logged either way.
        std::uint32_t count = 0;
        (void)binding::HVX_SDK->HvxDbg_GetHandlesNum(&count, HVX_HANDLE_TYPE_ALL);
        KORB_DEBUG(kSdkLogTarget, "HvxDbg_GetHandlesNum ->  0 {}", count);
        // A handle of another type is released only now, so the count above includes it.
        return 0;
    });
}

}  // namespace korb_agent::hvx::sdk
