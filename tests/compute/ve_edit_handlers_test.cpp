// ChangeVe and the VE name on the request path: the ComputeService over a Service on the
// simulated host in this process, with the test standing in for the notification task. A new
// name for this host's VE that could act as a path (ChangeVe's) is refused before any task is
// registered or any SDK job started, with the texts CreateVe uses; MigrateVe's name on the
// target is the target's business and is refused only for a NUL character; the names that
// pass reach the SDK unchanged; a ChangeVe that changes nothing still runs every step of its
// edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "agent/hvx/task_state.hpp"
#include "agent/runtime/cancellation.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_service_fixture.hpp"

namespace {

using namespace korb_agent;
using compute::ComputeService;
using hvx::TaskState;
using korb_test::sim;
namespace proto = korb_common::proto;
using Answer = grpc::UnaryResult<proto::TaskResponse>;

// db-01 of the built-in scenario: stopped, one disk, one CD-ROM drive, one adapter.
const std::string kSdkVe = std::string("{") + korb_test::kDb01.uuid + "}";
constexpr const char* kKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB korb@test\n";

class VeEditHandlersTest : public korb_test::SimServiceTest {
  protected:
    void SetUp() override {
        SimServiceTest::SetUp();
        // A migration's log-in reads the key from a home directory of the test's own.
        use_key_home(kKey);
        auto store = compute::make_store();
        proto::Ve ve;
        ve.set_uuid(korb_test::kDb01.uuid);
        store->lock()->ves.emplace(korb_test::kDb01.uuid, ve);
        compute_.emplace(compute::AppState{*service_, store}, token_);
        sim("journal clear");
    }
    void TearDown() override {
        token_.cancel();
        compute_.reset();
        SimServiceTest::TearDown();
    }

    template <class Req>
    static grpc::GrpcRequest<Req> with_task(const std::string& task_id, Req message) {
        grpc::GrpcRequest<Req> request;
        request.metadata.add("x-task-id", task_id);
        request.message = std::move(message);
        return request;
    }

    Answer change(const std::string& task_id, proto::ChangeVe changes) {
        proto::ChangeVeRequest request;
        request.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
        *request.mutable_changes() = std::move(changes);
        return korb_test::block_on(compute_->change_ve(with_task(task_id, std::move(request))));
    }

    // To the simulated second host, without a path.
    Answer migrate(const std::string& task_id, const std::string& name) {
        proto::MigrateVeRequest request;
        request.mutable_ve()->set_uuid(korb_test::kDb01.uuid);
        request.set_host(korb_test::kRemoteHost);
        request.set_port(korb_test::kRemotePort);
        request.set_name(name);
        return korb_test::block_on(compute_->migrate_ve(with_task(task_id, std::move(request))));
    }

    std::size_t stored_tasks() { return compute_->store()->lock()->tasks.size(); }

    // The updates of `task_id`'s task up to its final one (the test fails without one).
    std::vector<TaskStateUpdate> until_end(const std::string& task_id) {
        std::vector<TaskStateUpdate> updates;
        const bool ended = korb_test::eventually([&] {
            for (auto& u : task_updates()) {
                EXPECT_EQ(u.task_id, task_id);
                updates.push_back(std::move(u));
            }
            return !updates.empty() && updates.back().state != TaskState::Running;
        });
        EXPECT_TRUE(ended) << "task " << task_id << " did not end";
        return updates;
    }

    runtime::CancellationToken token_;
    std::optional<ComputeService> compute_;
};

// A text as the simulator's journal writes an argument: quoted, with '"' and '\\' escaped by a
// backslash and control characters as \xHH.
std::string journal_text(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "7d2e9f3a-0000-4000-8000-%012d", n);
    return buf;
}

