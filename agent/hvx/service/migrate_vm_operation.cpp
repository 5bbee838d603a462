// Service::migrate_vm with its flow.
#include "agent/hvx/service/migrate_vm_operation.hpp"

#include <utility>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/login_response.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"

namespace korb_agent::hvx::service {

namespace asio = boost::asio;

namespace {

// The user of the remote log-in, and the flags of the migration job.
constexpr std::string_view kMigrationUser = "root";
constexpr std::uint32_t kMigrationFlags = 2;

}  // namespace

// The strings are taken by value so that the coroutine owns them across its suspensions. The VM's
// configuration comes from the service's own server, and the target is a second server object that
// must be logged in before the migration job can use it.
asio::awaitable<FlowResult> migrate_vm_flow(const TaskContext& context, std::string vm_uuid,
                                            std::string host, std::uint32_t port,
                                            std::optional<std::string> name,
                                            std::optional<std::string> path) {
    KORB_INFO(kLogTarget, "Starting migration flow for VM {} to {}:{}", log::escaped(vm_uuid),
              log::escaped(host), port);
    co_await context.report_progress("Migrating VM");
    const Service& service = context.service();
    auto config_job = service.server().get_vm_config(vm_uuid);
    auto config = co_await std::move(config_job).wait();
    if (!config) {
        co_return korb::unexpected(FlowError(config.error()).context("get VM config for migrate"));
    }
    // Used in the log line below and nowhere else, so a failed read does not stop the migration.
    std::string current_name = "Unknown";
    if (auto read = config->get_name()) {
        current_name = std::move(*read);
    }
    // Shows the name the VM will have on the target: the requested one, or the current one when
    // none was asked for.
    KORB_INFO(kLogTarget, "Migrating VM: {} ({}) to {} (host: {}, port: {})",
              log::escaped(current_name), log::escaped(vm_uuid),
              log::escaped(name ? *name : current_name), log::escaped(host), port);
    auto made = service.api().new_server();
    if (!made) {
        co_return korb::unexpected(
            FlowError(made.error()).context("create target server for migration"));
    }
    // The target's server object lives for this flow only; it is released, never logged off.
    const sdk::Server target = std::move(*made);
    KORB_INFO(kLogTarget, "Logging in to target server {}:{}", log::escaped(host), port);
    {
        // The log-in acts on `target` itself, so the answer can be dropped and `target` still be
        // handed to the migration.
        auto login_job = target.login_remote(kMigrationUser, host, port);
        auto login = co_await std::move(login_job).wait();
        if (!login) {
            co_return korb::unexpected(
                FlowError(login.error()).context("login to target server for migration"));
        }
        // The log-in's answer is released here, unread.
    }
    KORB_INFO(kLogTarget, "Successfully logged in to target server for migration");
    // The views point into `name` and `path`, which live in this coroutine until the job has
    // finished. With a name "web2" and no path, the SDK gets "web2" and an empty text. The job is
    // started from the source VM's configuration, with the target as an argument.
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
    // Reached only after a successful migration, so a failed one never announces the VM as
    // deleted. An error from this wait still fails the flow, although the VM has already moved.
    co_return co_await context.wait_for_notification_update(std::move(kind));
}

asio::awaitable<void> Service::migrate_vm(std::string vm_uuid, std::string host, std::uint32_t port,
                                          std::optional<std::string> name,
                                          std::optional<std::string> path,
                                          std::optional<std::string> task_id) const {
    // Records the arguments before they are moved into the flow below.
    const log::Span span = KORB_SPAN(
        log::Level::Info, kLogTarget, "migrate_vm",
        (log::text("vm_uuid", vm_uuid), log::text("host", host), log::display("port", port),
         log::debug("name", name), log::debug("path", path), log::debug("task_id", task_id)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "migrate VM");
    // Calling the flow only creates it, as an asio awaitable does not run until it is awaited,
    // here inside `finish_flow`. `context` is passed by reference and stays alive because this
    // coroutine waits for the end.
    co_await context.finish_flow(migrate_vm_flow(context, std::move(vm_uuid), std::move(host), port,
                                                 std::move(name), std::move(path)));
}

}  // namespace korb_agent::hvx::service
