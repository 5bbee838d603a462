// The list answers of ComputeService are built once per change of the store and shared: two
// reads without a change in between send the same bytes object, a change gives a new answer
// with the new content, and reads (other operations included) change nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "tests/support/block_on.hpp"

namespace korb_test {
namespace {

namespace compute = korb_agent::compute;
namespace grpc = korb_agent::grpc;
namespace pb = korb_common::proto;

// The response frame of the serialised `message`: flag 0, the length big-endian, the bytes.
std::string frame_of(const google::protobuf::Message& message) {
    const std::string bytes = message.SerializeAsString();
    const auto n = static_cast<std::uint32_t>(bytes.size());
    std::string out(1, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(n >> shift));
    }
    return out + bytes;
}

template <class T>
grpc::GrpcRequest<T> request(T message = {}) {
    return {std::move(message), {}, {}};
}

// The frame an operation answered with, as the call would send it.
template <class Resp>
const grpc::ResponseFrame& answer_frame(const grpc::UnaryResult<Resp>& result) {
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(result->encoded.has_value());
    return result->encoded->frame;
}

// Public: the cases of a table reach the fixture through a reference.
class ListAnswersTest : public ::testing::Test {
  public:
    compute::SharedStore store = compute::make_store();
    korb_agent::runtime::CancellationToken token;
    std::shared_ptr<compute::ComputeService> service =
        std::make_shared<compute::ComputeService>(compute::AppState{std::nullopt, store}, token);

    void TearDown() override { token.cancel(); }

    // Every read operation that has something to find, run once: none of them is a change.
    void read_everything() {
        (void)block_on(service->get_ve(request([] {
            pb::GetVeRequest r;
            r.set_uuid("6b1a3d0e-0000-4000-8000-000000000001");
            return r;
        }())));
        (void)block_on(service->get_vn(request([] {
            pb::GetVnRequest r;
            r.mutable_vn()->set_name("Bridged");
            return r;
        }())));
        (void)block_on(service->get_task(request([] {
            pb::GetTaskRequest r;
            r.set_uuid("7c2b4e1f-0000-4000-8000-000000000001");
            return r;
        }())));
    }

