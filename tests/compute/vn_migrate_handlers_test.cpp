// MigrateVe, CreateVn and DeleteVn through the ComputeService on the simulated host: each
// request's answer (the refusals with their texts, or the PENDING task with its target), the
// request step's lines and their order around the registration, a repeated task id answered
// with the stored task even when the request would be refused, and the started operation's end.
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

namespace {

using namespace korb_agent;
using compute::ComputeService;
using hvx::TaskState;
using hvx::service::Service;
using korb_test::sim;
namespace proto = korb_common::proto;
using Lines = std::vector<std::string>;

using Answer = grpc::UnaryResult<proto::TaskResponse>;

// Sends MigrateVe, CreateVn and DeleteVn requests to a ComputeService whose service is logged in
// to the local simulated host and whose store knows one VE. A table gives each request's answer,
// log lines and, when accepted, the final message of its operation. That message comes through the
// state update channel, which the fixture itself reads with final_update, because no notification
// task runs. Each case uses a fresh task id, while a second test reuses one on purpose.
class VnMigrateHandlersTest : public korb_test::SimTaskTest {
  protected:
    void SetUp() override {
        SimTaskTest::SetUp();
        // A migration's log-in reads its key from a home directory of the test's own (empty).
        hvx::sdk::set_ssh_key_home_for_testing(home_.path());
        auto [state_tx, state_rx] = hvx::notifications::state_update_channel();
        state_rx_.emplace(std::move(state_rx));
        auto [service, starter] = Service::create(*hvx::sdk::API, std::move(state_tx));
        // Runs the local log-in to its end before the service is handed to ComputeService, so a
        // failure stops the set-up here instead of showing up later as a wrong operation message.
        auto login = korb_test::run_task(service.server().login_local().wait());
        ASSERT_TRUE(login) << login.error().debug();
        // No notification task: a command would find its queue closed.
        (void)std::move(starter).take_command_receiver_for_testing();
        auto store = compute::make_store();
        proto::Ve ve;
        ve.set_uuid(korb_test::kWeb01.uuid);
        // The VE that migrate() names. With it in the store, those requests get past the VE lookup
        // to the checks on host, name and path.
        store->lock()->ves.emplace(korb_test::kWeb01.uuid, ve);
        compute_.emplace(compute::AppState{std::move(service), store}, token_);
    }
    void TearDown() override {
        // The order matters: operations are cancelled and the service released while the receiver
        // still exists, and the host is restored only after that.
        token_.cancel();
        compute_.reset();
        state_rx_.reset();
        sim("restore");
        // Undone here because the directory is removed with the fixture, and a later test must not
        // look for its key there.
        hvx::sdk::set_ssh_key_home_for_testing(std::nullopt);
        SimTaskTest::TearDown();
    }

    // The final update of `task_id`'s task, once its operation has ended.
    std::optional<hvx::notifications::TaskStateUpdate> final_update(const std::string& task_id) {
        // Drains the queue and keeps the last update of this task that is not Running. Updates of
        // other tasks are dropped on the way, so asking afterwards for a task that ended earlier
        // would wait in vain.
        std::optional<hvx::notifications::TaskStateUpdate> last;
        const bool ended = korb_test::eventually([&] {
            while (auto update = state_rx_->try_recv()) {
                // get_if gives null for the other kinds of update, so the null test must come
                // before the fields are read.
                if (auto* t = std::get_if<hvx::notifications::TaskStateUpdate>(&*update);
                    t != nullptr && t->task_id == task_id && t->state != TaskState::Running) {
                    last = *t;
                }
            }
            return last.has_value();
        });
        // On a timeout the failure is recorded and an empty value returned; callers must test the
        // result before using it.
        EXPECT_TRUE(ended) << "task " << task_id << " did not end";
        return last;
    }

    // The temporary returned by lock() lasts until the end of the full expression, so the size is
    // read while it is held.
    std::size_t stored_tasks() { return compute_->store()->lock()->tasks.size(); }

