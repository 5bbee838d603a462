#include "agent/hvx/notifications/notification_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "agent/hvx/enums.hpp"
#include "agent/hvx/notifications/event_sender.hpp"
#include "agent/hvx/sdk/oses_matrix.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/select.hpp"
#include "agent/runtime/until_cancelled.hpp"

namespace korb_agent::hvx::notifications {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "korb_agent::hvx::notifications";

constexpr std::uint32_t kEventVmStateChanged = 100001;
constexpr std::uint32_t kEventVmConfigChanged = 100002;
constexpr std::uint32_t kEventVmAdded = 100005;
constexpr std::uint32_t kEventVmDeleted = 100006;
constexpr std::uint32_t kEventServerConfigChanged = 100202;
constexpr std::uint32_t kEventConnectionLost = 100403;

// This client is logged in already.
constexpr std::int32_t kAlreadyConnected = static_cast<std::int32_t>(0x80000252u);
// The host does not know the VM (any more): nothing to report.
constexpr std::int32_t kVmNotFound = static_cast<std::int32_t>(0x80000105u);
// How many times a report that may be older than a refresh's read is read again before it is
// applied as it came.
constexpr int kReportReads = 3;

std::string os_name(const korb::Expected<std::uint32_t, Error>& code) {
    if (!code) {
        return "Unknown";
    }
    auto name = sdk::get_os_distro_name(*code);
    return name ? log::escape(*name) : std::string("Unknown");
}

template <class T>
std::string shown(const korb::Expected<T, Error>& value) {
    if (!value) {
        return "<unreadable: " + value.error().display() + ">";
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return log::escape(*value);
    } else {
        return fmt::format("{}", *value);
    }
}

}  // namespace

std::uint64_t EventOrder::take() {
    const auto arrival = ++taken_;
    // A refresh whose read ended before this event was queued outdates nothing still to come.
    std::erase_if(refreshed_, [arrival](const auto& entry) { return entry.second.read < arrival; });
    return arrival;
}

void EventOrder::refreshed(std::string_view vm, std::uint64_t started) {
    const auto read = mark();
    if (read == taken_) {
        return;  // no event is queued: none can be older
    }
    // Refreshes are made one after another: a later one started after the last one had read.
    auto& marks = refreshed_[key(vm)];
    marks.started = std::max(marks.started, started);
    marks.read = std::max(marks.read, read);
}

EventOrder::Age EventOrder::age(std::string_view vm, std::uint64_t arrival) const {
    if (refreshed_.empty()) {
        return Age::Newer;
    }
    auto it = refreshed_.find(key(vm));
    if (it == refreshed_.end() || arrival > it->second.read) {
        return Age::Newer;
    }
    return arrival <= it->second.started ? Age::Older : Age::Unsure;
}

// The SDK writes VM ids in braces, flows may not.
std::string EventOrder::key(std::string_view vm) {
    if (vm.size() >= 2 && vm.front() == '{' && vm.back() == '}') {
        vm = vm.substr(1, vm.size() - 2);
    }
    return std::string(vm);
}

ServiceNotification::ServiceNotification(sdk::Server server, StateUpdateSender state_tx,
                                         runtime::CancellationToken cancel_token,
                                         CommandReceiver command_rx)
    : server_(std::move(server)),
      state_tx_(std::move(state_tx)),
      cancel_token_(std::move(cancel_token)),
      command_rx_(std::move(command_rx)) {}

