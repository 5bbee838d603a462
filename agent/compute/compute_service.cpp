#include "agent/compute/compute_service.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "agent/grpc/status.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::compute {

namespace {

constexpr const char* kTarget = "korb_agent::compute";

template <class T>
using Result = net::Awaitable<grpc::UnaryResult<T>>;

runtime::BroadcastSender<PublishedEvent> new_event_broadcast() {
    // The first receiver goes at once: until a subscriber exists nothing is kept.
    auto [tx, rx] = runtime::broadcast<PublishedEvent>(kEventBroadcastCapacity);
    return std::move(tx);
}

// An answer with one message field `field` holding `encoded`: as serialising the answer with
// that message would give it.
std::string encoded_field(int field, std::string_view encoded) {
    std::string bytes;
    bytes.reserve(proto::message_field_size(field, encoded.size()));
    proto::append_message_field(field, encoded, bytes);
    return bytes;
}

// An answer with the repeated message field `field` holding the stored encodings of `stored`
// in map order, in one block sized for them all.
template <class Map>
std::string encoded_fields(int field, const Map& stored) {
    std::size_t size = 0;
    for (const auto& [key, value] : stored) {
        size += proto::message_field_size(field, value.encoded().size());
    }
    std::string bytes;
    bytes.reserve(size);
    for (const auto& [key, value] : stored) {
        proto::append_message_field(field, value.encoded(), bytes);
    }
    return bytes;
}

}  // namespace

ComputeService::ComputeService(AppState app_state, runtime::CancellationToken cancel_token)
    : app_state_(std::move(app_state)),
      events_tx_(new_event_broadcast()),
      cancel_token_(std::move(cancel_token)) {}

ComputeService::~ComputeService() {
    if (!cancel_token_.is_cancelled()) {
        KORB_WARN(kTarget,
                  "ComputeService: Service dropped without explicit shutdown, cancelling "
                  "background tasks");
        cancel_token_.cancel();
    }
}

std::optional<proto::TaskResponse> ComputeService::check_or_insert_task(
    std::string_view operation, const std::string& task_id, std::optional<proto::Task> task) {
    auto store = app_state_.store->lock();
    if (auto it = store->tasks.find(task_id); it != store->tasks.end()) {
        KORB_INFO(kTarget, "{}: Task {} already exists, returning existing task", operation,
                  log::escaped(task_id));
        proto::TaskResponse response;
        *response.mutable_task() = it->second.task();
        return response;
    }
    if (task) {
        store->tasks.emplace(task_id, StoredTask(*task));
        KORB_INFO(kTarget, "{}: Added task {} to store", operation, log::escaped(task_id));
    }
    return std::nullopt;
}

// ---- read operations ------------------------------------------------------------------------

Result<proto::GetVeResponse> ComputeService::get_ve(
    grpc::GrpcRequest<proto::GetVeRequest> request) {
    const std::string& uuid = request.message.uuid();
    if (uuid.empty()) {
        co_return korb::unexpected(grpc::invalid_argument("VE UUID is required"));
    }
    KORB_INFO(kTarget, "ComputeService: Received GetVe request for: {}", log::escaped(uuid));
    // The answer is built from the stored encoding, as serialising a copy of the VE would give it.
    constexpr int kVe = proto::GetVeResponse::kVeFieldNumber;
    grpc::Encoded<proto::GetVeResponse> response;
    {
        auto store = app_state_.store->lock();
        const auto it = store->ves.find(uuid);
        if (it == store->ves.end()) {
            co_return korb::unexpected(
                grpc::not_found(fmt::format("VE '{}' not found", grpc::echoed_text(uuid))));
        }
        response.bytes = encoded_field(kVe, it->second.encoded());
    }
    co_return response;
}

Result<proto::ListVesResponse> ComputeService::list_ves(grpc::GrpcRequest<proto::ListVesRequest>) {
    KORB_INFO(kTarget, "ComputeService: Received ListVes request");
    // The stored encodings in map order, as serialising copies of the VEs would give them.
    constexpr int kVes = proto::ListVesResponse::kVesFieldNumber;
    grpc::Encoded<proto::ListVesResponse> response;
    {
        auto store = app_state_.store->lock();
        response.bytes = encoded_fields(kVes, store->ves);
    }
    co_return response;
}