    // Declared first and therefore destroyed last: the directory outlives the service and the
    // receiver.
    const korb_test::TempDir home_{"korb_key_home"};
    runtime::CancellationToken token_;
    std::optional<hvx::notifications::StateUpdateReceiver> state_rx_;
    std::optional<ComputeService> compute_;
};

// Attaches the task id as the "x-task-id" metadata entry, which is where the service takes it
// from; the message itself carries no id.
template <class Req>
grpc::GrpcRequest<Req> with_task(const std::string& task_id, Req message) {
    grpc::GrpcRequest<Req> request;
    request.metadata.add("x-task-id", task_id);
    request.message = std::move(message);
    return request;
}

// Pads n to twelve digits, so 7 gives an id ending in -000000000007. The result has 36 characters
// and fits the buffer with its terminator.
std::string fresh_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "3c0c9d1e-0000-4000-8000-%012d", n);
    return buf;
}

// One row of the table. A row with a refusal can leave the fields from `operation` on at their
// defaults, since the test does not read them.
struct Case {
    const char* label;
    std::function<Answer(ComputeService&, const std::string&)> call;
    std::optional<std::pair<grpc::Code, std::string>> refusal;  // none: accepted
    // Compared as a whole, level and target included; {ID} is replaced by the case's task id
    // before the comparison.
    Lines lines;  // the compute lines of the call, in order
    proto::Operation::Name operation = proto::Operation::UNKNOWN;
    std::string ve_id, vn_id;        // the accepted task's target
    // Must be set in every accepted row: the test dereferences it without a check.
    std::optional<std::string> end;  // the accepted task's final message
};