asio::awaitable<void> ServiceNotification::run_loop(ServiceNotification self) {
    auto [sender, events] = EventSender::new_channel();
    auto registered = sdk::Server(self.server_).register_event_processor(std::move(sender));
    if (!registered) {
        runtime::fatal("event processor must be registered: " + registered.error().debug());
    }
    {
        // Held as a plain local: its destructor may raise the fatal error of a refused
        // unregistration. It goes before the event queue.
        sdk::ServerEventProcessorGuard<EventSender> guard = std::move(*registered);
        EventOrder order(events);
        for (bool leave = false; !leave;) {
            // Advanced first, the token looked at second; a log-in cut short is dropped.
            auto login = self.login();
            (void)co_await runtime::until_cancelled(self.cancel_token_, std::move(login));
            KORB_INFO(kTarget, "Event processing started.");
            for (;;) {
                // No source has priority: each wait starts at a random one.
                auto next = co_await runtime::select(self.cancel_token_, events, self.command_rx_);
                if (next.index() == 0) {
                    leave = true;
                    break;
                }
                if (next.index() == 2) {
                    auto& taken = std::get<2>(next);
                    if (!taken) {
                        KORB_INFO(kTarget, "Command channel closed.");
                        KORB_INFO(kTarget, "Event processing stopped.");
                        break;
                    }
                    // Handled to its end unless the stop comes first: a job that the SDK
                    // never reports must not hold the stop.
                    auto handling = self.handle_command(std::move(*taken), order);
                    if (!co_await runtime::until_cancelled(self.cancel_token_,
                                                           std::move(handling))) {
                        leave = true;
                        break;
                    }
                    continue;
                }
                auto& event = std::get<1>(next);
                if (!event) {
                    KORB_INFO(kTarget, "Event channel closed.");
                    KORB_INFO(kTarget, "Event processing stopped.");
                    break;
                }
                auto serving = self.serve_event(events, order, std::move(*event));
                const auto after = co_await std::move(serving);
                if (after == AfterEvent::Leave) {
                    leave = true;
                    break;
                }
                if (after == AfterEvent::Relogin) {
                    break;
                }
            }
        }
    }
    // Leaving on cancellation: the registration is undone above; the queued events go with
    // the queue; then the fields in order. Dropping the command receiver closes the queue and
    // drops every command still in it unanswered.
    { auto events_gone = std::move(events); }
    { auto server = std::move(self.server_); }
    { auto state_tx = std::move(self.state_tx_); }
    { auto token = std::move(self.cancel_token_); }
    { auto command_rx = std::move(self.command_rx_); }
}

asio::awaitable<ServiceNotification::AfterEvent> ServiceNotification::serve_event(
    runtime::Receiver<sdk::Event>& events, EventOrder& order, sdk::Event event) {
    const auto arrival = order.take();
    KORB_INFO(kTarget, "Process event {}", hvx::debug(event));
    auto processing = process_event(std::move(event), order, arrival);
    const auto relogin = co_await runtime::until_cancelled(cancel_token_, std::move(processing));
    if (!relogin) {
        co_return AfterEvent::Leave;
    }
    if (!*relogin) {
        co_return AfterEvent::Serve;
    }
    KORB_INFO(kTarget, "Relogin required, reconnecting...");
    auto logging_off = logoff_and_pause();
    if (!co_await runtime::until_cancelled(cancel_token_, std::move(logging_off))) {
        co_return AfterEvent::Leave;
    }
    // Everything that came in up to now belongs to the lost connection.
    for (auto drained = events.try_recv(); drained; drained = events.try_recv()) {
        (void)order.take();
        KORB_TRACE(kTarget, "drained event from channel: {}", hvx::debug(*drained));
    }
    KORB_INFO(kTarget, "Event processing stopped.");
    co_return AfterEvent::Relogin;
}

asio::awaitable<void> ServiceNotification::logoff_and_pause() {
    {
        auto job = server_.logoff();
        (void)co_await std::move(job).wait();
    }
    co_await pause();
}

asio::awaitable<void> ServiceNotification::pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Callers pass a named update: g++ 12 may destroy temporaries of a co_await expression twice.
asio::awaitable<void> ServiceNotification::send(StateUpdate update) {
    // A store task that has gone drops the update (and its SDK references) right here.
    (void)co_await state_tx_.send(std::move(update));
}

