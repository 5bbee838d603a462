// The notification task: the agent's connection to the local virtualization service.
//
// It registers the event processor once for its whole life, logs in (retrying every second
// without limit), queues a snapshot of the host as StateUpdates, and then turns every SDK event
// and every NotificationCommand into StateUpdates until the token is cancelled. When the SDK
// reports the connection lost it logs off, pauses one second, discards the events queued by
// then, and logs in again with a fresh snapshot. Every SDK call is made from the task itself,
// one at a time. Its wait gives no source priority (each wait starts at a random one); a
// command is served as soon as the wait takes it, and `EventOrder` keeps an event queued before
// a refresh from overwriting what the refresh read. Log lines have the target
// "korb_agent::hvx::notifications".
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
// the wait takes it, also ahead of events that were queued before it. Every event gets its
// arrival number as it is taken from the queue, and a refresh of a VM (a read of the host, or the
// announcement that the VM is gone) marks the queue twice: when it starts reading and when it
// has read. An event about that VM queued before the start is older than what the refresh read:
// the state or removal it reports must not overwrite what the refresh sent. One queued while the
// read was under way may be older or newer than the read (the host may have been read anywhere
// within it): it is answered by a fresh read of the VM, itself a refresh (applied as it came when
// the host answers none of a few such reads). Later events are newer.
// An event whose handling reads the host itself (a configuration change, an added VM) is always
// newer than what came before it.
class EventOrder {
  public:
    // How an event about a VM stands against the last refresh of that VM.
    enum class Age {
        Newer,   // apply it
        Older,   // the refresh read the host after it was queued: pass it over
        Unsure,  // queued while the refresh read the host: read the VM again
    };

    explicit EventOrder(const runtime::Receiver<sdk::Event>& events) : events_(events) {}

    // An event has been taken from the queue: its arrival number. Forgets the refreshes that
    // no event still to come is older than.
    std::uint64_t take();
    // The queue's mark now: the arrival number of the newest event queued.
    std::uint64_t mark() const { return taken_ + events_.size(); }
    // A refresh of `vm` that started reading the host at the mark `started` has read it now
    // (an announcement has none to read: `started` is the mark of now).
    void refreshed(std::string_view vm, std::uint64_t started);
    // How the event numbered `arrival` about `vm` stands against the last refresh of `vm`.
    Age age(std::string_view vm, std::uint64_t arrival) const;

  private:
    static std::string key(std::string_view vm);

    struct Marks {
        std::uint64_t started = 0;  // the newest event queued when the refresh began reading
        std::uint64_t read = 0;     // ... and when it had read
    };

    const runtime::Receiver<sdk::Event>& events_;
    std::uint64_t taken_ = 0;
    // VM id (without braces) -> the marks of its last refresh.
    std::unordered_map<std::string, Marks> refreshed_;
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
    boost::asio::awaitable<bool> process_event(sdk::Event event, EventOrder& order,
                                               std::uint64_t arrival);
    // Whether the state or removal of `vm` that the event numbered `arrival` reports is to be
    // applied; an event that may be newer than the last refresh's read is answered here by a
    // fresh read of the VM instead, or applied after all when the host answers none of a few
    // reads. `what` names the report in the log.
    boost::asio::awaitable<bool> apply_report(const std::string& vm, std::uint64_t arrival,
                                              EventOrder& order, std::string_view what);
    // The VM's state as the host has it now, read through its configuration; the error is the
    // phrase of the failed step, with whether the host does not know the VM.
    struct ReadFailure {
        std::string phrase;
        bool not_found = false;
    };
    boost::asio::awaitable<korb::Expected<enums::_VIRTUAL_MACHINE_STATE, ReadFailure>>
    read_vm_state(const std::string& vm);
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
