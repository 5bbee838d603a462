// The mutating-request pipeline in this process: identifiers from the metadata, the repeat check
// before every other step, the PENDING task, refusals that store nothing, and at most one task
// and one started operation per task id however many calls race for it.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/pipeline.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace {

namespace asio = boost::asio;
using namespace korb_agent;
using compute::ComputeService;
using korb_test::eventually;
namespace proto = korb_common::proto;

constexpr const char* kVe = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Counts the operations made, started and gone (dropped unstarted or finished).
struct OperationCounts {
    // The constructor of Gone raises this and its destructor raises gone, so gone equals made
    // exactly when no operation is left waiting or running. The counters are atomic because calls
    // and operations touch them from several threads.
    std::atomic<int> made{0};
    std::atomic<int> started{0};
    std::atomic<int> gone{0};
};

// A token that travels with one operation and reports its end through its destructor. It holds the
// counters by shared_ptr, so they stay alive for as long as an operation still has to report.
struct Gone {
    std::shared_ptr<OperationCounts> counts;
    explicit Gone(std::shared_ptr<OperationCounts> c) : counts(std::move(c)) { ++counts->made; }
    // Moving empties the source's pointer, so however often the token is handed on, one holder is
    // left to count. Declaring this constructor also removes the copy constructor; a copy would
    // raise gone twice for one made.
    Gone(Gone&& other) noexcept : counts(std::move(other.counts)) {}
    ~Gone() {
        // A moved-from token has a null pointer and must stay silent.
        if (counts) {
            ++counts->gone;
        }
    }
};

// The token is taken by value and so lives in the coroutine frame. Destroying the frame raises
// gone whether or not the body ever ran, while started rises only when the body runs; that
// difference is how the tests tell a dropped operation from a finished one.
compute::UnstartedOperation counted_operation(Gone gone) {
    ++gone.counts->started;
    co_return;
}

// A random version-4 UUID in lower-case hyphenated text.
bool is_fresh_v4(const std::string& id) {
    // 32 hex digits and 4 hyphens make 36 characters. Checking this first also keeps the fixed
    // indexes below in range.
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 is the version digit. Index 19 carries the variant, whose top two bits are 10,
    // which leaves the digits 8, 9, a and b.
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = compute::make_store();
        // The service sits in an optional so that it can be built here and destroyed in TearDown
        // at a chosen moment, ahead of the runtime.
        compute_.emplace(compute::AppState{std::nullopt, store}, token_);
        counts_ = std::make_shared<OperationCounts>();
    }
    void TearDown() override {
        // Every operation made has run or been dropped.
        EXPECT_TRUE(eventually([&] { return counts_->gone == counts_->made; }));
        // Cancelling comes after the wait, so the counts above are reached by operations ending by
        // themselves and not by cancellation. The service goes last, while runtime_ still exists.
        token_.cancel();
        compute_.reset();
    }

    // A request through the plain form whose step refuses a request without `ve` and otherwise
    // targets its uuid with a counting operation.
    grpc::UnaryResult<proto::TaskResponse> call(net::Headers metadata, bool with_ve = true,
                                                const std::string& uuid = kVe) {
        grpc::GrpcRequest<proto::StartVeRequest> request;
        request.metadata = std::move(metadata);
        if (with_ve) {
            request.message.mutable_ve()->set_uuid(uuid);
        }
        // The lambda is the request step. The pipeline runs it only for a task id it does not know
        // yet, and hands it the id it has already settled on, which is why that id can never be
        // empty here.
        return compute_->start_task(
            std::move(request), proto::Operation::START_VE,
            [this](proto::StartVeRequest&& message,
                   std::string task_id) -> compute::RequestStepResult {
                EXPECT_FALSE(task_id.empty());
                if (!message.has_ve()) {
                    // Refusing before the operation is built leaves made untouched, so a refused
                    // call can be checked with made == 0.
                    return korb::unexpected(grpc::invalid_argument("no ve"));
                }
                // Building the token raises made right here, in the step, before it is decided
                // whether this call's task is the one that gets registered.
                return compute::PreparedTask{compute::TaskTarget::ve(message.ve().uuid()),
                                             counted_operation(Gone(counts_))};
            });
    }

    // The lock is held by a temporary and released at the end of this statement, so a test may
    // call this between requests without blocking them.
    std::size_t stored_tasks() { return compute_->store()->lock()->tasks.size(); }

    // Members are destroyed in reverse order, so the runtime declared first outlives the token,
    // the service and the counters.
    runtime::Runtime runtime_;
    runtime::CancellationToken token_;
    std::optional<ComputeService> compute_;
    std::shared_ptr<OperationCounts> counts_;
};

