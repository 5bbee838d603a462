// The fixture of the tests of the handlers that start tasks on the simulated host: a
// ComputeService over a store holding web-01, the requests and calls of MigrateVe, CreateVn and
// DeleteVn, and the table of cases each call is checked against (its refusal with its text, or
// the PENDING task with its target, the request step's lines and the started operation's end).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/hvx/task_state.hpp"
#include "agent/runtime/cancellation.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"
#include "tests/support/temp_path.hpp"

namespace korb_test::task_handlers {

using namespace korb_agent;
using compute::ComputeService;
using hvx::TaskState;
using hvx::service::Service;
using korb_test::sim;
namespace proto = korb_common::proto;
using Lines = std::vector<std::string>;

using Answer = grpc::UnaryResult<proto::TaskResponse>;

template <class Req>
grpc::GrpcRequest<Req> with_task(const std::string& task_id, Req message) {
    grpc::GrpcRequest<Req> request;
    request.metadata.add("x-task-id", task_id);
    request.message = std::move(message);
    return request;
}

inline std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "3c0c9d1e-0000-4000-8000-%012d", n);
    return buf;
}

struct Case {
    const char* label;
    std::function<Answer(ComputeService&, const std::string&)> call;
    std::optional<std::pair<grpc::Code, std::string>> refusal;  // none: accepted
    Lines lines;  // the compute lines of the call, in order
    proto::Operation::Name operation = proto::Operation::UNKNOWN;
    std::string ve_id, vn_id;        // the accepted task's target
    std::optional<std::string> end;  // the accepted task's final message
};

inline proto::MigrateVeRequest migrate(std::string host, std::uint32_t port,
                                       std::optional<std::string> name = std::nullopt,
                                       std::optional<std::string> path = std::nullopt) {
    proto::MigrateVeRequest request;
    request.mutable_ve()->set_uuid(korb_test::kWeb01.uuid);
    request.set_host(std::move(host));
    request.set_port(port);
    if (name) {
        request.set_name(*name);
    }
    if (path) {
        request.set_path(*path);
    }
    return request;
}

inline proto::CreateVnRequest create(std::string name, int kind, std::uint32_t vlan = 0) {
    proto::CreateVnRequest request;
    request.mutable_vn()->set_name(std::move(name));
    request.mutable_vn()->set_kind(static_cast<proto::Vn_Kind>(kind));
    request.mutable_vn()->set_vlan_tag(vlan);
    return request;
}

inline proto::DeleteVnRequest remove(std::optional<std::string> name) {
    proto::DeleteVnRequest request;
    if (name) {
        request.mutable_vn()->set_name(*name);
    }
    return request;
}

inline Answer call_migrate(ComputeService& c, const std::string& id, proto::MigrateVeRequest m) {
    return korb_test::block_on(c.migrate_ve(with_task(id, std::move(m))));
}
inline Answer call_create(ComputeService& c, const std::string& id, proto::CreateVnRequest m) {
    return korb_test::block_on(c.create_vn(with_task(id, std::move(m))));
}
inline Answer call_delete(ComputeService& c, const std::string& id, proto::DeleteVnRequest m) {
    return korb_test::block_on(c.delete_vn(with_task(id, std::move(m))));
}

inline std::string with_id(std::string line, const std::string& id) {
    if (const auto at = line.find("{ID}"); at != std::string::npos) {
        line.replace(at, 4, id);
    }
    return line;
}

class TaskHandlerTest : public korb_test::SimTaskTest {
  protected:
    void SetUp() override {
        SimTaskTest::SetUp();
        // A migration's log-in reads its key from a home directory of the test's own (empty).
        hvx::sdk::set_ssh_key_home_for_testing(home_.path());
        auto [state_tx, state_rx] = hvx::notifications::state_update_channel();
        state_rx_.emplace(std::move(state_rx));
        auto [service, starter] = Service::create(*hvx::sdk::API, std::move(state_tx));
        auto login = korb_test::run_task(service.server().login_local().wait());
        ASSERT_TRUE(login) << login.error().debug();
        // No notification task: a command would find its queue closed.
        (void)std::move(starter).take_command_receiver_for_testing();
        auto store = compute::make_store();
        proto::Ve ve;
        ve.set_uuid(korb_test::kWeb01.uuid);
        store->lock()->ves.emplace(korb_test::kWeb01.uuid, ve);
        compute_.emplace(compute::AppState{std::move(service), store}, token_);
    }
    void TearDown() override {
        token_.cancel();
        compute_.reset();
        state_rx_.reset();
        sim("restore");
        hvx::sdk::set_ssh_key_home_for_testing(std::nullopt);
        SimTaskTest::TearDown();
    }

    // The final update of `task_id`'s task, once its operation has ended.
    std::optional<hvx::notifications::TaskStateUpdate> final_update(const std::string& task_id) {
        std::optional<hvx::notifications::TaskStateUpdate> last;
        const bool ended = korb_test::eventually([&] {
            while (auto update = state_rx_->try_recv()) {
                if (auto* t = std::get_if<hvx::notifications::TaskStateUpdate>(&*update);
                    t != nullptr && t->task_id == task_id && t->state != TaskState::Running) {
                    last = *t;
                }
            }
            return last.has_value();
        });
        EXPECT_TRUE(ended) << "task " << task_id << " did not end";
        return last;
    }

    std::size_t stored_tasks() { return compute_->store()->lock()->tasks.size(); }

    const korb_test::TempDir home_{"korb_key_home"};
    runtime::CancellationToken token_;
    std::optional<hvx::notifications::StateUpdateReceiver> state_rx_;
    std::optional<ComputeService> compute_;

    // Makes each call with a task id of its own and checks its compute lines, then its refusal
    // (nothing stored) or its PENDING task with its target and the operation's final message.
    void expect_each_refused_or_accepted(const std::vector<Case>& cases) {
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const std::string id = fresh_id(++n);
            const std::size_t before = stored_tasks();
            Lines lines;
            Answer answer = [&] {
                korb_test::LogCapture capture("korb_agent::compute=info");
                auto a = c.call(*compute_, id);
                lines = capture.take();
                return a;
            }();
            Lines want;
            for (const auto& line : c.lines) {
                want.push_back(with_id(line, id));
            }
            EXPECT_EQ(lines, want);
            if (c.refusal) {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error().code, c.refusal->first);
                EXPECT_EQ(answer.error().message, c.refusal->second);
                EXPECT_EQ(stored_tasks(), before);
                continue;
            }
            ASSERT_TRUE(answer) << answer.error().message;
            const proto::Task& task = answer->message.task();
            EXPECT_EQ(task.uuid(), id);
            EXPECT_EQ(task.operation(), c.operation);
            EXPECT_EQ(task.state(), proto::Task::PENDING);
            EXPECT_EQ(task.ve_id(), c.ve_id);
            EXPECT_EQ(task.vn_id(), c.vn_id);
            EXPECT_EQ(stored_tasks(), before + 1);
            const auto end = final_update(id);
            ASSERT_TRUE(end);
            EXPECT_EQ(end->message, *c.end);
        }
    }
};

}  // namespace korb_test::task_handlers