asio::awaitable<void> ServiceNotification::login() {
    for (;;) {
        auto logged_in_job = server_.login_local();
        auto logged_in = co_await std::move(logged_in_job).wait();
        if (!logged_in) {
            const auto code = logged_in.error().hvx_error();
            if (code && code->code == kAlreadyConnected) {
                KORB_WARN(kTarget, "Already connected to dispatcher!");
            } else {
                KORB_ERROR(kTarget, "Login failed with error: {}", "login local");
                // Logged off again before the next attempt, its outcome ignored: a session
                // that lost its connection may refuse every log-in until it is logged off,
                // and the log-off after the loss may itself have failed.
                co_await logoff_and_pause();
                continue;
            }
        }
        { auto response = std::move(logged_in); }
        auto snapshot = co_await get_all_server_info();
        if (snapshot) {
            KORB_INFO(kTarget, "Successfully logged in to server");
            co_return;
        }
        KORB_ERROR(kTarget, "Failed to get all server info: {}", snapshot.error());
        co_await logoff_and_pause();
    }
}

asio::awaitable<korb::Expected<void, std::string>> ServiceNotification::get_all_server_info() {
    {
        auto vms_job = server_.get_vms_list();
        auto vms = co_await std::move(vms_job).wait();
        if (!vms) {
            co_return korb::unexpected(std::string("VM list"));
        }
        {
            StateUpdate update = VmConfigListUpdate{std::move(*vms)};
            co_await send(std::move(update));
        }
    }
    {
        auto vns_job = server_.get_vns_list();
        auto vns = co_await std::move(vns_job).wait();
        if (!vns) {
            co_return korb::unexpected(std::string("VN list"));
        }
        {
            StateUpdate update = VnListUpdate{std::move(*vns)};
            co_await send(std::move(update));
        }
    }
    co_await send_ct_templates();
    {
        auto config_job = server_.get_config();
        auto config = co_await std::move(config_job).wait();
        if (!config) {
            co_return korb::unexpected(std::string("Server config"));
        }
        {
            StateUpdate update = ServerConfigUpdate{std::move(*config), server_};
            co_await send(std::move(update));
        }
    }
    {
        auto info = server_.get_info();
        if (!info) {
            co_return korb::unexpected(std::string("Server info"));
        }
        {
            StateUpdate update = ServerInfoUpdate{std::move(*info)};
            co_await send(std::move(update));
        }
    }
    co_return korb::Expected<void, std::string>{};
}

asio::awaitable<void> ServiceNotification::send_ct_templates() {
    auto listed_job = server_.get_ct_templates_list();
    auto listed = co_await std::move(listed_job).wait();
    if (!listed) {
        KORB_WARN(kTarget, "Failed to get CT template list: {}", listed.error());
        co_return;
    }
    std::vector<sdk::CtTemplate> kept;
    {
        std::vector<sdk::CtTemplate> all = std::move(*listed);
        for (auto& tmpl : all) {
            auto type = tmpl.get_type();
            if (type && *type == 0) {
                kept.push_back(std::move(tmpl));
            }
        }
        // The others are released here.
    }
    KORB_INFO(kTarget, "Got CT templates list, updating store");
    for (const auto& tmpl : kept) {
        KORB_INFO(kTarget, "CT Template details: {}, {}, {}, {}, {}, {}", shown(tmpl.get_name()),
                  os_name(tmpl.get_os_type()), os_name(tmpl.get_os_version()),
                  shown(tmpl.get_os_template()), shown(tmpl.get_cpu_mode()),
                  shown(tmpl.get_description()));
    }
    {
        StateUpdate update = CtTemplateListUpdate{std::move(kept)};
        co_await send(std::move(update));
    }
}

