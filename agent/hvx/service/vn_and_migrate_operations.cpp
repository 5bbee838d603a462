// Service::create_vn, Service::delete_vn and Service::migrate_vm with their flows.
#include "agent/hvx/service/vn_and_migrate_operations.hpp"

#include <utility>
#include <vector>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/login_response.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/hvx/service/vn_applier.hpp"
#include "agent/hvx/service/vn_lookup.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"

namespace korb_agent::hvx::service {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "korb_agent::hvx::service";

// The user of the remote log-in, and the flags of the migration job.
constexpr std::string_view kMigrationUser = "root";
constexpr std::uint32_t kMigrationFlags = 2;

}  // namespace

// ---- virtual networks ---------------------------------------------------------------------

asio::awaitable<FlowResult> create_vn_flow(const TaskContext& context, CreateVnRequest request) {
    // Awaited before the SDK is used, so the progress message precedes the work it announces.
    co_await context.emit_task_update("Starting VN creation");
    KORB_INFO(kTarget, "Starting VN creation");
    const sdk::Server& server = context.service().server();
    // Answers directly with an object or an error; unlike the registration and the listing below,
    // there is no job to await.
    auto created = server.create_vn();
    if (!created) {
        co_return korb::unexpected(FlowError(created.error()).context("create VN config"));
    }
    sdk::VnConfig vn = std::move(*created);
    // The applier writes the request into `vn` in place. On an error the flow returns before
    // `register_vn` is called, so no registration has been started.
    if (auto applied = apply_vn_configuration(request, vn); !applied) {
        co_return korb::unexpected(FlowError(applied.error()).context("configure VN"));
    }
    KORB_INFO(kTarget, "VN configuration completed, starting registration");
    // The network object goes to the registration job; the SDK keeps its own reference.
    auto registration = server.register_vn(std::move(vn));
    auto registered = co_await std::move(registration).wait();
    if (!registered) {
        co_return korb::unexpected(FlowError(registered.error()).context("register VN"));
    }
    // Runs only after a successful registration. A failure here still ends the flow with an error,
    // although the network is registered by then.
    auto listing = server.get_vns_list();
    auto listed = co_await std::move(listing).wait();
    if (!listed) {
        co_return korb::unexpected(FlowError(listed.error()).context("get VN list after create"));
    }
    // The list is released unread.
    co_return FlowResult{};
}

// Works from a name, while the deletion job takes a network object; the host's list is therefore
// fetched first and searched for the object to delete.
asio::awaitable<FlowResult> delete_vn_flow(const TaskContext& context, std::string vn_name) {
    const sdk::Server& server = context.service().server();
    auto listing = server.get_vns_list();
    auto listed = co_await std::move(listing).wait();
    if (!listed) {
        co_return korb::unexpected(FlowError(listed.error()).context("get VN list for delete"));
    }
    KORB_INFO(kTarget, "Processing VN list retrieval result");
    // The list is moved out of the result and kept const, so taking an element below copies it and
    // leaves the list intact.
    const std::vector<sdk::VnConfig> list = std::move(*listed);
    // The result is an optional index into `list`. The test below asks whether there is an index,
    // not whether it is nonzero, so a match at position 0 counts as found.
    const auto found = find_vn_by_name(list, vn_name);
    if (!found) {
        // Makes the deletion repeatable: a second request for the same name finds nothing and ends
        // well.
        KORB_INFO(kTarget, "VN '{}' not found, treating as success", log::escaped(vn_name));
        co_return FlowResult{};
    }
    // A second reference to the match goes to the deletion job; the list keeps its own.
    sdk::VnConfig match = list[*found];
    auto deletion = server.delete_vn(std::move(match));
    auto deleted = co_await std::move(deletion).wait();
    if (!deleted) {
        co_return korb::unexpected(FlowError(deleted.error()).context("delete VN"));
    }
    KORB_INFO(kTarget, "Processing VN deletion result");
    co_return FlowResult{};
}

asio::awaitable<void> Service::create_vn(CreateVnRequest request,
                                         std::optional<std::string> task_id) const {
    // The span reads `task_id` and `request` before the lines below move them away.
    const log::Span span =
        KORB_SPAN(log::Level::Info, kTarget, "create_vn",
                  (log::debug("task_id", task_id), log::text("name", request.name),
                   log::text("description", request.description)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "create VN");
    // The flow holds `context` by reference; the co_await keeps this frame, and with it the
    // context and the span, alive until the flow has ended. An asio awaitable starts suspended, so
    // the flow's body runs only once it is awaited.
    co_await context.finish_flow(create_vn_flow(context, std::move(request)));
}

asio::awaitable<void> Service::delete_vn(std::string vn_name,
                                         std::optional<std::string> task_id) const {
    const log::Span span =
        KORB_SPAN(log::Level::Info, kTarget, "delete_vn",
                  (log::text("vn_name", vn_name), log::debug("task_id", task_id)));
    // Declared after `span`, so it is destroyed first and the span is left before it ends.
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "delete VN");
    co_await context.finish_flow(delete_vn_flow(context, std::move(vn_name)));
}

