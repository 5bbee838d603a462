// The mutating-request pipeline's steps (pipeline.hpp). Nothing here suspends.
#include "agent/compute/pipeline.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/compute/identifiers.hpp"
#include "agent/compute/log_target.hpp"
#include "agent/grpc/status.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/spawn.hpp"

namespace korb_agent::compute {

grpc::UnaryResult<proto::TaskResponse> ComputeService::run_pipeline(
    const net::Headers& metadata, proto::Operation::Name operation,
    const std::function<RequestStepResult(std::string)>& request_step) {
    const std::string operation_name = proto::operation_name(operation);

    // 1, 2: the task id, and a task stored under it is the answer.
    std::string task_id = extract_or_generate_task_id(metadata);
    if (auto existing = check_or_insert_task(operation_name, task_id, std::nullopt)) {
        return std::move(*existing);
    }

    // 3, 4: the request id and the request's span.
    std::string request_id = extract_or_generate_request_id(metadata);
    const log::Span span =
        KORB_SPAN(log::Level::Info, kLogTarget, "grpc_request",
                  (log::text("task_name", operation_name), log::text("task_id", task_id),
                   log::text("request_id", request_id)));

    // 5: the request's own checks, inside the span.
    RequestStepResult prepared = [&] {
        const auto entered = span.enter();
        return request_step(task_id);
    }();
    if (!prepared) {
        return korb::unexpected(std::move(prepared).error());
    }

    // 6: the PENDING task.
    proto::Task task;
    task.set_uuid(task_id);
    task.set_operation(operation);
    task.set_state(proto::Task::PENDING);
    task.set_result(proto::Result::UNKNOWN);
    if (prepared->target) {
        if (prepared->target->kind == TaskTarget::Kind::Ve) {
            task.set_ve_id(std::move(prepared->target->id));
        } else {
            task.set_vn_id(std::move(prepared->target->id));
        }
    }
    task.set_request_id(std::move(request_id));

    // 7: registration. A concurrent call that registered the same id first wins: its task is
    // the answer, and this call's operation is dropped without having run.
    if (auto winner = check_or_insert_task(operation_name, task_id, task)) {
        return std::move(*winner);
    }

    // 8: the operation as a task of its own, inside the request's span; never awaited.
    {
        const auto entered = span.enter();
        (void)runtime::spawn(operation_name, std::move(prepared->operation));
    }

    // 9: the answer.
    proto::TaskResponse response;
    *response.mutable_task() = std::move(task);
    return response;
}

korb::Expected<std::string, grpc::Status> ComputeService::find_ve(proto::Operation::Name operation,
                                                                  const proto::GetVe* ve) const {
    if (ve == nullptr) {
        return korb::unexpected(grpc::invalid_argument(
            fmt::format("{} request is missing Ve", proto::operation_name(operation))));
    }
    const std::string& uuid = ve->uuid();
    KORB_INFO(kLogTarget, "ComputeService: Received {} request for: {}",
              proto::operation_name(operation), log::escaped(uuid));
    {
        auto guard = store()->read();
        const auto it = guard->ves.find(uuid);
        if (it != guard->ves.end()) {
            return it->second.ve().uuid();
        }
    }
    return korb::unexpected(
        grpc::not_found(fmt::format("VE '{}' not found", grpc::echoed_text(uuid))));
}

const hvx::service::Service& ComputeService::sdk_service() const {
    if (!app_state().service) {
        runtime::fatal("the compute service has no SDK side to start operations on");
    }
    return *app_state().service;
}

}  // namespace korb_agent::compute
