// SDK events: what happens on the virtualization host (a VM's state or configuration changed,
// a VM was added or deleted, the server configuration changed, the connection was lost).
//
// The SDK calls `event_handler` on one of its own threads; the handler wraps the event and
// hands it to the `EventProcessor` registered as user data, which only queues it. The consumer
// then reads the event's type, issuer, parameters and server on a runtime worker thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/sdk/accessors.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/wrapper.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::event {

// One parameter of an event. Holds an SDK reference of its own, independent of the event's.
struct EventParam : sdk::TypedWrapper<EventParam> {
    using TypedWrapper::TypedWrapper;

    korb::Expected<std::string, Error> get_name() const;
    // The SDK's value-type code (2: a signed 32-bit integer).
    korb::Expected<std::uint32_t, Error> get_value_type() const;
};

// One SDK event (handle type 0x10000012). Made only by the event callback; moved through the
// event queue to the notification task.
struct Event : sdk::TypedWrapper<Event> {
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
    korb::Expected<sdk::Server, Error> get_server() const;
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

// Receives the events of a server object on an SDK thread. Must not wait.
class EventProcessor {
  public:
    virtual ~EventProcessor() = default;
    virtual void process_event(Event event) const = 0;
};

// The registration of one processor on one server object, undone when the guard is dropped.
// The processor sits in an allocation of its own whose address the SDK holds as user data, so
// it never moves while registered. A refused unregistration is a fatal error raised from the
// destructor, so hold the guard as a plain local or member (move it out of the `Expected` that
// `register_event_processor` returns): inside a container it would end the process instead.
template <class P>
class ServerEventProcessorGuard {
  public:
    ServerEventProcessorGuard(sdk::Server server, std::unique_ptr<P> processor) noexcept
        : server_(std::move(server)), processor_(std::move(processor)) {}
    ServerEventProcessorGuard(ServerEventProcessorGuard&&) noexcept = default;
    ServerEventProcessorGuard& operator=(ServerEventProcessorGuard&&) = delete;
    ServerEventProcessorGuard(const ServerEventProcessorGuard&) = delete;
    ServerEventProcessorGuard& operator=(const ServerEventProcessorGuard&) = delete;

    // Unregisters and frees the processor, then releases the server reference. When the SDK
    // refuses, the processor stays allocated for good and the fatal error "REASON: <error>"
    // is raised (reported without unwinding when another exception is already in flight).
    ~ServerEventProcessorGuard() noexcept(false) {
        if (!processor_) {
            return;
        }
        auto done = server_.unregister_event_processor(
            std::unique_ptr<EventProcessor>(processor_.release()));
        if (!done) {
            std::string reason = "REASON: " + done.error().debug();
            if (std::uncaught_exceptions() == 0) {
                runtime::fatal(std::move(reason));
            }
            runtime::report_fatal(reason, std::source_location::current());
        }
    }

    const sdk::Server& server() const noexcept { return server_; }
    const P& processor() const noexcept { return *processor_; }

  private:
    sdk::Server server_;
    std::unique_ptr<P> processor_;
};

namespace detail {
// HvxSrv_RegEventHandler with `event_handler` and `user_data`, with its DEBUG and WARN lines.
korb::Expected<void, Error> register_event_handler(const sdk::Server& server, void* user_data);
}  // namespace detail

}  // namespace korb_agent::hvx::event

namespace korb_agent::hvx::sdk {

// The event callback registered by `register_event_processor`, with the processor's address
// as user data. Runs on an SDK thread, always answers 0; a fatal error aborts the process.
extern "C" HvxResult event_handler(HvxHandle handle, void* user_data);

template <class P>
korb::Expected<event::ServerEventProcessorGuard<P>, Error> Server::register_event_processor(
    P processor) && {
    static_assert(std::is_base_of_v<event::EventProcessor, P>, "P must be an EventProcessor");
    Server server = std::move(*this);
    auto owned = std::make_unique<P>(std::move(processor));
    void* const user_data = static_cast<event::EventProcessor*>(owned.get());
    if (auto registered = event::detail::register_event_handler(server, user_data); !registered) {
        return korb::unexpected(registered.error());  // the processor and `server` go here
    }
    return event::ServerEventProcessorGuard<P>(std::move(server), std::move(owned));
}

}  // namespace korb_agent::hvx::sdk

namespace korb_agent::hvx {
using event::Event;
using event::EventParam;
using event::EventProcessor;
using event::ServerEventProcessorGuard;
}  // namespace korb_agent::hvx