    void add_ve(int i) {
        pb::Ve ve;
        ve.set_uuid("6b1a3d0e-0000-4000-8000-00000000000" + std::to_string(i));
        ve.set_name("ve" + std::to_string(i));
        ve.set_memory(1024u * static_cast<unsigned>(i));
        store->lock()->ves.emplace(ve.uuid(), ve);
    }
    void add_vn(int i) {
        pb::Vn vn;
        vn.set_name(i == 1 ? "Bridged" : "vn" + std::to_string(i));
        vn.set_vlan_tag(static_cast<unsigned>(i));
        store->lock()->vns.emplace(vn.name(), vn);
    }
    void add_task(int i) {
        pb::Task task;
        task.set_uuid("7c2b4e1f-0000-4000-8000-00000000000" + std::to_string(i));
        task.set_request_id("r" + std::to_string(i));
        store->lock()->tasks.emplace(task.uuid(), compute::StoredTask(task));
    }
};

TEST_F(ListAnswersTest, SharedUntilTheStoreChanges) {
    struct Case {
        const char* name;
        std::function<void(ListAnswersTest&, int)> add;
        // The list answer's frame as the operation gives it.
        std::function<grpc::ResponseFrame(ListAnswersTest&)> list;
        // The frame of the answer built from copies of what the store holds now.
        std::function<std::string(ListAnswersTest&)> expected;
    };
    const std::vector<Case> cases = {
        {"ListVes", &ListAnswersTest::add_ve,
         [](ListAnswersTest& t) {
             return answer_frame(block_on(t.service->list_ves(request<pb::ListVesRequest>())));
         },
         [](ListAnswersTest& t) {
             pb::ListVesResponse r;
             for (const auto& [uuid, ve] : t.store->read()->ves) {
                 *r.add_ves() = ve.ve();
             }
             return frame_of(r);
         }},
        {"ListVns", &ListAnswersTest::add_vn,
         [](ListAnswersTest& t) {
             return answer_frame(block_on(t.service->list_vns(request<pb::ListVnsRequest>())));
         },
         [](ListAnswersTest& t) {
             pb::ListVnsResponse r;
             for (const auto& [name, vn] : t.store->read()->vns) {
                 *r.add_vns() = vn;
             }
             return frame_of(r);
         }},
        {"ListTasks", &ListAnswersTest::add_task,
         [](ListAnswersTest& t) {
             return answer_frame(block_on(t.service->list_tasks(request<pb::ListTasksRequest>())));
         },
         [](ListAnswersTest& t) {
             pb::ListTasksResponse r;
             for (const auto& [id, task] : t.store->read()->tasks) {
                 *r.add_tasks() = task.task();
             }
             return frame_of(r);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->lock()->ves.clear();
        store->lock()->vns.clear();
        store->lock()->tasks.clear();
        for (int i = 1; i <= 2; ++i) {
            add_ve(i);
            add_vn(i);
            add_task(i);
        }

        const auto first = c.list(*this);
        ASSERT_TRUE(first.shared);
        EXPECT_FALSE(first.too_long);
        EXPECT_EQ(*first.shared, c.expected(*this));
        const std::string first_bytes = *first.shared;

        // No change in between, whatever was read: the very same bytes object.
        read_everything();
        const auto again = c.list(*this);
        ASSERT_TRUE(again.shared);
        EXPECT_EQ(again.shared.get(), first.shared.get());

        // A change: a new answer with the new content; the old one, still held, is untouched.
        c.add(*this, 3);
        const auto changed = c.list(*this);
        ASSERT_TRUE(changed.shared);
        EXPECT_NE(changed.shared.get(), first.shared.get());
        EXPECT_EQ(*changed.shared, c.expected(*this));
        EXPECT_NE(*changed.shared, first_bytes);
        EXPECT_EQ(*first.shared, first_bytes);
        EXPECT_EQ(c.list(*this).shared.get(), changed.shared.get());
    }
}

// The single answers are framed from what the store holds, byte for byte as framing the
// answer built from a copy gives them; an empty store's lists are an empty message's frame.
TEST_F(ListAnswersTest, SingleAnswersAndEmptyListsAreTheFramesOfCopies) {
    EXPECT_EQ(*answer_frame(block_on(service->list_ves(request<pb::ListVesRequest>()))).shared,
              frame_of(pb::ListVesResponse()));
    EXPECT_EQ(*answer_frame(block_on(service->list_vns(request<pb::ListVnsRequest>()))).shared,
              frame_of(pb::ListVnsResponse()));
    add_ve(1);
    add_vn(1);
    add_task(1);
    pb::GetVeRequest get_ve;
    get_ve.set_uuid("6b1a3d0e-0000-4000-8000-000000000001");
    pb::GetVeResponse ve;
    *ve.mutable_ve() = store->read()->ves.begin()->second.ve();
    EXPECT_EQ(answer_frame(block_on(service->get_ve(request(get_ve)))).owned, frame_of(ve));

    pb::GetVnRequest get_vn;
    get_vn.mutable_vn()->set_name("Bridged");
    pb::GetVnResponse vn;
    *vn.mutable_vn() = store->read()->vns.begin()->second;
    EXPECT_EQ(answer_frame(block_on(service->get_vn(request(get_vn)))).owned, frame_of(vn));

    pb::GetTaskRequest get_task;
    get_task.set_uuid("7c2b4e1f-0000-4000-8000-000000000001");
    pb::GetTaskResponse task;
    *task.mutable_task() = store->read()->tasks.begin()->second.task();
    EXPECT_EQ(answer_frame(block_on(service->get_task(request(get_task)))).owned, frame_of(task));
}

}  // namespace
}  // namespace korb_test