// ---- migration ----------------------------------------------------------------------------

asio::awaitable<FlowResult> migrate_vm_flow(const TaskContext& context, std::string vm_uuid,
                                            std::string host, std::uint32_t port,
                                            std::optional<std::string> name,
                                            std::optional<std::string> path) {
    // Only the identifier can be logged at this point; the second log line adds the name once the
    // configuration has been read.
    KORB_INFO(kTarget, "Starting migration flow for VM {} to {}:{}", log::escaped(vm_uuid),
              log::escaped(host), port);
    co_await context.emit_task_update("Migrating VM");
    const Service& service = context.service();
    auto config_job = service.server().get_vm_config(vm_uuid);
    auto config = co_await std::move(config_job).wait();
    if (!config) {
        co_return korb::unexpected(FlowError(config.error()).context("get VM config for migrate"));
    }
    // Used for logging only: a failed read does not stop the migration, and this text is never
    // passed to the SDK as the new name.
    std::string current_name = "Unknown";
    if (auto read = config->get_name()) {
        current_name = std::move(*read);
    }
    // The name after "to" is the requested one, or the current one when none was given: a VM
    // "web1" migrated without a new name is logged as going to "web1".
    KORB_INFO(kTarget, "Migrating VM: {} ({}) to {} (host: {}, port: {})",
              log::escaped(current_name), log::escaped(vm_uuid),
              log::escaped(name ? *name : current_name), log::escaped(host), port);
    // A server object apart from `service.server()`, so the log-in to the target is made on this
    // one and not on the server the configuration was read from.
    auto made = service.api().new_server();
    if (!made) {
        co_return korb::unexpected(
            FlowError(made.error()).context("create target server for migration"));
    }
    // The target's server object lives for this flow only; it is released, never logged off.
    const sdk::Server target = std::move(*made);
    KORB_INFO(kTarget, "Logging in to target server {}:{}", log::escaped(host), port);
    {
        // The inner block ends the lifetime of the log-in job and its answer before the migration
        // starts; `target` is declared outside it because the migration still needs it.
        auto login_job = target.login_remote(kMigrationUser, host, port);
        auto login = co_await std::move(login_job).wait();
        if (!login) {
            co_return korb::unexpected(
                FlowError(login.error()).context("login to target server for migration"));
        }
        // The log-in's answer is released here, unread.
    }
    KORB_INFO(kTarget, "Successfully logged in to target server for migration");
    // Called on the source VM's configuration, with the logged-in target as an argument; both are
    // locals that stay alive across the wait. The texts are views into `name` and `path`, which
    // this frame owns. With the name "web2" and no path, the SDK call gets "web2" and an empty
    // text.
    auto migration =
        config->migrate_with_rename(target, name ? *name : std::string_view(),
                                    path ? *path : std::string_view(), kMigrationFlags);
    auto migrated = co_await std::move(migration).wait();
    if (!migrated) {
        co_return korb::unexpected(
            FlowError(migrated.error()).context("migrate VM to target server"));
    }
    // (The kind is made before the co_await: g++ 12 mishandles temporaries inside one.)
    notifications::NotificationCommandKind kind(notifications::AnnounceVmDeleted{vm_uuid});
    // Reached only after a successful migration, and with the identifier the VM had on this host.
    // An error in the reply becomes the flow's result even though the VM has already been
    // migrated.
    co_return co_await context.wait_for_notification_update(std::move(kind));
}

asio::awaitable<void> Service::migrate_vm(std::string vm_uuid, std::string host, std::uint32_t port,
                                          std::optional<std::string> name,
                                          std::optional<std::string> path,
                                          std::optional<std::string> task_id) const {
    // Records all six arguments, so it has to come before they are moved into the context and the
    // flow.
    const log::Span span = KORB_SPAN(
        log::Level::Info, kTarget, "migrate_vm",
        (log::text("vm_uuid", vm_uuid), log::text("host", host), log::display("port", port),
         log::debug("name", name), log::debug("path", path), log::debug("task_id", task_id)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "migrate VM");
    co_await context.finish_flow(migrate_vm_flow(context, std::move(vm_uuid), std::move(host), port,
                                                 std::move(name), std::move(path)));
}

}  // namespace korb_agent::hvx::service
