// `Compute`: the interface of the gRPC service "protocol.Compute", one asynchronous operation
// per method in schema order.
//
// Every operation takes its decoded request (message, metadata, extensions) and resolves to its
// response or a status. The one implementation is shared by all calls at once and its
// operations run concurrently on the worker threads, so it must be safe for concurrent use.
// When a client abandons a call the operation is dropped where it waits (the transport cancels
// the call's coroutine); work it started as a task of its own goes on.
#pragma once

#include "agent/grpc/request.hpp"
#include "agent/grpc/server_stream.hpp"
#include "common/proto/messages.hpp"

namespace korb_agent::grpc {

namespace pb = ::korb_common::proto;

// The 26 unary methods in schema order: X(Method, operation, request, response).
// StateEvents (27th, server-streaming) follows them.
#define KORB_COMPUTE_UNARY_METHODS(X)                                     \
    X(CreateVe, create_ve, CreateVeRequest, TaskResponse)                 \
    X(DeleteVe, delete_ve, DeleteVeRequest, TaskResponse)                 \
    X(StartVe, start_ve, StartVeRequest, TaskResponse)                    \
    X(StopVe, stop_ve, StopVeRequest, TaskResponse)                       \
    X(PauseVe, pause_ve, PauseVeRequest, TaskResponse)                    \
    X(SuspendVe, suspend_ve, SuspendVeRequest, TaskResponse)              \
    X(ResumeVe, resume_ve, ResumeVeRequest, TaskResponse)                 \
    X(RebootVe, reboot_ve, RebootVeRequest, TaskResponse)                 \
    X(ResetVe, reset_ve, ResetVeRequest, TaskResponse)                    \
    X(RestartVe, restart_ve, RestartVeRequest, TaskResponse)              \
    X(GetVe, get_ve, GetVeRequest, GetVeResponse)                         \
    X(ListVes, list_ves, ListVesRequest, ListVesResponse)                 \
    X(ChangeVe, change_ve, ChangeVeRequest, TaskResponse)                 \
    X(AddVeDisk, add_ve_disk, AddVeDiskRequest, TaskResponse)             \
    X(RemoveVeDisk, remove_ve_disk, RemoveVeDiskRequest, TaskResponse)    \
    X(ChangeVeDisk, change_ve_disk, ChangeVeDiskRequest, TaskResponse)    \
    X(AddVeIface, add_ve_iface, AddVeIfaceRequest, TaskResponse)          \
    X(RemoveVeIface, remove_ve_iface, RemoveVeIfaceRequest, TaskResponse) \
    X(ChangeVeIface, change_ve_iface, ChangeVeIfaceRequest, TaskResponse) \
    X(MigrateVe, migrate_ve, MigrateVeRequest, TaskResponse)              \
    X(CreateVn, create_vn, CreateVnRequest, TaskResponse)                 \
    X(GetVn, get_vn, GetVnRequest, GetVnResponse)                         \
    X(ListVns, list_vns, ListVnsRequest, ListVnsResponse)                 \
    X(DeleteVn, delete_vn, DeleteVnRequest, TaskResponse)                 \
    X(GetTask, get_task, GetTaskRequest, GetTaskResponse)                 \
    X(ListTasks, list_tasks, ListTasksRequest, ListTasksResponse)

// The stream of a StateEvents call.
using StateEventStream = ServerStream<pb::StateEvent>;
using StateEventsResult = korb::Expected<GrpcResponse<StateEventStream>, Status>;

class Compute {
  public:
    virtual ~Compute() = default;

#define KORB_COMPUTE_DECLARE(Method, op, Req, Resp) \
    virtual net::Awaitable<UnaryResult<pb::Resp>> op(GrpcRequest<pb::Req> request) = 0;
    KORB_COMPUTE_UNARY_METHODS(KORB_COMPUTE_DECLARE)
#undef KORB_COMPUTE_DECLARE

    virtual net::Awaitable<StateEventsResult> state_events(
        GrpcRequest<pb::StateEventSubscription> request) = 0;
};

}  // namespace korb_agent::grpc
