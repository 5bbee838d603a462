// ComputeService: the agent's one implementation of the protocol.Compute operations.
//
// The read operations answer from the store alone: they never call the SDK, wait for nothing
// but the store's lock (held only for the lookup and the copy), create no task, read no
// metadata and change nothing. ResetVe, ChangeVeDisk and ChangeVeIface are refused as not
// implemented. The operations that start tasks, and StateEvents, answer UNIMPLEMENTED naming
// the method until the service layer behind them is in place.
#pragma once

#include "agent/compute/store.hpp"
#include "agent/grpc/compute.hpp"

namespace korb_agent::compute {

class ComputeService : public grpc::Compute {
  public:
    explicit ComputeService(SharedStore store);

    const SharedStore& store() const noexcept { return store_; }

#define KORB_COMPUTE_SERVICE_DECLARE(Method, op, Req, Resp)                                  \
    net::Awaitable<grpc::UnaryResult<proto::Resp>> op(grpc::GrpcRequest<proto::Req> request) \
        override;
    KORB_COMPUTE_UNARY_METHODS(KORB_COMPUTE_SERVICE_DECLARE)
#undef KORB_COMPUTE_SERVICE_DECLARE

    net::Awaitable<grpc::StateEventsResult> state_events(
        grpc::GrpcRequest<proto::StateEventSubscription> request) override;

  private:
    SharedStore store_;
};

}  // namespace korb_agent::compute
