// Units: agent/compute/pipeline.hpp (its VE form) and ResetVe (ve_state_handlers.cpp).
// The pipeline's VE form on the simulated host: the VE checks before the handler step (missing
// `ve`, an unknown uuid compared exactly), the VE id in the SDK's form handed to the step, the VE
// as the task's target, a retry after a refusal processed as new; and ResetVe, refused after its
// one check whatever the store or the metadata hold.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/pipeline.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/runtime/cancellation.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent;
using compute::ComputeService;
using hvx::service::Service;
namespace proto = korb_common::proto;

constexpr const char* kVe = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The two counts are separate because making an operation and running it are separate events; they
// are atomic so that a test can poll them while an operation runs elsewhere.
struct Counts {
    std::atomic<int> made{0};
    std::atomic<int> started{0};
};

// Takes the pointer by value: the coroutine frame then holds its own share, so the counters live
// as long as the operation does. With a reference parameter the frame would depend on the caller's
// object.
compute::UnstartedOperation counted(std::shared_ptr<Counts> counts) {
    ++counts->started;
    co_return;
}

class VePipelineTest : public korb_test::SimTaskTest {
  protected:
    void SetUp() override {
        SimTaskTest::SetUp();
        auto [state_tx, state_rx] = hvx::notifications::state_update_channel();
        // Kept in a member because the structured binding ends with SetUp, and the receiver with
        // it, while the service still holds the sending side.
        state_rx_.emplace(std::move(state_rx));
        auto [service, starter] = Service::create(*hvx::sdk::API, std::move(state_tx));
        auto store = compute::make_store();
        proto::Ve ve;
        ve.set_uuid(kVe);
        store->lock()->ves.emplace(kVe, ve);
        compute_.emplace(compute::AppState{std::move(service), store}, token_);
    }
    void TearDown() override {
        // The wait comes before the cancel, so an operation accepted at the very end of a test
        // still gets its run. With refusals alone both counts are 0 and it passes at once.
        EXPECT_TRUE(korb_test::eventually([&] { return counts_->started == counts_->made; }));
        token_.cancel();
        compute_.reset();
        state_rx_.reset();
        SimTaskTest::TearDown();
    }

    template <class Req>
    grpc::UnaryResult<proto::TaskResponse> call(proto::Operation::Name operation,
                                                const std::string& task_id,
                                                std::optional<std::string> uuid) {
        grpc::GrpcRequest<Req> request;
        request.metadata.add("x-task-id", task_id);
        // No value leaves `ve` unset, while an empty string sets a Ve whose uuid is empty. The
        // first is answered InvalidArgument, the second NotFound.
        if (uuid) {
            request.message.mutable_ve()->set_uuid(*uuid);
        }
        // The expectations in this step run only when a request gets past the VE checks. The
        // request type stays StartVeRequest in this file's calls while `operation` varies, so
        // names such as DELETE_VE in the texts come from the operation and not from the message
        // type.
        return compute_->start_ve_task(std::move(request), operation,
                                       [this](Req&&, const Service&, std::string vm_uuid,
                                              std::string id) -> compute::HandlerStepResult {
                                           EXPECT_EQ(vm_uuid, std::string("{") + kVe + "}");
                                           EXPECT_FALSE(id.empty());
                                           // Counted before the operation exists, so `started`
                                           // cannot overtake `made`.
                                           ++counts_->made;
                                           return counted(counts_);
                                       });
    }

    std::size_t stored_tasks() { return compute_->store()->lock()->tasks.size(); }