asio::awaitable<bool> ServiceNotification::process_event(sdk::Event event, EventOrder& order,
                                                         std::uint64_t arrival) {
    if (auto count = event.get_params_count(); count) {
        if (*count == 0) {
            KORB_DEBUG(kTarget, "Event has no params.");
        }
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto param = event.get_param(i);
            if (param) {
                KORB_DEBUG(kTarget, "Event param name: {}", shown(param->get_name()));
            }
        }
    }
    // A read that an event type relies on and that fails ends the handling of the event; the
    // SDK layer has logged the failure.
    switch (event.get_type()) {
        case kEventVmStateChanged: {
            auto issuer = event.get_issuer_uuid();
            if (!issuer) {
                break;
            }
            auto param = event.get_param(0);
            if (!param) {
                break;
            }
            auto value = sdk::get_event_param_value<std::int32_t>(*param);
            if (!value) {
                break;
            }
            const enums::_VIRTUAL_MACHINE_STATE state{static_cast<std::uint32_t>(*value)};
            KORB_INFO(kTarget, "VM state changed for {} to {}({})", log::escaped(*issuer), state,
                      *value);
            auto applying = apply_report(*issuer, arrival, order, "VM state");
            const bool apply = co_await std::move(applying);
            if (!apply) {
                break;
            }
            {
                StateUpdate update = VmStateUpdate{std::move(*issuer), state};
                co_await send(std::move(update));
            }
            break;
        }
        case kEventVmConfigChanged: {
            auto issuer = event.get_issuer_uuid();
            if (!issuer) {
                break;
            }
            KORB_DEBUG(kTarget, "VM config changed for {}", log::escaped(*issuer));
            co_await refresh_vm_config(*issuer);
            break;
        }
        case kEventVmAdded: {
            auto issuer = event.get_issuer_uuid();
            if (!issuer) {
                break;
            }
            KORB_INFO(kTarget, "VM added: {}", log::escaped(*issuer));
            co_await refresh_vm_config(*issuer);
            break;
        }
        case kEventVmDeleted: {
            auto issuer = event.get_issuer_uuid();
            if (!issuer) {
                break;
            }
            KORB_INFO(kTarget, "VM deleted: {}", log::escaped(*issuer));
            auto applying = apply_report(*issuer, arrival, order, "Removal");
            const bool apply = co_await std::move(applying);
            if (!apply) {
                break;
            }
            {
                StateUpdate update = VmDeleted{std::move(*issuer)};
                co_await send(std::move(update));
            }
            break;
        }
        case kEventServerConfigChanged:
            co_await server_config_changed(event);
            break;
        case kEventConnectionLost: {
            StateUpdate update = ServerDisconnected{};
            co_await send(std::move(update));
        }
            co_return true;
        default:
            break;
    }
    co_return false;
}

asio::awaitable<void> ServiceNotification::refresh_vm_config(const std::string& issuer) {
    auto config_job = server_.get_vm_config(issuer);
    auto config = co_await std::move(config_job).wait();
    if (!config) {
        const Error& e = config.error();
        if (auto code = e.hvx_error()) {
            if (code->code != kVmNotFound) {
                KORB_WARN(kTarget, "get_vm_config failed: {}", e);
            }
        } else {
            KORB_WARN(kTarget, "get_vm_config failed: {}", e);
        }
        co_return;
    }
    KORB_INFO(kTarget, "VM name: {}", shown(config->get_name()));
    {
        StateUpdate update = VmConfigUpdate{std::move(*config)};
        co_await send(std::move(update));
    }
}

asio::awaitable<void> ServiceNotification::server_config_changed(const sdk::Event& event) {
    auto server = event.get_server();
    if (!server) {
        co_return;
    }
    auto info = server->get_info();
    if (!info) {
        co_return;
    }
    auto id = info->get_uuid();
    if (!id) {
        co_return;
    }
    KORB_DEBUG(kTarget, "Server config changed for {}", log::escaped(*id));
    // Failures of these two reads are passed over; the other read still runs.
    auto config_job = server->get_config();
    if (auto config = co_await std::move(config_job).wait(); config) {
        {
            StateUpdate update = ServerConfigUpdate{std::move(*config), *server};
            co_await send(std::move(update));
        }
    }
    auto vns_job = server->get_vns_list();
    if (auto vns = co_await std::move(vns_job).wait(); vns) {
        {
            StateUpdate update = VnListUpdate{std::move(*vns)};
            co_await send(std::move(update));
        }
    }
}

asio::awaitable<void> ServiceNotification::handle_command(NotificationCommand command,
                                                          EventOrder& order) {
    auto done = co_await execute_command_kind(std::move(command.kind), order);
    if (!done) {
        KORB_DEBUG(kTarget, "{}", done.error());
    }
    // Also after a failed read; a flow that stopped waiting discards the answer.
    (void)std::move(command.reply).send(CommandDone{});
}