TEST_F(VeEditHandlersTest, ChangeVeRefusesPathLikeNamesAndMigrateVePassesThemToTheTarget) {
    const std::string slash = "VE name must not contain '/' or control characters";
    const std::string dot = "VE name must not be '.' or '..'";
    const std::string nul = "MigrateVe name must not contain a NUL character";
    struct Name {
        std::string name;
        std::optional<std::string> change_refusal, migrate_refusal;  // none: accepted
    };
    const std::vector<Name> names = {
        {"../escape", slash, std::nullopt},
        {"a/b", slash, std::nullopt},
        {"/", slash, std::nullopt},
        {"..", dot, std::nullopt},
        {".", dot, std::nullopt},
        {"x\n", slash, std::nullopt},
        {std::string("a\0b", 3), slash, nul},
        {"tab\there", slash, std::nullopt},
        {"del\x7f", slash, std::nullopt},
        {"c1\xc2\x85", slash, std::nullopt},
        {"a.b", std::nullopt, std::nullopt},
        {"...", std::nullopt, std::nullopt},
        {"..x", std::nullopt, std::nullopt},
        {"\xc3\xa9t\xc3\xa9", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    struct Request {
        const char* rpc;
        std::function<Answer(const std::string& task_id, const std::string& name)> call;
        std::optional<std::string> Name::*refusal;
        // The SDK call that carries the name on, and what follows the name in it.
        const char* carrier;
        const char* after_name;
        const char* completed;
    };
    const std::vector<Request> requests = {
        {"ChangeVe",
         [this](const std::string& id, const std::string& name) {
             proto::ChangeVe changes;
             changes.set_name(name);
             return change(id, std::move(changes));
         },
         &Name::change_refusal, "HvxVmCfg_SetName", ")", "Operation change VM completed"},
        {"MigrateVe",
         [this](const std::string& id, const std::string& name) { return migrate(id, name); },
         &Name::migrate_refusal, "HvxVm_MigrateWithRename", ", \"\", 2, 0, 1)",
         "Operation migrate VM completed"},
    };
    int n = 0;
    for (const auto& request : requests) {
        for (const auto& c : names) {
            SCOPED_TRACE(testing::Message()
                         << request.rpc << " with the name " << testing::PrintToString(c.name));
            sim("restore");
            sim("journal clear");
            const std::string id = fresh_id(++n);
            const std::size_t before = stored_tasks();
            const Answer answer = request.call(id, c.name);
            if (const auto& refusal = c.*request.refusal) {
                if (answer) {
                    ADD_FAILURE() << "accepted";
                    (void)until_end(id);
                    continue;
                }
                EXPECT_EQ(answer.error().code, grpc::Code::InvalidArgument);
                EXPECT_EQ(answer.error().message, *refusal);
                EXPECT_TRUE(answer.error().metadata.empty());
                // Nothing registered, nothing started.
                EXPECT_EQ(stored_tasks(), before);
                EXPECT_FALSE(compute_->store()->lock()->tasks.contains(id));
                EXPECT_EQ(korb_test::sim().jobs_started(), 0u)
                    << testing::PrintToString(sim("journal"));
                EXPECT_TRUE(task_updates().empty());
                continue;
            }
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(answer->message.task().uuid(), id);
            EXPECT_EQ(stored_tasks(), before + 1);
            const auto updates = until_end(id);
            ASSERT_FALSE(updates.empty());
            EXPECT_EQ(updates.back().message, request.completed);
            // The name reaches the SDK as it was sent.
            const auto calls = korb_test::sim().journal(request.carrier);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_NE(calls[0].find(", " + journal_text(c.name) + request.after_name),
                      std::string::npos)
                << calls[0];
        }
    }
}

TEST_F(VeEditHandlersTest, AChangeVeWithoutPropertiesStillRunsEveryStepOfTheEdit) {
    korb_test::LogCapture log("korb_agent::hvx::service=debug");
    const std::string id = fresh_id(100);
    const Answer answer = change(id, proto::ChangeVe());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->message.task().state(), proto::Task::PENDING);

    // Every progress message, in order, then the end.
    const auto updates = until_end(id);
    std::vector<std::string> progress;
    for (const auto& u : updates) {
        if (u.state == TaskState::Running) {
            progress.push_back(u.message);
        }
    }
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "Starting VE property update", "Retrieved VM configuration",
                            "Starting VM configuration editing", "Applying property changes",
                            "Changes committed successfully, retrieving updated configuration"}));
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().state, TaskState::Completed);
    EXPECT_EQ(updates.back().message, "Operation change VM completed");

    // Read, begin the edit, write nothing, commit, in that order; then the refresh.
    std::vector<std::string> steps;
    for (const auto& line : sim("journal")) {
        const std::string ep = line.substr(0, line.find('('));
        if (ep == "HvxSrv_GetVmConfig" || ep == "HvxVm_BeginEdit" || ep == "HvxVm_CommitEx" ||
            ep.starts_with("HvxVmCfg_Set")) {
            steps.push_back(ep);
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"HvxSrv_GetVmConfig", "HvxVm_BeginEdit",
                                               "HvxVm_CommitEx"}));
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    const auto* refresh = std::get_if<hvx::notifications::RefreshVmConfig>(&sent[0]);
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->vm_uuid, kSdkVe);

    // The applier ran and wrote nothing.
    const auto lines = log.take();
    const auto applying =
        std::find(lines.begin(), lines.end(), "INFO Applying property changes to VM " + kSdkVe);
    const auto applied =
        std::find(lines.begin(), lines.end(), "INFO ✓ All property updates applied successfully");
    EXPECT_NE(applying, lines.end());
    EXPECT_NE(applied, lines.end());
    EXPECT_LT(applying, applied);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("DEBUG Setting ");
    })) << testing::PrintToString(lines);
}

}  // namespace
