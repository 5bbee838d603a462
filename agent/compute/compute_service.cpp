#include "agent/compute/compute_service.hpp"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/compute/log_target.hpp"
#include "agent/grpc/status.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::compute {

namespace {

template <class T>
using Result = net::Awaitable<grpc::UnaryResult<T>>;

runtime::BroadcastSender<PublishedEvent> new_event_broadcast() {
    // The first receiver goes at once: until a subscriber exists nothing is kept.
    auto [tx, rx] = runtime::broadcast<PublishedEvent>(kEventBroadcastCapacity);
    return std::move(tx);
}

// The frame of an answer with one message field `field` holding `encoded`: as framing the
// serialised answer would give it, made in one block. Single answers are a few hundred bytes:
// a block of their own is cheaper than sharing one.
grpc::ResponseFrame field_frame(int field, std::string_view encoded) {
    return grpc::ResponseFrame::of(grpc::make_frame(
        proto::message_field_size(field, encoded.size()),
        [&](std::string& out) { proto::append_message_field(field, encoded, out); }));
}

// Appends the message field `field` holding `message`, serialised in place. `size` is the
// message's ByteSizeLong(), taken since the message last changed.
void append_message_field(int field, const google::protobuf::Message& message, std::size_t size,
                          std::string& out) {
    using google::protobuf::io::CodedOutputStream;
    const std::size_t old = out.size();
    out.resize(old + proto::message_field_size(field, size));
    auto* p = reinterpret_cast<std::uint8_t*>(out.data() + old);
    p = CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(field) << 3 | 2, p);
    p = CodedOutputStream::WriteVarint64ToArray(size, p);
    message.SerializeWithCachedSizesToArray(p);
}

// The frame of an answer with the repeated message field `field` holding the stored encodings
// of `stored` in map order, in one block.
template <class Map>
korb::Expected<std::string, grpc::Status> fields_frame(int field, const Map& stored) {
    std::size_t size = 0;
    for (const auto& [key, value] : stored) {
        size += proto::message_field_size(field, value.encoded().size());
    }
    return grpc::make_frame(size, [&](std::string& out) {
        for (const auto& [key, value] : stored) {
            proto::append_message_field(field, value.encoded(), out);
        }
    });
}

// The list answer `answer` of the store `store` holds, built by `build` (giving the frame or
// the status of an answer too long to frame) when the store changed since it was last built.
// The answer is shared: every call sends the same bytes until the next change. An answer too
// long to frame is not kept.
template <class Build>
grpc::ResponseFrame list_answer(const StoreMutex::ReadGuard& store, ListAnswer& answer,
                                Build build) {
    if (answer.frame == nullptr || answer.changes != store.changes()) {
        korb::Expected<std::string, grpc::Status> frame = build();
        if (!frame) {
            return grpc::ResponseFrame::of(std::move(frame));
        }
        answer.frame = std::make_shared<const std::string>(std::move(*frame));
        answer.changes = store.changes();
    }
    grpc::ResponseFrame out;
    out.shared = answer.frame;
    return out;
}

}  // namespace

ComputeService::ComputeService(AppState app_state, runtime::CancellationToken cancel_token)
    : app_state_(std::move(app_state)),
      events_tx_(new_event_broadcast()),
      cancel_token_(std::move(cancel_token)) {}

ComputeService::~ComputeService() {
    if (!cancel_token_.is_cancelled()) {
        KORB_WARN(kLogTarget,
                  "ComputeService: Service dropped without explicit shutdown, cancelling "
                  "background tasks");
        cancel_token_.cancel();
    }
}