// A usable "x-task-id" becomes the store's key exactly as it was written, with no change of case
// or form. A value that is no UUID is not refused; the call gets a fresh id instead.
TEST_F(PipelineTest, TaskIdsAreTakenAsSentOrMadeAfresh) {
    struct Case {
        const char* name;
        std::vector<std::string> values;  // of "x-task-id", in order
        std::optional<std::string> kept;  // nullopt: a fresh v4
    };
    const std::vector<Case> cases = {
        {"braces and upper case kept",
         {"{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
         "{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
        {"urn prefix kept",
         {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950f"},
         "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950f"},
        {"32 hex digits kept",
         {"0f8fad5bd9cb469fa16570867728951A"},
         "0f8fad5bd9cb469fa16570867728951A"},
        {"hyphenated kept",
         {"0f8fad5b-d9cb-469f-a165-708677289510"},
         "0f8fad5b-d9cb-469f-a165-708677289510"},
        {"not a uuid", {"not-a-uuid"}, std::nullopt},
        {"not ASCII", {"0f8fad5b-d9cb-469f-a165-70867728951\xc3\xa9"}, std::nullopt},
        {"absent", {}, std::nullopt},
        {"two values: the first decides",
         {"6f8fad5b-d9cb-469f-a165-70867728950e", "7f8fad5b-d9cb-469f-a165-70867728950e"},
         "6f8fad5b-d9cb-469f-a165-70867728950e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Headers metadata;
        // Adding under the same key repeatedly yields a repeated header, and the last case relies
        // on the order: its first value must win.
        for (const auto& v : c.values) {
            metadata.add("x-task-id", v);
        }
        // The cases share one store, so each compares with the count taken just before it.
        const auto before = stored_tasks();
        auto answer = call(metadata);
        ASSERT_TRUE(answer) << answer.error().message;
        const auto& id = answer->message.task().uuid();
        if (c.kept) {
            EXPECT_EQ(id, *c.kept);
        } else {
            EXPECT_TRUE(is_fresh_v4(id)) << id;
        }
        EXPECT_EQ(stored_tasks(), before + 1);
        EXPECT_TRUE(compute_->store()->lock()->tasks.contains(id));
    }
    // One UUID in two textual forms is two tasks.
    const auto before = stored_tasks();
    ASSERT_TRUE(call({{"x-task-id", "1f8fad5b-d9cb-469f-a165-70867728950e"}}));
    ASSERT_TRUE(call({{"x-task-id", "{1F8FAD5B-D9CB-469F-A165-70867728950E}"}}));
    EXPECT_EQ(stored_tasks(), before + 2);
    // Operations run on their own time, so started may be read only once all of them are gone.
    ASSERT_TRUE(eventually([&] { return counts_->gone == counts_->made; }));
    // No id was repeated here, so nothing was dropped: 8 cases and the 2 calls after them give 10
    // made and 10 started.
    EXPECT_EQ(counts_->started, counts_->made);
}

TEST_F(PipelineTest, ThePendingTaskCarriesTheIdsAndTheVe) {
    const std::string task_id = "2f8fad5b-d9cb-469f-a165-70867728950e";
    // Braces and upper case show that a request id, like a task id, is kept as sent.
    const std::string request_id = "{3F8FAD5B-D9CB-469F-A165-70867728950E}";
    auto answer = call({{"x-task-id", task_id}, {"x-request-id", request_id}});
    ASSERT_TRUE(answer);
    const auto& task = answer->message.task();
    EXPECT_EQ(task.uuid(), task_id);
    EXPECT_EQ(task.operation(), proto::Operation::START_VE);
    EXPECT_EQ(task.state(), proto::Task::PENDING);
    EXPECT_EQ(task.result(), proto::Result::UNKNOWN);
    EXPECT_EQ(task.message(), "");
    EXPECT_EQ(task.node_id(), "");
    EXPECT_EQ(task.target_case(), proto::Task::kVeId);
    EXPECT_EQ(task.ve_id(), kVe);
    EXPECT_EQ(task.request_id(), request_id);
    EXPECT_TRUE(answer->metadata.empty());
    {
        // The guard lives in its own block because the next call needs the same store lock;
        // holding it any longer would block that call.
        auto store = compute_->store()->lock();
        ASSERT_TRUE(store->tasks.contains(task_id));
        EXPECT_EQ(store->tasks.at(task_id).task(), task);
    }
    // A request id that is not a UUID is replaced by a fresh one.
    auto generated = call({{"x-request-id", "request-1"}});
    ASSERT_TRUE(generated);
    EXPECT_TRUE(is_fresh_v4(generated->message.task().request_id()));
    // The second call sent no task id and got a fresh one, so it is a new task with its own
    // operation, which makes two.
    EXPECT_TRUE(eventually([&] { return counts_->started == 2; }));
}

TEST_F(PipelineTest, ARepeatedTaskIdIsAnsweredWithTheStoredTaskBeforeAnyCheck) {
    const std::string task_id = "4f8fad5b-d9cb-469f-a165-70867728950e";
    auto first = call({{"x-task-id", task_id}});
    ASSERT_TRUE(first);
    // The stored task moves on; a repeat sees it as it is now.
    {
        auto store = compute_->store()->lock();
        // Works on a copy of the message and stores a new StoredTask under the same key, all under
        // one lock, so that no call sees a half-changed task.
        auto moved_on = store->tasks.at(task_id).task();
        moved_on.set_state(proto::Task::COMPLETED);
        store->tasks.at(task_id) = compute::StoredTask(moved_on);
    }

    // On its own this request would be refused with "no ve". That it succeeds proves that the
    // lookup by task id runs before the step.
    auto without_ve = call({{"x-task-id", task_id}}, /*with_ve=*/false);
    ASSERT_TRUE(without_ve) << without_ve.error().message;
    EXPECT_EQ(without_ve->message.task().state(), proto::Task::COMPLETED);
    EXPECT_EQ(without_ve->message.task().request_id(), first->message.task().request_id());

    auto unknown_ve = call({{"x-task-id", task_id}}, true, "no-such-ve");
    ASSERT_TRUE(unknown_ve);
    EXPECT_EQ(unknown_ve->message.task().ve_id(), kVe);

    // Another request kind under the same id: the stored START_VE task.
    grpc::GrpcRequest<proto::DeleteVnRequest> other;
    other.metadata.add("x-task-id", task_id);
    auto plain = compute_->start_task(
        std::move(other), proto::Operation::DELETE_VN,
        [](proto::DeleteVnRequest&&, std::string) -> compute::RequestStepResult {
            ADD_FAILURE() << "the request step ran for a repeated task id";
            return korb::unexpected(grpc::internal("unreachable"));
        });
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->message.task().operation(), proto::Operation::START_VE);

    EXPECT_EQ(stored_tasks(), 1u);
    EXPECT_TRUE(eventually([&] { return counts_->gone == counts_->made; }));
    // The repeat with "no-such-ve" does carry a ve, so its step would have made a second operation
    // had it run. One made for four calls shows that the step ran only for the first.
    EXPECT_EQ(counts_->made, 1);
    EXPECT_EQ(counts_->started, 1);
}

TEST_F(PipelineTest, ARefusedCallStoresNothingAndTheSameIdIsNewAfterwards) {
    const std::string task_id = "5f8fad5b-d9cb-469f-a165-70867728950e";
    auto refused = call({{"x-task-id", task_id}}, /*with_ve=*/false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, grpc::Code::InvalidArgument);
    EXPECT_EQ(refused.error().message, "no ve");
    EXPECT_EQ(stored_tasks(), 0u);
    EXPECT_EQ(counts_->made, 0);

    // The refusal left no trace of the id, so the same id with a ve is treated as a first call and
    // is not answered as a repeat.
    auto retried = call({{"x-task-id", task_id}});
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->message.task().uuid(), task_id);
    EXPECT_EQ(retried->message.task().state(), proto::Task::PENDING);
    EXPECT_EQ(stored_tasks(), 1u);
}

TEST_F(PipelineTest, AVnTargetAndNoTargetAreKeptAsTheStepGivesThem) {
    for (const bool vn : {true, false}) {
        // No metadata is set, so both rounds get task ids of their own and the second is not taken
        // for a repeat of the first.
        grpc::GrpcRequest<proto::DeleteVnRequest> request;
        auto answer = compute_->start_task(
            std::move(request), proto::Operation::DELETE_VN,
            [&](proto::DeleteVnRequest&&, std::string) -> compute::RequestStepResult {
                std::optional<compute::TaskTarget> target;
                if (vn) {
                    target = compute::TaskTarget::vn("lan");
                }
                return compute::PreparedTask{target, counted_operation(Gone(counts_))};
            });
        ASSERT_TRUE(answer);
        const auto& task = answer->message.task();
        EXPECT_EQ(task.operation(), proto::Operation::DELETE_VN);
        if (vn) {
            EXPECT_EQ(task.target_case(), proto::Task::kVnId);
            EXPECT_EQ(task.vn_id(), "lan");
        } else {
            EXPECT_EQ(task.target_case(), proto::Task::TARGET_NOT_SET);
        }
    }
}

// Many calls with one fresh task id at once: one task, one operation started; every other call
// answers with the winner's task and its operation is dropped unstarted.
TEST_F(PipelineTest, ConcurrentCallsWithOneFreshIdMakeOneTaskAndOneOperation) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        // The prefix has 24 characters and the round number is padded to 12 digits, so with the
        // final NUL 37 of the 40 bytes are used. The padding keeps every id a well-formed UUID,
        // which the pipeline takes as sent.
        char id[40];
        std::snprintf(id, sizeof id, "8f8fad5b-d9cb-469f-a165-%012d", round);
        // Holds the threads back until all 8 have arrived, so that their calls really overlap
        // instead of running one after another.
        std::barrier start(kThreads);
        // Sized in advance so that each thread writes to its own element; no lock is needed and
        // nothing is reallocated meanwhile.
        std::vector<std::string> answered(kThreads);
        std::vector<std::string> request_ids(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop changes it while threads run. The
            // rest is captured by reference, which holds because every thread is joined before the
            // round ends.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                auto answer = call({{"x-task-id", id}});
                if (answer) {
                    answered[t] = answer->message.task().uuid();
                    request_ids[t] = answer->message.task().request_id();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int t = 0; t < kThreads; ++t) {
            // A call that failed left its slot empty and is caught here as well.
            ASSERT_EQ(answered[t], id);
            // Every answer is the one registered task.
            ASSERT_EQ(request_ids[t], request_ids[0]);
        }
    }
    EXPECT_EQ(stored_tasks(), static_cast<std::size_t>(kRounds));
    // A losing call may have run its step before it found the id taken, so made can exceed 100.
    // Waiting for gone to catch up makes sure no late start is missed by the next check.
    ASSERT_TRUE(eventually([&] { return counts_->gone == counts_->made; }));
    EXPECT_EQ(counts_->started, kRounds);
}

}  // namespace
