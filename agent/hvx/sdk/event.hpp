// SDK events: what happens on the virtualization host (a VM's state or configuration changed,
// a VM was added or deleted, the server configuration changed, the connection was lost).
//
// The SDK calls `event_handler` on one of its own threads; the handler wraps the event and
// hands it to the `EventProcessor` registered as user data, which only queues it. The consumer
// then reads the event's type, issuer, parameters and server on a runtime worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::sdk {

// One parameter of an event. Holds an SDK reference of its own, independent of the event's.
struct EventParam : TypedWrapper<EventParam> {
    using TypedWrapper::TypedWrapper;

    korb::Expected<std::string, Error> get_name() const;
    // The SDK's value-type code (2: a signed 32-bit integer).
    korb::Expected<std::uint32_t, Error> get_value_type() const;
};

// One SDK event (handle type 0x10000012). Made only by the event callback; moved through the
// event queue to the notification task.
struct Event : TypedWrapper<Event> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::string_view kTypeName = "Event";

    // Must succeed: a refused read is a fatal error after its WARN line.
    std::uint32_t get_type() const;
    // The SDK's name of the event's type; both reads must succeed.
    std::string_view get_type_string() const;
    // The issuing object's identifier exactly as the SDK gives it (curly braces kept).
    korb::Expected<std::string, Error> get_issuer_uuid() const;
    korb::Expected<std::uint32_t, Error> get_params_count() const;
    // The server object the event belongs to (its handle type is not tested).
    korb::Expected<Server, Error> get_server() const;
    // The parameter at `index`, handed to the SDK unchecked.
    korb::Expected<EventParam, Error> get_param(std::uint32_t index) const;
};

// The SDK's own name of an event-type code; it belongs to the SDK and is never freed. A name
// that is not UTF-8 gives "Invalid UTF-8 in event type"; a refused query is a fatal error.
std::string_view event_type_to_string(std::uint32_t type);

// Reads a parameter's value as a `T`. Implemented for std::int32_t (value type 2) alone.
template <class T>
struct GetEventParamData;

template <>
struct GetEventParamData<std::int32_t> {
    static constexpr std::uint32_t kValueType = 2;
    // Another value type is refused with an ERROR line and `InvalidHandle`, without asking
    // the SDK for the value.
    static korb::Expected<std::int32_t, Error> get_event_param_value(const EventParam& param);
};

template <class T>
korb::Expected<T, Error> get_event_param_value(const EventParam& param) {
    return GetEventParamData<T>::get_event_param_value(param);
}

}  // namespace korb_agent::hvx::sdk
