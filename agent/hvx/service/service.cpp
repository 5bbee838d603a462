/*
 * Builds the SDK side as two halves joined by the command queue, then runs and stops the second
 * half as a task. create returns both halves, start moves the starter's members into the spawned
 * loop, and the stopper cancels and joins it. Commands sent before start stay in the bounded
 * queue.
 */
#include "agent/hvx/service/service.hpp"

#include <fmt/format.h>

#include "agent/hvx/notifications/notification_task.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::service {

std::pair<Service, ServiceStarter> Service::create(const sdk::Api& api,
                                                   notifications::StateUpdateSender state_tx) {
    auto [command_tx, command_rx] = notifications::command_channel();
    auto created = api.new_server();
    if (!created) {
        runtime::fatal(fmt::format("Unable to create HVX Server object: {}.", created.error()));
    }
    sdk::Server server = std::move(*created);
    // Copies server and state_tx; the next line moves the originals away, so the service must be
    // built first.
    Service service(api, server, state_tx, std::move(command_tx));
    ServiceStarter starter(std::move(server), std::move(state_tx), std::move(command_rx));
    return {std::move(service), std::move(starter)};
}

ServiceStopper ServiceStarter::start(runtime::CancellationToken token) && {
    // token is copied here because the stopper returned below needs it to cancel this same task.
    notifications::ServiceNotification notifier(std::move(server_), std::move(state_tx_), token,
                                                std::move(command_rx_));
    auto handle = runtime::spawn("notifications",
                                 notifications::ServiceNotification::run_loop(std::move(notifier)));
    return ServiceStopper(std::move(token), std::move(handle));
}

boost::asio::awaitable<void> ServiceStopper::run_terminate(ServiceStopper self) {
    // Must precede the join, which would otherwise wait for a loop nobody told to stop.
    self.cancel_token_.cancel();
    auto joined = co_await self.join_handle_.join();
    if (!joined) {
        KORB_ERROR(kLogTarget, "Failed to join service: {}", joined.error().to_string());
    }
    // The token clone goes with the stopper.
}

}  // namespace korb_agent::hvx::service
