// Service::create_vn and Service::delete_vn with their flows.
#include "agent/hvx/service/vn_operations.hpp"

#include <utility>
#include <vector>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vn_config.hpp"
#include "agent/hvx/service/log_target.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/service/task_context.hpp"
#include "agent/hvx/service/vn_applier.hpp"
#include "agent/hvx/service/vn_lookup.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"

namespace korb_agent::hvx::service {

namespace asio = boost::asio;

// The request is held by value, so it lives in the coroutine frame across every suspension. The
// context is only a reference and must outlive the flow; Service::create_vn ensures this by
// awaiting the flow while its own context is in scope.
asio::awaitable<FlowResult> create_vn_flow(const TaskContext& context, CreateVnRequest request) {
    co_await context.report_progress("Starting VN creation");
    KORB_INFO(kLogTarget, "Starting VN creation");
    const sdk::Server& server = context.service().server();
    auto created = server.create_vn();
    if (!created) {
        co_return korb::unexpected(FlowError(created.error()).context("create VN config"));
    }
    sdk::VnConfig vn = std::move(*created);
    // This has to come before the registration, which takes the object away: after the move below,
    // `vn` owns no handle that could still be written to.
    if (auto applied = apply_vn_configuration(request, vn); !applied) {
        co_return korb::unexpected(FlowError(applied.error()).context("configure VN"));
    }
    KORB_INFO(kLogTarget, "VN configuration completed, starting registration");
    // The network object goes to the registration job; the SDK keeps its own reference.
    auto registration = server.register_vn(std::move(vn));
    auto registered = co_await std::move(registration).wait();
    if (!registered) {
        co_return korb::unexpected(FlowError(registered.error()).context("register VN"));
    }
    // Only the outcome of this read counts. If it fails, the flow ends in an error although the
    // network is already registered.
    auto listing = server.get_vns_list();
    auto listed = co_await std::move(listing).wait();
    if (!listed) {
        co_return korb::unexpected(FlowError(listed.error()).context("get VN list after create"));
    }
    // The list is released unread.
    co_return FlowResult{};
}

asio::awaitable<FlowResult> delete_vn_flow(const TaskContext& context, std::string vn_name) {
    const sdk::Server& server = context.service().server();
    auto listing = server.get_vns_list();
    auto listed = co_await std::move(listing).wait();
    if (!listed) {
        co_return korb::unexpected(FlowError(listed.error()).context("get VN list for delete"));
    }
    KORB_INFO(kLogTarget, "Processing VN list retrieval result");
    // Moving the vector out keeps the wrappers' SDK references without adding new ones. The index
    // found below is valid only for this list.
    const std::vector<sdk::VnConfig> list = std::move(*listed);
    const auto found = find_vn_by_name(list, vn_name);
    // Deleting is therefore repeatable: a second request for a name that is already gone ends in
    // success, and no deletion job is started.
    if (!found) {
        KORB_INFO(kLogTarget, "VN '{}' not found, treating as success", log::escaped(vn_name));
        co_return FlowResult{};
    }
    // A second reference to the match goes to the deletion job; the list keeps its own.
    sdk::VnConfig match = list[*found];
    auto deletion = server.delete_vn(std::move(match));
    auto deleted = co_await std::move(deletion).wait();
    if (!deleted) {
        co_return korb::unexpected(FlowError(deleted.error()).context("delete VN"));
    }
    KORB_INFO(kLogTarget, "Processing VN deletion result");
    co_return FlowResult{};
}

// The span and its guard are locals of the coroutine, so they last until the flow has finished.
// They are destroyed in reverse order: first the context, then the guard, then the span it refers
// to.
asio::awaitable<void> Service::create_vn(CreateVnRequest request,
                                         std::optional<std::string> task_id) const {
    // The fields read the task id and the request here, before both are moved from below.
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "create_vn",
                  (log::debug("task_id", task_id), log::text("name", request.name),
                   log::text("description", request.description)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "create VN");
    co_await context.finish_flow(create_vn_flow(context, std::move(request)));
}

// Built like create_vn: the span reads the name and the task id before they are moved, and the
// context stays alive in this frame while the flow uses it by reference.
asio::awaitable<void> Service::delete_vn(std::string vn_name,
                                         std::optional<std::string> task_id) const {
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "delete_vn",
                  (log::text("vn_name", vn_name), log::debug("task_id", task_id)));
    const auto entered = span.enter();
    const TaskContext context(*this, std::move(task_id), "delete VN");
    co_await context.finish_flow(delete_vn_flow(context, std::move(vn_name)));
}

}  // namespace korb_agent::hvx::service