asio::awaitable<bool> ServiceNotification::apply_report(const std::string& vm,
                                                        std::uint64_t arrival, EventOrder& order,
                                                        std::string_view what) {
    switch (order.age(vm, arrival)) {
        case EventOrder::Age::Newer:
            co_return true;
        case EventOrder::Age::Older:
            KORB_DEBUG(kTarget, "{} of {} reported before its last refresh, not applied", what,
                       log::escaped(vm));
            co_return false;
        case EventOrder::Age::Unsure:
            break;
    }
    // The report may be older or newer than what the refresh read: the host tells which. The
    // read is a refresh itself, so that the reports of this VM queued before it are passed
    // over and those queued while it ran are read again.
    KORB_DEBUG(kTarget, "{} of {} reported while its last refresh read the host, read again", what,
               log::escaped(vm));
    std::string failed;
    for (int attempt = 0; attempt < kReportReads; ++attempt) {
        const auto started = order.mark();
        auto reading = read_vm_state(vm);
        auto state = co_await std::move(reading);
        if (state) {
            order.refreshed(vm, started);
            StateUpdate update = VmStateUpdate{vm, *state};
            co_await send(std::move(update));
            co_return false;
        }
        if (state.error().not_found) {
            order.refreshed(vm, started);
            StateUpdate update = VmDeleted{vm};
            co_await send(std::move(update));
            co_return false;
        }
        KORB_DEBUG(kTarget, "{}", state.error().phrase);
        failed = std::move(state.error().phrase);
    }
    // The host does not tell: the report stands as it came. Should it be older than the
    // refresh's read, the reports of this VM that follow it come later and set it right.
    KORB_WARN(kTarget,
              "{} of {}: the host did not answer {} reads ({} failed), applied as reported", what,
              log::escaped(vm), kReportReads, failed);
    co_return true;
}

asio::awaitable<korb::Expected<enums::_VIRTUAL_MACHINE_STATE, ServiceNotification::ReadFailure>>
ServiceNotification::read_vm_state(const std::string& vm) {
    auto config_job = server_.get_vm_config(vm);
    auto config = co_await std::move(config_job).wait();
    if (!config) {
        const auto code = config.error().hvx_error();
        co_return korb::unexpected(ReadFailure{"get_vm_config", code && code->code == kVmNotFound});
    }
    auto info = config->get_info();
    if (!info) {
        co_return korb::unexpected(ReadFailure{"get_vm_info"});
    }
    auto state = info->get_state();
    if (!state) {
        co_return korb::unexpected(ReadFailure{"get_state"});
    }
    co_return *state;
}

asio::awaitable<korb::Expected<void, std::string>> ServiceNotification::execute_command_kind(
    NotificationCommandKind kind, EventOrder& order) {
    // Each kind marks the event queue when its read of the host starts and records its refresh
    // once the host has answered (the state and the configuration are read from the
    // configuration the job returns), before its update goes.
    const auto started = order.mark();
    if (auto* refresh = std::get_if<RefreshVmState>(&kind)) {
        auto reading = read_vm_state(refresh->vm_uuid);
        auto state = co_await std::move(reading);
        if (!state) {
            co_return korb::unexpected(std::move(state.error().phrase));
        }
        order.refreshed(refresh->vm_uuid, started);
        {
            StateUpdate update = VmStateUpdate{std::move(refresh->vm_uuid), *state};
            co_await send(std::move(update));
        }
    } else if (auto* refresh_config = std::get_if<RefreshVmConfig>(&kind)) {
        auto config_job = server_.get_vm_config(refresh_config->vm_uuid);
        auto config = co_await std::move(config_job).wait();
        if (!config) {
            co_return korb::unexpected(std::string("get_vm_config"));
        }
        order.refreshed(refresh_config->vm_uuid, started);
        {
            StateUpdate update = VmConfigUpdate{std::move(*config)};
            co_await send(std::move(update));
        }
    } else {
        auto& gone = std::get<AnnounceVmDeleted>(kind);
        order.refreshed(gone.vm_uuid, started);
        {
            StateUpdate update = VmDeleted{std::move(gone.vm_uuid)};
            co_await send(std::move(update));
        }
    }
    co_return korb::Expected<void, std::string>{};
}

}  // namespace korb_agent::hvx::notifications