    runtime::CancellationToken token_;
    std::optional<hvx::notifications::StateUpdateReceiver> state_rx_;
    std::optional<ComputeService> compute_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

TEST_F(VePipelineTest, TheVeChecksComeBeforeTheHandlerAndAFixedRetryIsNew) {
    const std::string task_id = "5f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        const char* name;
        proto::Operation::Name operation;
        std::optional<std::string> uuid;
        grpc::Code code;
        std::string message;
    };
    // The stored key is the lower-case uuid without braces, so the braced and the upper-case forms
    // of the same id both miss. In the last case 1,100,000 characters are sent and the text
    // repeats the first 1024, followed by "...".
    const std::vector<Case> cases = {
        {"DeleteVe without ve", proto::Operation::DELETE_VE, std::nullopt,
         grpc::Code::InvalidArgument, "DELETE_VE request is missing Ve"},
        {"RestartVe without ve", proto::Operation::RESTART_VE, std::nullopt,
         grpc::Code::InvalidArgument, "RESTART_VE request is missing Ve"},
        {"empty uuid", proto::Operation::START_VE, std::string(), grpc::Code::NotFound,
         "VE '' not found"},
        {"uuid in braces", proto::Operation::STOP_VE, std::string("{") + kVe + "}",
         grpc::Code::NotFound, std::string("VE '{") + kVe + "}' not found"},
        {"upper case", proto::Operation::STOP_VE,
         std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), grpc::Code::NotFound,
         "VE '0F8FAD5B-D9CB-469F-A165-70867728950E' not found"},
        {"uuid longer than a message repeats", proto::Operation::START_VE,
         std::string(1'100'000, 'u'), grpc::Code::NotFound,
         "VE '" + std::string(1024, 'u') + "...' not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call<proto::StartVeRequest>(c.operation, task_id, c.uuid);
        // ASSERT rather than EXPECT, because the lines below read error(), which an accepted
        // answer does not have.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(answer.error().message, c.message);
        EXPECT_TRUE(answer.error().metadata.empty());
    }
    // Both are still zero after six refusals: nothing was registered under task_id and the handler
    // step was not reached.
    EXPECT_EQ(stored_tasks(), 0u);
    EXPECT_EQ(counts_->made, 0);

    // Reuses the id of the refused calls. Had one of them left a task behind, this call would be
    // answered with that task instead of a new REBOOT_VE one.
    auto accepted = call<proto::StartVeRequest>(proto::Operation::REBOOT_VE, task_id, kVe);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->message.task().uuid(), task_id);
    EXPECT_EQ(accepted->message.task().operation(), proto::Operation::REBOOT_VE);
    // The task names the VE in the request's form, without the braces that the handler step
    // receives.
    EXPECT_EQ(accepted->message.task().ve_id(), kVe);
    EXPECT_EQ(stored_tasks(), 1u);
    EXPECT_TRUE(korb_test::eventually([&] { return counts_->started == 1; }));
}

TEST_F(VePipelineTest, ResetVeIsRefusedAfterItsCheckAndRegistersNothing) {
    const std::string task_id = "6f8fad5b-d9cb-469f-a165-70867728950f";
    // Puts one task in the store under the id the ResetVe calls then repeat; a lookup by task id
    // would answer them with this task.
    ASSERT_TRUE(call<proto::StartVeRequest>(proto::Operation::START_VE, task_id, kVe));
    struct Case {
        const char* name;
        std::optional<std::string> ve;
        grpc::Code code;
        std::string message;
    };
    // Only the absent `ve` gets its own answer. A known, an unknown and an empty uuid give the
    // same Unimplemented, which shows that the uuid is not looked up.
    const std::vector<Case> cases = {
        {"no ve", std::nullopt, grpc::Code::InvalidArgument, "ResetVe request is missing Ve"},
        {"known ve", std::string(kVe), grpc::Code::Unimplemented, "ResetVe is not implemented"},
        {"unknown ve", std::string("nowhere"), grpc::Code::Unimplemented,
         "ResetVe is not implemented"},
        {"empty uuid", std::string(), grpc::Code::Unimplemented, "ResetVe is not implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        grpc::GrpcRequest<proto::ResetVeRequest> request;
        request.metadata.add("x-task-id", task_id);  // a stored task's id changes nothing
        if (c.ve) {
            request.message.mutable_ve()->set_uuid(*c.ve);
        }
        auto answer = korb_test::block_on(compute_->reset_ve(std::move(request)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(answer.error().message, c.message);
    }
    // The one task is the START_VE from the beginning of the test.
    EXPECT_EQ(stored_tasks(), 1u);
}

}  // namespace