// `name` and `path` left out stay unset in the message, whereas an empty string is set as such.
// The VE is fixed, so a request without one has to be built by hand.
proto::MigrateVeRequest migrate(std::string host, std::uint32_t port,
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

// Takes the kind as a plain int and casts it, so that numbers the service must refuse, such as 3
// or -1, can be sent.
proto::CreateVnRequest create(std::string name, int kind, std::uint32_t vlan = 0) {
    proto::CreateVnRequest request;
    request.mutable_vn()->set_name(std::move(name));
    request.mutable_vn()->set_kind(static_cast<proto::Vn_Kind>(kind));
    request.mutable_vn()->set_vlan_tag(vlan);
    return request;
}

// No value gives a request without `vn`; an empty string gives a Vn with an empty name. The two
// are refused with different texts.
proto::DeleteVnRequest remove(std::optional<std::string> name) {
    proto::DeleteVnRequest request;
    if (name) {
        request.mutable_vn()->set_name(*name);
    }
    return request;
}

// Blocks until the answer is there, so a log capture placed around the call holds the request
// step's lines. The same goes for the two helpers below.
Answer call_migrate(ComputeService& c, const std::string& id, proto::MigrateVeRequest m) {
    return korb_test::block_on(c.migrate_ve(with_task(id, std::move(m))));
}
Answer call_create(ComputeService& c, const std::string& id, proto::CreateVnRequest m) {
    return korb_test::block_on(c.create_vn(with_task(id, std::move(m))));
}
Answer call_delete(ComputeService& c, const std::string& id, proto::DeleteVnRequest m) {
    return korb_test::block_on(c.delete_vn(with_task(id, std::move(m))));
}

// The first line of each migrate case that has a VE; the case without one is refused before it is
// written.
const std::string kReceivedMigrate =
    std::string("INFO ComputeService: Received MIGRATE_VE request for: ") + korb_test::kWeb01.uuid;

std::vector<Case> cases() {
    // The length is needed: built from the pointer alone, the string would end at the NUL and hold
    // just "a". The closures copy it because they outlive this function.
    const std::string nul("a\0b", 3);
    const auto invalid = [](std::string m) {
        return std::optional<std::pair<grpc::Code, std::string>>({grpc::Code::InvalidArgument, m});
    };
    // The NUL cases log the "Received" line and no target line, so those checks sit between the
    // two. An empty host and port 0 are not refused: the target reads ":0", the task is
    // registered, and the failure comes from the operation. 4294967295 is the largest 32-bit port
    // value and must be printed unsigned.
    std::vector<Case> out = {
        // MigrateVe.
        {"migrate without ve",
         [](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, proto::MigrateVeRequest());
         },
         invalid("MIGRATE_VE request is missing Ve"),
         {}},
        {"migrate with NUL in host",
         [nul](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, migrate(nul, 1));
         },
         invalid("MigrateVe host must not contain a NUL character"),
         {kReceivedMigrate}},
        {"migrate with NUL in name",
         [nul](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, migrate("h", 1, nul));
         },
         // The name on the target is a VE name: CreateVe's check and text.
         invalid("VE name must not contain '/' or control characters"),
         {kReceivedMigrate}},
        {"migrate with NUL in path",
         [nul](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, migrate("h", 1, std::nullopt, nul));
         },
         invalid("MigrateVe path must not contain a NUL character"),
         {kReceivedMigrate}},
        {"migrate without host and port",
         [](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, migrate("", 0));
         },
         std::nullopt,
         {kReceivedMigrate, "INFO ComputeService: MigrateVe target :0",
          "INFO MIGRATE_VE: Added task {ID} to store"},
         proto::Operation::MIGRATE_VE,
         korb_test::kWeb01.uuid,
         "",
         // The log-in to no host fails; nothing else happens.
         "Operation migrate VM failed: " + hvx::Error::result(HVX_ERR_HOST_UNREACHABLE).display()},
        {"migrate to the highest port with an empty name",
         [](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, migrate("203.0.113.9", 4294967295u, std::string()));
         },
         std::nullopt,
         {kReceivedMigrate, "INFO ComputeService: MigrateVe target 203.0.113.9:4294967295",
          "INFO MIGRATE_VE: Added task {ID} to store"},
         proto::Operation::MIGRATE_VE,
         korb_test::kWeb01.uuid,
         "",
         "Operation migrate VM failed: " + hvx::Error::result(HVX_ERR_HOST_UNREACHABLE).display()},

        // CreateVn.
        {"create without vn",
         [](ComputeService& c, const std::string& id) {
             return call_create(c, id, proto::CreateVnRequest());
         },
         invalid("CreateVn request is missing Vn"),
         {}},
        {"create with an empty name",
         [](ComputeService& c, const std::string& id) { return call_create(c, id, create("", 1)); },
         invalid("VN name is required"),
         {}},
    };
    // The expected lines have the name but no Kind line, since the refusal comes between the two.
    for (int kind : {0, 3, -1}) {
        // The closure copies `kind`; a reference would dangle once the loop moves on.
        out.push_back({"create with an invalid kind",
                       [kind](ComputeService& c, const std::string& id) {
                           return call_create(c, id, create("lan", kind));
                       },
                       invalid("Invalid VN kind"),
                       {"INFO ComputeService: Received CreateVn request for: lan",
                        "INFO CreateVn: Name lan"}});
    }
    const Lines bridged = {"INFO ComputeService: Received CreateVn request for: lan",
                           "INFO CreateVn: Name lan", "INFO CreateVn: Kind BRIDGED"};
    // With two invalid values the kind is reported, and the VLAN tag 70000 is not mentioned.
    out.push_back(
        {"create with an invalid kind and VLAN",
         [](ComputeService& c, const std::string& id) {
             return call_create(c, id, create("lan", 0, 70000));
         },
         invalid("Invalid VN kind"),
         {"INFO ComputeService: Received CreateVn request for: lan", "INFO CreateVn: Name lan"}});
    // 65536 is the first tag refused and 65535, in the next case, the last one accepted. The
    // refused tag gets no log line of its own.
    out.push_back({"create with VLAN 65536",
                   [](ComputeService& c, const std::string& id) {
                       return call_create(c, id, create("lan", 2, 65536));
                   },
                   invalid("VLAN tag 65536 exceeds maximum allowed value (65535)"), bridged});
    // Starts from a copy, so `bridged` itself stays as the refused case needs it. The registration
    // line comes last, after the request's own lines.
    Lines accepted = bridged;
    accepted.push_back("INFO CreateVn: VLAN tag 65535");
    accepted.push_back("INFO CREATE_VN: Added task {ID} to store");
    // The empty string before "lan" is the VE id: a network task has a VN as its target and no VE.
    out.push_back({"create with VLAN 65535",
                   [](ComputeService& c, const std::string& id) {
                       return call_create(c, id, create("lan", 2, 65535));
                   },
                   std::nullopt, accepted, proto::Operation::CREATE_VN, "", "lan",
                   "Operation create VN completed"});

    // DeleteVn.
    out.push_back({"delete without vn",
                   [](ComputeService& c, const std::string& id) {
                       return call_delete(c, id, remove(std::nullopt));
                   },
                   invalid("DeleteVn request is missing Vn"),
                   {}});
    out.push_back({"delete with an empty name",
                   [](ComputeService& c, const std::string& id) {
                       return call_delete(c, id, remove(std::string()));
                   },
                   invalid("VN name is required"),
                   {}});
    // Nothing in the request step looks the name up, and the operation reports completion although
    // no such network exists.
    out.push_back({"delete of a name nobody knows",
                   [](ComputeService& c, const std::string& id) {
                       return call_delete(c, id, remove(std::string("korb-nowhere")));
                   },
                   std::nullopt,
                   {"INFO ComputeService: Received DeleteVn request for: korb-nowhere",
                    "INFO DELETE_VN: Added task {ID} to store"},
                   proto::Operation::DELETE_VN,
                   "",
                   "korb-nowhere",
                   "Operation delete VN completed"});
    return out;
}