std::optional<proto::TaskResponse> ComputeService::check_or_insert_task(
    std::string_view operation, const std::string& task_id, std::optional<proto::Task> task) {
    auto store = app_state_.store->lock();
    if (auto it = store->tasks.find(task_id); it != store->tasks.end()) {
        KORB_INFO(kLogTarget, "{}: Task {} already exists, returning existing task", operation,
                  log::escaped(task_id));
        proto::TaskResponse response;
        *response.mutable_task() = it->second.task();
        return response;
    }
    if (task) {
        store->tasks.emplace(task_id, StoredTask(*task));
        KORB_INFO(kLogTarget, "{}: Added task {} to store", operation, log::escaped(task_id));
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
    KORB_INFO(kLogTarget, "ComputeService: Received GetVe request for: {}", log::escaped(uuid));
    // The answer is built from the stored encoding, as serialising a copy of the VE would give it.
    constexpr int kVe = proto::GetVeResponse::kVeFieldNumber;
    grpc::Encoded<proto::GetVeResponse> response;
    {
        auto store = app_state_.store->read();
        const auto it = store->ves.find(uuid);
        if (it == store->ves.end()) {
            co_return korb::unexpected(
                grpc::not_found(fmt::format("VE '{}' not found", grpc::echoed_text(uuid))));
        }
        response.frame = field_frame(kVe, it->second.encoded());
    }
    co_return response;
}

Result<proto::ListVesResponse> ComputeService::list_ves(grpc::GrpcRequest<proto::ListVesRequest>) {
    KORB_INFO(kLogTarget, "ComputeService: Received ListVes request");
    // The stored encodings in map order, as serialising copies of the VEs would give them.
    constexpr int kVes = proto::ListVesResponse::kVesFieldNumber;
    grpc::Encoded<proto::ListVesResponse> response;
    {
        auto store = app_state_.store->read();
        response.frame =
            list_answer(store, store->ves_answer, [&] { return fields_frame(kVes, store->ves); });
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
    KORB_INFO(kLogTarget, "ComputeService: Received GetVn request for: {}", log::escaped(name));
    // The VN is serialised straight into the answer's frame, as serialising a copy would give it.
    constexpr int kVn = proto::GetVnResponse::kVnFieldNumber;
    grpc::Encoded<proto::GetVnResponse> response;
    {
        auto store = app_state_.store->read();
        const auto it = store->vns.find(name);
        if (it == store->vns.end()) {
            co_return korb::unexpected(
                grpc::not_found(fmt::format("VN '{}' not found", grpc::echoed_text(name))));
        }
        const proto::Vn& vn = it->second;
        const std::size_t size = vn.ByteSizeLong();
        response.frame = grpc::ResponseFrame::of(
            grpc::make_frame(proto::message_field_size(kVn, size),
                             [&](std::string& out) { append_message_field(kVn, vn, size, out); }));
    }
    co_return response;
}

Result<proto::ListVnsResponse> ComputeService::list_vns(grpc::GrpcRequest<proto::ListVnsRequest>) {
    KORB_INFO(kLogTarget, "ComputeService: Received ListVns request");
    // The VNs serialised in map order, as serialising copies of them would give them.
    constexpr int kVns = proto::ListVnsResponse::kVnsFieldNumber;
    grpc::Encoded<proto::ListVnsResponse> response;
    {
        auto store = app_state_.store->read();
        response.frame = list_answer(store, store->vns_answer, [&] {
            std::vector<std::size_t> sizes;
            sizes.reserve(store->vns.size());
            std::size_t size = 0;
            for (const auto& [name, vn] : store->vns) {
                sizes.push_back(vn.ByteSizeLong());
                size += proto::message_field_size(kVns, sizes.back());
            }
            return grpc::make_frame(size, [&](std::string& out) {
                std::size_t i = 0;
                for (const auto& [name, vn] : store->vns) {
                    append_message_field(kVns, vn, sizes[i++], out);
                }
            });
        });
    }
    co_return response;
}

Result<proto::GetTaskResponse> ComputeService::get_task(
    grpc::GrpcRequest<proto::GetTaskRequest> request) {
    const std::string& uuid = request.message.uuid();
    KORB_INFO(kLogTarget, "ComputeService: Received GetTask request for: {}", log::escaped(uuid));
    // The answer is built from the stored encoding, as serialising the task would give it.
    constexpr int kTask = proto::GetTaskResponse::kTaskFieldNumber;
    grpc::Encoded<proto::GetTaskResponse> response;
    {
        auto store = app_state_.store->read();
        const auto it = store->tasks.find(uuid);
        if (it == store->tasks.end()) {
            co_return korb::unexpected(
                grpc::not_found(fmt::format("Task '{}' not found", grpc::echoed_text(uuid))));
        }
        response.frame = field_frame(kTask, it->second.encoded());
    }
    co_return response;
}

Result<proto::ListTasksResponse> ComputeService::list_tasks(
    grpc::GrpcRequest<proto::ListTasksRequest>) {
    KORB_INFO(kLogTarget, "ComputeService: Received ListTasks request");
    // The stored encodings in map order, as serialising the tasks would give them: one block
    // for the whole answer, however many tasks the store holds, shared until the next change.
    constexpr int kTasks = proto::ListTasksResponse::kTasksFieldNumber;
    grpc::Encoded<proto::ListTasksResponse> response;
    {
        auto store = app_state_.store->read();
        response.frame = list_answer(store, store->tasks_answer,
                                     [&] { return fields_frame(kTasks, store->tasks); });
    }
    co_return response;
}

// ---- operations that are refused ------------------------------------------------------------

Result<proto::TaskResponse> ComputeService::reset_ve(
    grpc::GrpcRequest<proto::ResetVeRequest> request) {
    if (!request.message.has_ve()) {
        co_return korb::unexpected(grpc::invalid_argument("ResetVe request is missing Ve"));
    }
    KORB_INFO(kLogTarget, "ComputeService: Received ResetVe request for: {}",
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
