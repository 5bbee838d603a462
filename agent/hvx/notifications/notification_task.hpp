// The notification task: the agent's connection to the local virtualization service.
//
// It registers the event processor once for its whole life, logs in (retrying every second
// without limit), queues a snapshot of the host as StateUpdates, and then turns every SDK event
// and every NotificationCommand into StateUpdates until the token is cancelled. When the SDK
// reports the connection lost it logs off, pauses one second, discards the events queued by
// then, and logs in again with a fresh snapshot. Every SDK call is made from the task itself,
// one at a time. Its wait gives no source priority (each wait starts at a random one); a
// command, once taken, is served right after the events that were queued at that moment, so a
// refresh is never overtaken by an older event and never starved by newer ones. Log lines have
// the target "korb_agent::hvx::notifications".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <korb/expected.hpp>

#include "agent/hvx/notifications/state_update.hpp"
#include "agent/hvx/sdk/event.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/channel.hpp"

namespace korb_agent::hvx::notifications {

using sdk::Event;

// The order of SDK events against the refreshes of task flows. A command is served as soon as
// the wait takes it, also ahead of events that were queued before it. Such an older event tells
// what the host reported before the refresh read it, so the state or the removal it reports must
// not overwrite what the refresh sent. Every event gets its arrival number as it is taken from
// the queue; a refresh records, for its VM, the arrival number of the newest event queued when
// it had read the host, and an event about that VM numbered up to it is outdated. An event whose
// handling reads the host itself (a configuration change, an added VM) is never outdated.
class EventOrder {
  public:
    explicit EventOrder(const runtime::Receiver<sdk::Event>& events) : events_(events) {}

    // An event has been taken from the queue: its arrival number. Forgets the refreshes that
    // no event still to come is older than.
    std::uint64_t take();
    // A refresh of `vm` has read the host (or announced the VM gone) now.
    void refreshed(std::string_view vm);
    // Whether the event numbered `arrival` about `vm` is older than a refresh of `vm`.
    bool outdated(std::string_view vm, std::uint64_t arrival) const;

  private:
    static std::string key(std::string_view vm);

    const runtime::Receiver<sdk::Event>& events_;
    std::uint64_t taken_ = 0;
    // VM id (without braces) -> the newest arrival number its last refresh saw.
    std::unordered_map<std::string, std::uint64_t> refreshed_;
};

class ServiceNotification {
  public:
    ServiceNotification(sdk::Server server, StateUpdateSender state_tx,
                        runtime::CancellationToken cancel_token, CommandReceiver command_rx);
    ServiceNotification(ServiceNotification&&) noexcept = default;
    ServiceNotification& operator=(ServiceNotification&&) = delete;

    // The task body; returns only after cancellation (or ends by a fatal error when the event
    // processor cannot be registered or unregistered).
    static boost::asio::awaitable<void> run_loop(ServiceNotification self);

  private:
    // What the task does after an event was served.
    enum class AfterEvent {
        Serve,    // wait for the next command or event
        Relogin,  // the connection was lost: log-off, pause and drain are done; log in again
        Leave,    // the token was cancelled
    };

    // Logs and handles one event taken from `events`; after a lost connection also logs off,
    // pauses and discards what `events` holds by then.
    boost::asio::awaitable<AfterEvent> serve_event(runtime::Receiver<sdk::Event>& events,
                                                   EventOrder& order, sdk::Event event);
    // Logs in and queues the snapshot; never gives up.
    boost::asio::awaitable<void> login();
    // The snapshot; the error is the phrase naming the failed step.
    boost::asio::awaitable<korb::Expected<void, std::string>> get_all_server_info();
    // One SDK event, numbered `arrival` by `order`; true when a new log-in is needed.
    boost::asio::awaitable<bool> process_event(sdk::Event event, const EventOrder& order,
                                               std::uint64_t arrival);
    boost::asio::awaitable<void> handle_command(NotificationCommand command, EventOrder& order);
    boost::asio::awaitable<korb::Expected<void, std::string>> execute_command_kind(
        NotificationCommandKind kind, EventOrder& order);

    boost::asio::awaitable<void> send(StateUpdate update);
    boost::asio::awaitable<void> refresh_vm_config(const std::string& issuer);
    boost::asio::awaitable<void> send_ct_templates();
    boost::asio::awaitable<void> server_config_changed(const sdk::Event& event);
    boost::asio::awaitable<void> pause();
    // The re-login's log-off and pause.
    boost::asio::awaitable<void> logoff_and_pause();

    // Released in this order when the task ends.
    sdk::Server server_;
    StateUpdateSender state_tx_;
    runtime::CancellationToken cancel_token_;
    CommandReceiver command_rx_;
};

}  // namespace korb_agent::hvx::notifications