// Replaces the first placeholder only, which is enough as no expected line has two; 4 is the
// length of "{ID}". A line without one comes back unchanged.
std::string with_id(std::string line, const std::string& id) {
    if (const auto at = line.find("{ID}"); at != std::string::npos) {
        line.replace(at, 4, id);
    }
    return line;
}

TEST_F(VnMigrateHandlersTest, EachRequestIsRefusedOrAcceptedWithItsLinesAndTarget) {
    int n = 0;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.label);
        // Ids count up from 1, so no case is mistaken for a repeat of an earlier one.
        const std::string id = fresh_id(++n);
        // Accepted tasks stay in the store from case to case, so each case is measured against the
        // count before it and not against zero.
        const std::size_t before = stored_tasks();
        Lines lines;
        // The capture exists only inside this lambda and is read right after the call, which keeps
        // the checks and waits below out of it.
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
        // Comparing whole vectors makes a missing, extra or reordered line fail.
        EXPECT_EQ(lines, want);
        if (c.refusal) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, c.refusal->first);
            EXPECT_EQ(answer.error().message, c.refusal->second);
            // A refusal must leave no task behind, whichever check it came from.
            EXPECT_EQ(stored_tasks(), before);
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().message;
        const proto::Task& task = answer->message.task();
        EXPECT_EQ(task.uuid(), id);
        EXPECT_EQ(task.operation(), c.operation);
        // The answer describes the task as registered; how the operation went is learned only from
        // the update awaited below.
        EXPECT_EQ(task.state(), proto::Task::PENDING);
        EXPECT_EQ(task.ve_id(), c.ve_id);
        EXPECT_EQ(task.vn_id(), c.vn_id);
        EXPECT_EQ(stored_tasks(), before + 1);
        // Waiting here also means that this operation has ended before the next case starts, so
        // cases do not overlap on the simulated host.
        const auto end = final_update(id);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->message, *c.end);
    }
}

TEST_F(VnMigrateHandlersTest, ARepeatedTaskIdIsAnsweredWithTheStoredTaskEvenWhenRefusable) {
    const std::string id = fresh_id(100);
    auto first = call_delete(*compute_, id, remove(std::string("korb-nowhere")));
    ASSERT_TRUE(first);
    // The operation has ended before the first repeat, so its own log lines are not mixed into the
    // captures below.
    ASSERT_TRUE(final_update(id));
    // The last repeat asks for a migration and would be accepted under a new id; here it must
    // start nothing.
    const std::vector<std::function<Answer()>> repeats = {
        [&] { return call_create(*compute_, id, proto::CreateVnRequest()); },
        [&] { return call_create(*compute_, id, create("lan", 0)); },
        [&] { return call_delete(*compute_, id, remove(std::nullopt)); },
        [&] { return call_migrate(*compute_, id, migrate("h", 1)); },
    };
    for (const auto& repeat : repeats) {
        korb_test::LogCapture capture("korb_agent::compute=info");
        auto again = repeat();
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->message.task().operation(), proto::Operation::DELETE_VN);
        EXPECT_EQ(again->message.task().vn_id(), "korb-nowhere");
        const Lines lines = capture.take();
        // Exactly one line: the repeat is answered before the "Received" line or any check could
        // write one.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": Task " + id + " already exists, returning existing task"),
                  std::string::npos)
            << lines[0];
    }
    // The four repeats added nothing to the first task.
    EXPECT_EQ(stored_tasks(), 1u);
}

}  // namespace