Result<proto::GetVnResponse> ComputeService::get_vn(
    grpc::GrpcRequest<proto::GetVnRequest> request) {
    if (!request.message.has_vn()) {
        co_return korb::unexpected(grpc::invalid_argument("GetVn request is missing Vn"));
    }
    const std::string& name = request.message.vn().name();
    if (name.empty()) {
        co_return korb::unexpected(grpc::invalid_argument("VN name is required"));
    }
    KORB_INFO(kTarget, "ComputeService: Received GetVn request for: {}", log::escaped(name));
    proto::GetVnResponse response;
    {
        auto store = app_state_.store->lock();
        const auto it = store->vns.find(name);
        if (it == store->vns.end()) {
            co_return korb::unexpected(
                grpc::not_found(fmt::format("VN '{}' not found", grpc::echoed_text(name))));
        }
        *response.mutable_vn() = it->second;
    }
    co_return response;
}

Result<proto::ListVnsResponse> ComputeService::list_vns(grpc::GrpcRequest<proto::ListVnsRequest>) {
    KORB_INFO(kTarget, "ComputeService: Received ListVns request");
    proto::ListVnsResponse response;
    {
        auto store = app_state_.store->lock();
        response.mutable_vns()->Reserve(static_cast<int>(store->vns.size()));
        for (const auto& [name, vn] : store->vns) {
            *response.add_vns() = vn;
        }
    }
    co_return response;
}

Result<proto::GetTaskResponse> ComputeService::get_task(
    grpc::GrpcRequest<proto::GetTaskRequest> request) {
    const std::string& uuid = request.message.uuid();
    KORB_INFO(kTarget, "ComputeService: Received GetTask request for: {}", log::escaped(uuid));
    // The answer is built from the stored encoding, as serialising the task would give it.
    constexpr int kTask = proto::GetTaskResponse::kTaskFieldNumber;
    grpc::Encoded<proto::GetTaskResponse> response;
    {
        auto store = app_state_.store->lock();
        const auto it = store->tasks.find(uuid);
        if (it == store->tasks.end()) {
            co_return korb::unexpected(
                grpc::not_found(fmt::format("Task '{}' not found", grpc::echoed_text(uuid))));
        }
        response.bytes = encoded_field(kTask, it->second.encoded());
    }
    co_return response;
}

Result<proto::ListTasksResponse> ComputeService::list_tasks(
    grpc::GrpcRequest<proto::ListTasksRequest>) {
    KORB_INFO(kTarget, "ComputeService: Received ListTasks request");
    // The stored encodings in map order, as serialising the tasks would give them: one block
    // for the whole answer, however many tasks the store holds.
    constexpr int kTasks = proto::ListTasksResponse::kTasksFieldNumber;
    grpc::Encoded<proto::ListTasksResponse> response;
    {
        auto store = app_state_.store->lock();
        response.bytes = encoded_fields(kTasks, store->tasks);
    }
    co_return response;
}

// ---- operations that are refused ------------------------------------------------------------

Result<proto::TaskResponse> ComputeService::reset_ve(
    grpc::GrpcRequest<proto::ResetVeRequest> request) {
    if (!request.message.has_ve()) {
        co_return korb::unexpected(grpc::invalid_argument("ResetVe request is missing Ve"));
    }
    KORB_INFO(kTarget, "ComputeService: Received ResetVe request for: {}",
              log::escaped(request.message.ve().uuid()));
    co_return korb::unexpected(grpc::unimplemented("ResetVe is not implemented"));
}

Result<proto::TaskResponse> ComputeService::change_ve_disk(
    grpc::GrpcRequest<proto::ChangeVeDiskRequest>) {
    co_return korb::unexpected(grpc::unimplemented("ChangeVeDisk is not implemented"));
}

Result<proto::TaskResponse> ComputeService::change_ve_iface(
    grpc::GrpcRequest<proto::ChangeVeIfaceRequest>) {
    co_return korb::unexpected(grpc::unimplemented("ChangeVeIface is not implemented"));
}

}  // namespace korb_agent::compute
