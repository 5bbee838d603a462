// Service: the cloneable handle of the SDK side, and the start and stop of the notification
// task behind it.
//
// `Service::create` wires the NotificationCommand queue and creates the agent's local SDK
// server object. Every copy of the `Service` holds its own SDK reference to that object and a
// sender of each queue; the last copy to go closes the command queue. The `ServiceStarter`
// keeps the command receiver, a StateUpdate sender and the first server reference until
// `start` hands them to the notification task; the `ServiceStopper` cancels and awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "agent/hvx/notifications/state_update.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/service/device_config.hpp"
#include "agent/hvx/service/vm_requests.hpp"
#include "agent/hvx/service/vn_request.hpp"
#include "agent/hvx/task_state.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/spawn.hpp"

namespace korb_agent::hvx::service {

class ServiceStarter;

class Service {
  public:
    // Creates the command queue (bounded, 32) and the local server object (`Api::new_server`).
    // A server object that cannot be created is the fatal error "Unable to create HVX Server
    // object: <error>.".
    static std::pair<Service, ServiceStarter> create(const sdk::Api& api,
                                                     notifications::StateUpdateSender state_tx);

    const sdk::Api& api() const noexcept { return *api_; }
    const sdk::Server& server() const noexcept { return server_; }
    const notifications::StateUpdateSender& state_tx() const noexcept { return state_tx_; }
    const notifications::CommandSender& command_tx() const noexcept { return command_tx_; }

    // The VM state operations (vm_state_operations.cpp): each opens an INFO span named like the
    // method, reports to the task `task_id` (nothing when absent) and ends it exactly once.
    // `vm_uuid` is the VM's identifier in the SDK's form, in curly braces.
    boost::asio::awaitable<void> start_vm(std::string vm_uuid,
                                          std::optional<std::string> task_id) const;
    // `force`: HvxVm_StopEx with mode 0 and flags 0x800; otherwise mode 1 and flags 0x1000.
    boost::asio::awaitable<void> stop_vm(std::string vm_uuid, bool force,
                                         std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> pause_vm(std::string vm_uuid, bool acpi,
                                          std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> resume_vm(std::string vm_uuid,
                                           std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> suspend_vm(std::string vm_uuid,
                                            std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> reset_vm(std::string vm_uuid,
                                          std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> restart_vm(std::string vm_uuid,
                                            std::optional<std::string> task_id) const;
    // Deletes the VM with all its devices and announces its removal.
    boost::asio::awaitable<void> delete_vm(std::string vm_uuid,
                                           std::optional<std::string> task_id) const;

    // Creates a VE (create_vm_operation.cpp) from the template the request names, or from
    // scratch, and starts it when `start_after_creation` is set; reports to the task `task_id`
    // and ends it exactly once. `vm_uuid`: the new VE's id in the SDK's form; absent, a new one
    // is made. Opens the INFO span `create_vm`.
    boost::asio::awaitable<void> create_vm(std::string vm_name, std::string vm_kind,
                                           std::optional<std::string> vm_uuid,
                                           std::optional<std::string> task_id,
                                           CreateVmRequest request,
                                           bool start_after_creation) const;
    // The configuration-editing operations (vm_edit_operations.cpp): each reads the VM's
    // configuration, makes its change inside one SDK edit, commits it and has the store
    // refreshed; it opens an INFO span named like the method, reports to the task `task_id`
    // (nothing when absent) and ends it exactly once.
    boost::asio::awaitable<void> change_vm(std::string vm_uuid, std::optional<std::string> task_id,
                                           ChangeVmRequest request) const;
    boost::asio::awaitable<void> add_disk_to_vm(std::string vm_uuid, VeDiskConfig disk,
                                                std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> remove_disk_from_vm(std::string vm_uuid, std::uint32_t disk_index,
                                                     std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> add_iface_to_vm(std::string vm_uuid, VeIfaceConfig iface,
                                                 std::optional<std::string> task_id) const;
    boost::asio::awaitable<void> remove_iface_from_vm(std::string vm_uuid,
                                                      std::uint32_t iface_index,
                                                      std::optional<std::string> task_id) const;
    // The network operations (vn_operations.cpp) and the migration (migrate_vm_operation.cpp),
    // with the same span, task and ending rules.
    // Creates, configures and registers a virtual network (span `create_vn`).
    boost::asio::awaitable<void> create_vn(CreateVnRequest request,
                                           std::optional<std::string> task_id) const;
    // Deletes the first network named `vn_name`; none is no failure (span `delete_vn`).
    boost::asio::awaitable<void> delete_vn(std::string vn_name,
                                           std::optional<std::string> task_id) const;
    // Moves the VM to the host at `host`:`port`, logged in to as "root" with the agent's public
    // key, under `name` and `path` when given, and announces its removal (span `migrate_vm`).
    boost::asio::awaitable<void> migrate_vm(std::string vm_uuid, std::string host,
                                            std::uint32_t port, std::optional<std::string> name,
                                            std::optional<std::string> path,
                                            std::optional<std::string> task_id) const;

  private:
    Service(const sdk::Api& api, sdk::Server server, notifications::StateUpdateSender state_tx,
            notifications::CommandSender command_tx)
        : api_(&api),
          server_(std::move(server)),
          state_tx_(std::move(state_tx)),
          command_tx_(std::move(command_tx)) {}

    const sdk::Api* api_;
    sdk::Server server_;
    notifications::StateUpdateSender state_tx_;
    notifications::CommandSender command_tx_;
};

class ServiceStopper {
  public:
    ServiceStopper(ServiceStopper&&) noexcept = default;
    ServiceStopper& operator=(ServiceStopper&&) = delete;

    // Cancels the token, waits (without a time limit) for the notification task and logs
    // ERROR "Failed to join service: <why>" when it ended abnormally. Consumes the stopper.
    boost::asio::awaitable<void> terminate() && { return run_terminate(std::move(*this)); }

    // Whether the notification task has ended (it ends early only by a fatal error).
    bool task_ended() const { return join_handle_.is_finished(); }

  private:
    static boost::asio::awaitable<void> run_terminate(ServiceStopper self);

    friend class ServiceStarter;
    ServiceStopper(runtime::CancellationToken token, runtime::JoinHandle<void> join_handle)
        : cancel_token_(std::move(token)), join_handle_(std::move(join_handle)) {}

    runtime::CancellationToken cancel_token_;
    runtime::JoinHandle<void> join_handle_;
};

class ServiceStarter {
  public:
    ServiceStarter(ServiceStarter&&) noexcept = default;
    ServiceStarter& operator=(ServiceStarter&&) = delete;

    // Spawns the notification task with the starter's members and a clone of `token`.
    ServiceStopper start(runtime::CancellationToken token) &&;

    // For tests that stand in for the notification task: the command receiver; the starter's
    // server reference and StateUpdate sender are released.
    notifications::CommandReceiver take_command_receiver_for_testing() && {
        return std::move(command_rx_);
    }

  private:
    friend class Service;
    ServiceStarter(sdk::Server server, notifications::StateUpdateSender state_tx,
                   notifications::CommandReceiver command_rx)
        : server_(std::move(server)),
          state_tx_(std::move(state_tx)),
          command_rx_(std::move(command_rx)) {}

    sdk::Server server_;
    notifications::StateUpdateSender state_tx_;
    notifications::CommandReceiver command_rx_;
};

}  // namespace korb_agent::hvx::service
