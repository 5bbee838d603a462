// Creating a VE from a template or from scratch (see create_vm_operation.hpp).
#include "agent/hvx/service/create_vm_operation.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "agent/hvx/service/create_vm_applier.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/log/escape.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"

namespace korb_agent::hvx::service {

namespace asio = boost::asio;

namespace {

// "{" + a new random version-4 UUID, lower-case and hyphenated + "}".
std::string new_sdk_vm_id() {
    // boost's generator must not be used from several threads at once, so each thread keeps its
    // own and no lock is needed. The braces give the SDK form of an identifier, 36 characters of
    // UUID plus 2.
    thread_local boost::uuids::random_generator generator;
    return "{" + boost::uuids::to_string(generator()) + "}";
}

// Wraps an SDK error with a single phrase. The phrase becomes the error's display text, while the
// SDK error stays at the root, where `sdk_error()` still finds it.
FlowError failed(Error error, std::string_view phrase) {
    return FlowError(error).context(std::string(phrase));
}

}  // namespace

// The match is exact and case-sensitive, so "ct" gives "VM". Both results view string literals, so
// a label stays valid whatever happens to the text it was chosen from.
std::string_view vm_kind_label(std::string_view vm_kind) noexcept {
    return vm_kind == "CT" ? "Container" : "VM";
}

// Every awaited job and message is named before its co_await: g++ 12 may destroy the
// temporaries of a co_await expression twice.
asio::awaitable<FlowResult> create_vm_flow(const TaskContext& context, std::string vm_name,
                                           std::string vm_kind, std::string vm_uuid,
                                           CreateVmRequest request, bool start_after_creation) {
    // The label is only for messages. The raw `vm_kind` goes on to `apply_vm_configuration`, which
    // makes its own choice from it.
    const std::string_view label = vm_kind_label(vm_kind);
    const sdk::Server& server = context.service().server();

    std::string starting = fmt::format("Starting {} '{}' creation", label, vm_name);
    co_await context.report_progress(std::move(starting));
    KORB_INFO(kLogTarget, "Starting {} '{}' creation with UUID {}", label, log::escaped(vm_name),
              log::escaped(vm_uuid));

    // Read before the paths part, because both hand it to `apply_vm_configuration`. A failure here
    // ends the flow before anything has been created, and it carries no phrase, so the SDK error's
    // own text is what gets displayed.
    auto server_config_job = server.get_config();
    auto server_config = co_await std::move(server_config_job).wait();
    if (!server_config) {
        co_return korb::unexpected(FlowError(server_config.error()));
    }

    // The new VE's configuration once it exists (the committed clone, or the new one).
    std::optional<sdk::VmConfig> created;
    if (request.template_) {
        {
            auto template_job = server.get_vm_config(*request.template_);
            auto template_config = co_await std::move(template_job).wait();
            if (!template_config) {
                co_return korb::unexpected(
                    failed(template_config.error(), "get VE template configuration"));
            }
            // The name is wanted for the log line alone, so a failed read keeps "unknown" and the
            // flow goes on.
            std::string template_name = "unknown";
            if (auto name = template_config->get_name()) {
                template_name = std::move(*name);
            }
            KORB_INFO(kLogTarget, "Retrieved VE template configuration: '{}'",
                      log::escaped(template_name));
            // The clone gets the new identifier as well as the new name, so it is distinct from
            // its template from the start. Every error return below this step leaves the clone in
            // place.
            auto clone_job = template_config->clone_with_uuid(vm_name, vm_uuid, kVmStorageRoot, 0);
            auto clone = co_await std::move(clone_job).wait();
            if (!clone) {
                co_return korb::unexpected(failed(clone.error(), "clone VE template"));
            }
            KORB_INFO(kLogTarget, "VE template cloned successfully to VM '{}' with UUID {}!",
                      log::escaped(vm_name), log::escaped(vm_uuid));
            // Property changes go to the edit handle that this job yields, not to `clone`, and
            // they count only once that handle is committed.
            auto edit_job = clone->begin_edit();
            auto edit = co_await std::move(edit_job).wait();
            if (!edit) {
                co_return korb::unexpected(
                    failed(edit.error(), "begin VM config edit for property update"));
            }
            std::string applying = "Applying property changes";
            co_await context.report_progress(std::move(applying));
            // Works on the open edit with the same name and identifier the clone was made with. An
            // error returns before `commit`, so none of the settings written so far are committed.
            if (auto applied = apply_vm_configuration(*edit, server, vm_name, vm_kind, vm_uuid,
                                                      request, *server_config);
                !applied) {
                co_return korb::unexpected(failed(applied.error(), "configure VM"));
            }
            KORB_INFO(kLogTarget, "Property updates applied successfully, committing changes");
            auto commit_job = edit->commit();
            auto committed = co_await std::move(commit_job).wait();
            if (!committed) {
                co_return korb::unexpected(
                    failed(committed.error(), "commit VM config after property update"));
            }
            // Keeps the configuration that the commit returned, since the handles of this block
            // end with it and the start step below still needs one.
            created.emplace(std::move(*committed));
        }  // the template, clone and edit handles are released here
    } else {
        // Unlike the other SDK steps here, this returns its result directly, with no job to await.
        auto config = server.create_vm();
        if (!config) {
            co_return korb::unexpected(failed(config.error(), "create VM config"));
        }
        // The settings must be complete before `register_vm`. When one fails, the flow ends with
        // nothing registered.
        if (auto applied = apply_vm_configuration(*config, server, vm_name, vm_kind, vm_uuid,
                                                  request, *server_config);
            !applied) {
            co_return korb::unexpected(failed(applied.error(), "configure VM"));
        }
        KORB_INFO(kLogTarget, "VM configuration completed, starting registration");
        auto register_job = config->register_vm(kVmStorageRoot, 0);
        auto registered = co_await std::move(register_job).wait();
        if (!registered) {
            co_return korb::unexpected(failed(registered.error(), "register VM"));
        }
        KORB_INFO(kLogTarget, "VM '{}' registered successfully!", log::escaped(vm_name));
        // Moved only after registration has succeeded, because the register job is started from
        // `config`.
        created.emplace(std::move(*config));
    }
    KORB_INFO(kLogTarget, "{} '{}' created successfully!", label, log::escaped(vm_name));

    // `created` is set on both paths by now, as every failure above has already returned, so it
    // can be used unchecked.
    if (start_after_creation) {
        KORB_INFO(kLogTarget, "Starting VM '{}' after creation as requested",
                  log::escaped(vm_name));
        auto start_job = created->start();
        auto started = co_await std::move(start_job).wait();
        if (!started) {
            co_return korb::unexpected(failed(started.error(), "start VM"));
        }
    }
    // The last use of `vm_uuid`, which is why it can be moved. Nothing after this point may read
    // it.
    notifications::NotificationCommandKind refresh =
        notifications::RefreshVmConfig{std::move(vm_uuid)};
    // This wait's result is the flow's result, so an error here fails the task although the VE
    // exists and may already be running.
    co_return co_await context.wait_for_notification_update(std::move(refresh));
}

asio::awaitable<void> Service::create_vm(std::string vm_name, std::string vm_kind,
                                         std::optional<std::string> vm_uuid,
                                         std::optional<std::string> task_id,
                                         CreateVmRequest request, bool start_after_creation) const {
    // The span records the identifier as given: None when it is made below.
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "create_vm",
                  (log::text("vm_name", vm_name), log::text("vm_kind", vm_kind),
                   log::debug("vm_uuid", vm_uuid), log::debug("task_id", task_id),
                   log::display("start_after_creation", start_after_creation)));
    const auto entered = span.enter();
    // Must come after the span is built, since it moves the text out of `vm_uuid`, which the span
    // records.
    std::string id = vm_uuid ? std::move(*vm_uuid) : new_sdk_vm_id();
    const TaskContext context(*this, std::move(task_id), "create VM");
    // The callable moves its captures into the flow's by-value parameters, so it can be run only
    // once. `context` is a local of this coroutine and outlives the flow, which holds it by
    // reference.
    co_await context.run_task_flow([&](const TaskContext& ctx) {
        return create_vm_flow(ctx, std::move(vm_name), std::move(vm_kind), std::move(id),
                              std::move(request), start_after_creation);
    });
}

}  // namespace korb_agent::hvx::service
