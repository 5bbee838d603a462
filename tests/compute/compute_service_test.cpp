// The read operations of ComputeService through a stock grpc++ client and the real transport,
// answered from a store the test fills.
#include "agent/compute/compute_service.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent/grpc/routes.hpp"
#include "common/proto/descriptor_set.hpp"
#include "protocol.grpc.pb.h"
#include "tests/grpc/support.hpp"
#include "tests/net/h2_client.hpp"
#include "tests/net/test_server.hpp"
#include "tests/support/eventually.hpp"

namespace korb_test {
namespace {

namespace pb = korb_common::proto;
using korb_agent::compute::ComputeService;
using namespace std::chrono_literals;

korb_agent::net::Router routes(std::shared_ptr<ComputeService> service) {
    auto reflection =
        korb_agent::grpc::ReflectionService::build({korb_common::proto::protocol_descriptor_set()});
    return korb_agent::grpc::grpc_routes(korb_agent::grpc::ComputeServer(std::move(service)),
                                         *reflection);
}

class ComputeServiceTest : public ::testing::Test {
  protected:
    korb_agent::compute::SharedStore store = korb_agent::compute::make_store();
    korb_agent::runtime::CancellationToken token;
    std::shared_ptr<ComputeService> service =
        std::make_shared<ComputeService>(korb_agent::compute::AppState{std::nullopt, store}, token);
    TestServer server{routes(service)};
    std::unique_ptr<protocol::Compute::Stub> stub =
        protocol::Compute::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(server.port()), ::grpc::InsecureChannelCredentials()));

    void SetUp() override {
        auto s = store->lock();
        pb::Ve ve;
        ve.set_uuid("6b1a3d0e-0000-4000-8000-000000000001");
        ve.set_name("web");
        ve.set_state(pb::VeState(4));
        s->ves.emplace(ve.uuid(), ve);
        pb::Vn vn;
        vn.set_name("Bridged");
        vn.set_vlan_tag(12);
        s->vns.emplace(vn.name(), vn);
        pb::Task task;
        task.set_uuid("7c2b4e1f-0000-4000-8000-000000000002");
        task.set_request_id("r1");
        s->tasks.emplace(task.uuid(), task);
    }

    template <class Resp>
    static std::string show(const ::grpc::Status& status, const Resp& response) {
        return status.ok() ? "OK " + response.ShortDebugString()
                           : std::to_string(status.error_code()) + " " + status.error_message();
    }
};

TEST_F(ComputeServiceTest, SingleItemReads) {
    auto get_ve = [&](const std::string& uuid) {
        ::grpc::ClientContext ctx;
        pb::GetVeRequest rq;
        rq.set_uuid(uuid);
        pb::GetVeResponse rs;
        auto st = stub->GetVe(&ctx, rq, &rs);
        return show(st, rs);
    };
    auto get_vn = [&](std::optional<std::string> name) {
        ::grpc::ClientContext ctx;
        pb::GetVnRequest rq;
        if (name) {
            rq.mutable_vn()->set_name(*name);
        }
        pb::GetVnResponse rs;
        auto st = stub->GetVn(&ctx, rq, &rs);
        return show(st, rs);
    };
    auto get_task = [&](const std::string& uuid) {
        ::grpc::ClientContext ctx;
        ctx.AddMetadata("x-task-id", "7c2b4e1f-0000-4000-8000-000000000002");
        pb::GetTaskRequest rq;
        rq.set_uuid(uuid);
        pb::GetTaskResponse rs;
        auto st = stub->GetTask(&ctx, rq, &rs);
        return show(st, rs);
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {get_ve("6b1a3d0e-0000-4000-8000-000000000001"),
         "OK ve { uuid: \"6b1a3d0e-0000-4000-8000-000000000001\" name: \"web\" state: RUNNING }"},
        {get_ve(""), "3 VE UUID is required"},
        {get_ve("{6b1a3d0e-0000-4000-8000-000000000001}"),
         "5 VE '{6b1a3d0e-0000-4000-8000-000000000001}' not found"},
        {get_ve(" 6b1a3d0e-0000-4000-8000-000000000001"),
         "5 VE ' 6b1a3d0e-0000-4000-8000-000000000001' not found"},
        {get_ve("6B1A3D0E-0000-4000-8000-000000000001"),
         "5 VE '6B1A3D0E-0000-4000-8000-000000000001' not found"},
        {get_vn("Bridged"), "OK vn { name: \"Bridged\" vlan_tag: 12 }"},
        {get_vn(std::nullopt), "3 GetVn request is missing Vn"},
        {get_vn(""), "3 VN name is required"},
        {get_vn("bridged"), "5 VN 'bridged' not found"},
        {get_task("7c2b4e1f-0000-4000-8000-000000000002"),
         "OK task { uuid: \"7c2b4e1f-0000-4000-8000-000000000002\" request_id: \"r1\" }"},
        {get_task(""), "5 Task '' not found"},
    };
    for (const auto& [got, expected] : cases) {
        EXPECT_EQ(got, expected);
    }
    // A read creates no task, whatever its metadata says.
    EXPECT_EQ(store->lock()->tasks.size(), 1u);
}

// A status message repeats at most 1 KiB of what the client sent: the answers to long names
// stay small enough for every client, and each call ends at once.
TEST_F(ComputeServiceTest, NotFoundAnswersRepeatAtMostAKibibyteOfTheName) {
    auto get_ve = [&](const std::string& uuid) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        pb::GetVeRequest rq;
        rq.set_uuid(uuid);
        pb::GetVeResponse rs;
        return show(stub->GetVe(&ctx, rq, &rs), rs);
    };
    auto get_vn = [&](const std::string& name) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        pb::GetVnRequest rq;
        rq.mutable_vn()->set_name(name);
        pb::GetVnResponse rs;
        return show(stub->GetVn(&ctx, rq, &rs), rs);
    };
    auto get_task = [&](const std::string& uuid) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        pb::GetTaskRequest rq;
        rq.set_uuid(uuid);
        pb::GetTaskResponse rs;
        return show(stub->GetTask(&ctx, rq, &rs), rs);
    };
    const std::string kib(1024, 'u');
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Beyond the 1 MiB that a header block may take, as it is and once percent-encoded.
        {get_ve(std::string(1'100'000, 'u')), "5 VE '" + kib + "...' not found"},
        {get_ve(std::string(400 * 1024, '%')),
         "5 VE '" + std::string(1024, '%') + "...' not found"},
        // Beyond what stock clients take in their reply headers.
        {get_vn(std::string(20'000, 'n')), "5 VN '" + std::string(1024, 'n') + "...' not found"},
        {get_task(std::string(200'000, 't')),
         "5 Task '" + std::string(1024, 't') + "...' not found"},
        // Up to 1 KiB, whole.
        {get_ve(kib), "5 VE '" + kib + "' not found"},
    };
    for (const auto& [got, expected] : cases) {
        EXPECT_EQ(got, expected);
    }
}

TEST_F(ComputeServiceTest, ListsAndRefusals) {
    {
        auto s = store->lock();
        for (int i = 0; i < 50; ++i) {
            pb::Ve ve;
            ve.set_uuid("ve-" + std::to_string(i));
            s->ves.emplace(ve.uuid(), ve);
        }
    }
    ::grpc::ClientContext c1, c2, c3;
    pb::ListVesResponse ves;
    pb::ListVnsResponse vns;
    pb::ListTasksResponse tasks;
    ASSERT_TRUE(stub->ListVes(&c1, pb::ListVesRequest(), &ves).ok());
    ASSERT_TRUE(stub->ListVns(&c2, pb::ListVnsRequest(), &vns).ok());
    ASSERT_TRUE(stub->ListTasks(&c3, pb::ListTasksRequest(), &tasks).ok());
    EXPECT_EQ(ves.ves_size(), 51);
    EXPECT_EQ(vns.vns_size(), 1);
    EXPECT_EQ(tasks.tasks_size(), 1);

    auto refused = [&](auto call, auto request) {
        ::grpc::ClientContext ctx;
        ctx.AddMetadata("x-task-id", "7c2b4e1f-0000-4000-8000-000000000002");
        pb::TaskResponse rs;
        auto st = ((*stub).*call)(&ctx, request, &rs);
        return show(st, rs);
    };
    pb::ResetVeRequest reset;
    pb::ResetVeRequest reset_unknown;
    reset_unknown.mutable_ve()->set_uuid("nope");
    EXPECT_EQ(refused(&protocol::Compute::Stub::ResetVe, reset), "3 ResetVe request is missing Ve");
    EXPECT_EQ(refused(&protocol::Compute::Stub::ResetVe, reset_unknown),
              "12 ResetVe is not implemented");
    EXPECT_EQ(refused(&protocol::Compute::Stub::ChangeVeDisk, pb::ChangeVeDiskRequest()),
              "12 ChangeVeDisk is not implemented");
    EXPECT_EQ(refused(&protocol::Compute::Stub::ChangeVeIface, pb::ChangeVeIfaceRequest()),
              "12 ChangeVeIface is not implemented");
    EXPECT_EQ(store->lock()->tasks.size(), 1u);
}

// The body of the answer to a unary call of `method` with the encoded `request`, as it came
// on the wire.
std::string raw_answer(H2Client& client, const std::string& method, const std::string& request) {
    const auto id =
        client.request("POST", "/protocol.Compute/" + method,
                       {{"content-type", "application/grpc"}, {"te", "trailers"}}, frame(request));
    EXPECT_TRUE(client.wait_closed(id)) << method;
    return client.response(id).body;
}

// GetVe and ListVes answer from the stored encodings: the bytes on the wire are those of the
// answer built from copies of the stored messages, for VEs of every shape.
TEST_F(ComputeServiceTest, VeReadsSendTheBytesOfTheAnswersBuiltFromCopies) {
    pb::Ve bare;  // every field at its default, the uuid too
    pb::Ve named;
    named.set_uuid("6b1a3d0e-0000-4000-8000-00000000000a");
    named.set_name("Grüße 日本 ✓");
    named.set_hostname("h\xc3\xa9te");
    named.set_state(pb::VeState(99));  // no name in the schema
    named.mutable_cpu_limit();         // present, empty
    pb::Ve devices;
    devices.set_uuid("6b1a3d0e-0000-4000-8000-00000000000b");
    devices.set_kind(pb::Ve::CT);
    devices.set_memory(std::numeric_limits<std::uint64_t>::max());
    devices.set_vcpus(64);
    devices.set_description(std::string(20'000, 'd'));  // a three-byte length
    devices.mutable_mem_guarantee()->set_value(50);
    devices.set_efi_boot(true);
    for (int i = 0; i < 3; ++i) {
        auto* disk = devices.add_disks();
        disk->set_index(static_cast<unsigned>(i));
        disk->set_path(i == 0 ? "" : "/vz/disk" + std::to_string(i) + ".hdd");
        devices.add_cdroms()->set_index(static_cast<unsigned>(i));
        auto* iface = devices.add_ifaces();
        iface->set_mac("001C42A0B1C" + std::to_string(i));
        iface->add_ips("10.0.0." + std::to_string(i) + "/24");
        iface->add_ips("fe80::" + std::to_string(i) + "/64");
    }
    struct Case {
        const char* name;
        std::vector<pb::Ve> ves;
    };
    const std::vector<Case> cases = {
        {"empty store", {}},
        {"one bare VE", {bare}},
        {"varied VEs", {bare, named, devices}},
    };
    H2Client client(server.port());
    auto call = [&](const std::string& method, const std::string& request) {
        return raw_answer(client, method, request);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::ListVesResponse list;
        std::vector<pb::GetVeResponse> singles;
        {
            auto s = store->lock();
            s->ves.clear();
            for (const auto& ve : c.ves) {
                s->ves.emplace(ve.uuid(), ve);
            }
            for (const auto& [uuid, stored] : s->ves) {
                *list.add_ves() = stored.ve();
                *singles.emplace_back().mutable_ve() = stored.ve();
            }
        }
        EXPECT_EQ(call("ListVes", ""), frame(list.SerializeAsString()));
        for (const auto& single : singles) {
            if (single.ve().uuid().empty()) {
                continue;  // refused: no uuid to look up
            }
            pb::GetVeRequest get;
            get.set_uuid(single.ve().uuid());
            EXPECT_EQ(call("GetVe", get.SerializeAsString()), frame(single.SerializeAsString()))
                << single.ve().uuid();
        }
    }
}

// GetTask and ListTasks answer from the stored encodings: the bytes on the wire are those of
// the answer built from the tasks as they were stored, for tasks of every shape, and a task
// changed in the store is answered in its new form.
TEST_F(ComputeServiceTest, TaskReadsSendTheBytesOfTheAnswersBuiltFromTheTasks) {
    pb::Task bare;  // every field at its default, the uuid too
    pb::Task full;
    full.set_uuid("7c2b4e1f-0000-4000-8000-00000000000a");
    full.set_operation(pb::Operation::START_VE);
    full.set_state(pb::Task::FAILED);
    full.set_result(pb::Result::FAILURE);
    full.set_message("Grüße 日本 ✓: " + std::string(20'000, 'm'));  // a three-byte length
    full.set_node_id("node-1");
    full.set_ve_id("6b1a3d0e-0000-4000-8000-000000000001");
    full.set_request_id("7c2b4e1f-0000-4000-8000-0000000000ff");
    pb::Task vn;
    vn.set_uuid("7c2b4e1f-0000-4000-8000-00000000000b");
    vn.set_operation(pb::Operation_Name(999));  // no name in the schema
    vn.set_state(pb::Task::State(77));
    vn.set_vn_id("");  // the target is set, to an empty name
    struct Case {
        const char* name;
        std::vector<pb::Task> tasks;
    };
    pb::Task big = full;  // its answers go out as prefix and encoding, not one copied frame
    big.set_uuid("7c2b4e1f-0000-4000-8000-00000000000c");
    big.set_message(std::string(1'200'000, 'b'));
    const std::vector<Case> cases = {
        {"empty store", {}},
        {"one bare task", {bare}},
        {"varied tasks", {bare, full, vn}},
        {"answers over 1 MiB", {big, full}},
    };
    H2Client client(server.port());
    auto call = [&](const std::string& method, const std::string& request) {
        return raw_answer(client, method, request);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::ListTasksResponse list;
        std::vector<pb::GetTaskResponse> singles;
        {
            auto s = store->lock();
            s->tasks.clear();
            for (const auto& task : c.tasks) {
                s->tasks.emplace(task.uuid(), task);
            }
            // In map order, each from the list of tasks the store was given.
            for (const auto& [uuid, stored] : s->tasks) {
                for (const auto& task : c.tasks) {
                    if (task.uuid() == uuid) {
                        *list.add_tasks() = task;
                        *singles.emplace_back().mutable_task() = task;
                    }
                }
            }
        }
        ASSERT_EQ(list.tasks_size(), static_cast<int>(c.tasks.size()));
        EXPECT_EQ(call("ListTasks", ""), frame(list.SerializeAsString()));
        for (const auto& single : singles) {
            pb::GetTaskRequest get;
            get.set_uuid(single.task().uuid());
            EXPECT_EQ(call("GetTask", get.SerializeAsString()), frame(single.SerializeAsString()))
                << single.task().uuid();
        }
    }
    // A task that moves on in the store is read in its new form.
    {
        auto s = store->lock();
        auto moved_on = s->tasks.at(full.uuid()).task();
        EXPECT_EQ(moved_on, full);
        moved_on.set_state(pb::Task::COMPLETED);
        moved_on.set_message("");
        s->tasks.at(full.uuid()) = korb_agent::compute::StoredTask(moved_on);
        full.set_state(pb::Task::COMPLETED);
        full.set_message("");
    }
    pb::GetTaskRequest get;
    get.set_uuid(full.uuid());
    pb::GetTaskResponse expected;
    *expected.mutable_task() = full;
    EXPECT_EQ(call("GetTask", get.SerializeAsString()), frame(expected.SerializeAsString()));
}

pb::StateEvent numbered(int i, std::size_t padding = 0) {
    pb::StateEvent e;
    e.set_event_id(std::to_string(i));
    e.set_event_type("ve_changed");
    e.mutable_ve_update()->set_description(std::string(padding, 'x'));
    return e;
}

class StateEventsTest : public ComputeServiceTest {
  protected:
    void connect() {
        auto s = store->lock();
        s->host.emplace().set_uuid("host-1");
        s->server.emplace().set_hostname("srv");
    }

    struct Stream {
        ::grpc::ClientContext ctx;
        std::unique_ptr<::grpc::ClientReader<pb::StateEvent>> reader;
    };
    std::unique_ptr<Stream> subscribe(const std::string& id) {
        auto stream = std::make_unique<Stream>();
        pb::StateEventSubscription sub;
        sub.set_subscriber_id(id);
        stream->reader = stub->StateEvents(&stream->ctx, sub);
        return stream;
    }
    // Every event until the end, and the final status.
    static std::pair<std::vector<pb::StateEvent>, ::grpc::Status> drain(Stream& stream) {
        std::vector<pb::StateEvent> events;
        pb::StateEvent e;
        while (stream.reader->Read(&e)) {
            events.push_back(e);
        }
        return {std::move(events), stream.reader->Finish()};
    }
};

TEST_F(StateEventsTest, RefusedWhileTheStoreIsNotConnected) {
    for (bool host_only : {false, true}) {
        if (host_only) {
            store->lock()->host.emplace().set_uuid("host-1");
        }
        auto stream = subscribe("early");
        auto [events, status] = drain(*stream);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::ABORTED);
        EXPECT_EQ(status.error_message(), "Server state is not ready yet");
    }
    EXPECT_EQ(service->events().receiver_count(), 0u);
}

TEST_F(StateEventsTest, FullStateFirstThenPublishedEventsInOrderUntilShutdown) {
    connect();
    auto a = subscribe("a");
    auto b = subscribe("");
    pb::StateEvent first_a, first_b;
    ASSERT_TRUE(a->reader->Read(&first_a));
    ASSERT_TRUE(b->reader->Read(&first_b));
    for (const auto* first : {&first_a, &first_b}) {
        EXPECT_EQ(first->event_type(), "full_state_update");
        EXPECT_EQ(first->event_id().size(), 36u);
        EXPECT_GT(first->timestamp(), 0);
        ASSERT_TRUE(first->has_state());
        EXPECT_EQ(first->state().host().uuid(), "host-1");
        EXPECT_EQ(first->state().ves_size(), 1);
        EXPECT_EQ(first->state().vns_size(), 1);
        EXPECT_EQ(first->state().tasks_size(), 1);
    }
    EXPECT_NE(first_a.event_id(), first_b.event_id());
    ASSERT_EQ(service->events().receiver_count(), 2u);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(service->events().send(numbered(i)));
    }
    for (auto* stream : {a.get(), b.get()}) {
        for (int i = 0; i < 50; ++i) {
            pb::StateEvent e;
            ASSERT_TRUE(stream->reader->Read(&e));
            EXPECT_EQ(e.event_id(), std::to_string(i));
        }
    }
    // Shutdown: both streams end normally.
    token.cancel();
    for (auto* stream : {a.get(), b.get()}) {
        auto [rest, status] = drain(*stream);
        EXPECT_TRUE(rest.empty());
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
    EXPECT_TRUE(eventually([&] { return service->events().receiver_count() == 0; }, 20s));
}

TEST_F(StateEventsTest, ASubscriberThatStopsReadingIsCutOffAfterItsQueueAndTheRing) {
    connect();
    auto slow = subscribe("slow");
    auto quick = subscribe("quick");
    pb::StateEvent e;
    ASSERT_TRUE(slow->reader->Read(&e));
    ASSERT_TRUE(quick->reader->Read(&e));
    // Far more than the client's buffers, the subscriber queue (100) and the ring (1024) hold.
    constexpr int kPublished = 4000;
    std::vector<pb::StateEvent> quick_events;
    for (int i = 0; i < kPublished; ++i) {
        ASSERT_TRUE(service->events().send(numbered(i, 16 * 1024)));
        // The quick subscriber keeps up: publishing never waits for the slow one.
        ASSERT_TRUE(quick->reader->Read(&e));
        quick_events.push_back(e);
    }
    auto [events, status] = drain(*slow);
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_LT(events.size(), static_cast<std::size_t>(kPublished));
    // What did arrive is the published sequence from its start, without a gap.
    for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(events[i].event_id(), std::to_string(i));
    }
    for (int i = 0; i < kPublished; ++i) {
        ASSERT_EQ(quick_events[static_cast<std::size_t>(i)].event_id(), std::to_string(i));
    }
    EXPECT_TRUE(eventually([&] { return service->events().receiver_count() == 1; }, 20s));
}

// Published events are serialised once and shared by every subscriber: each stream carries,
// in publishing order, exactly the frames of the events serialised one by one.
TEST_F(StateEventsTest, EverySubscriberGetsTheBytesOfEachEventSerialisedInOrder) {
    connect();
    std::vector<pb::StateEvent> published;
    published.emplace_back();  // every field at its default
    {
        pb::StateEvent e;
        e.set_event_id("6b1a3d0e-0000-4000-8000-00000000000a");
        e.set_event_type("ve_state_changed");
        e.set_timestamp(-1);
        e.mutable_ve_state_update()->set_uuid("Grüße 日本 ✓");
        e.mutable_ve_state_update()->set_state(pb::VeState(99));  // no name in the schema
        published.push_back(e);
    }
    published.push_back(numbered(7, 20'000));  // a three-byte length
    for (int i = 0; i < 300; ++i) {            // more than the subscriber queue holds
        published.push_back(numbered(i));
    }
    std::string expected;
    for (const auto& e : published) {
        expected += frame(e.SerializeAsString());
    }

    H2Client client(server.port());
    pb::StateEventSubscription sub;
    std::vector<std::int32_t> ids;
    for (const char* name : {"a", "b"}) {
        sub.set_subscriber_id(name);
        ids.push_back(client.request("POST", "/protocol.Compute/StateEvents",
                                     {{"content-type", "application/grpc"}, {"te", "trailers"}},
                                     frame(sub.SerializeAsString())));
    }
    // The first frame of each (the whole state) is there: both are subscribed.
    auto first_length = [&](std::int32_t id) -> std::optional<std::size_t> {
        const auto& body = client.response(id).body;
        if (body.size() < 5) {
            return std::nullopt;
        }
        const auto n = (std::size_t{static_cast<unsigned char>(body[1])} << 24) |
                       (std::size_t{static_cast<unsigned char>(body[2])} << 16) |
                       (std::size_t{static_cast<unsigned char>(body[3])} << 8) |
                       std::size_t{static_cast<unsigned char>(body[4])};
        if (body.size() < 5 + n) {
            return std::nullopt;
        }
        return 5 + n;
    };
    ASSERT_TRUE(client.run_until([&] { return first_length(ids[0]) && first_length(ids[1]); }));
    ASSERT_EQ(service->events().receiver_count(), 2u);
    for (const auto& e : published) {
        ASSERT_TRUE(service->events().send(e));
    }
    // Everything published is queued or sent before the shutdown ends the streams.
    ASSERT_TRUE(client.run_until([&] {
        return client.response(ids[0]).body.size() == *first_length(ids[0]) + expected.size() &&
               client.response(ids[1]).body.size() == *first_length(ids[1]) + expected.size();
    }));
    token.cancel();
    for (auto id : ids) {
        ASSERT_TRUE(client.wait_closed(id));
        const auto& response = client.response(id);
        pb::StateEvent first;
        ASSERT_TRUE(first.ParseFromString(response.body.substr(5, *first_length(id) - 5)));
        EXPECT_EQ(first.event_type(), "full_state_update");
        EXPECT_TRUE(response.body.substr(*first_length(id)) == expected) << "stream " << id;
        EXPECT_EQ(response.trailers,
                  (std::vector<std::pair<std::string, std::string>>{{"grpc-status", "0"}}));
    }
}

// A subscriber whose client has gone ends at once, with nothing published: its forwarder learns
// of it from the call dropping its queue, not from the next event it would queue.
TEST_F(StateEventsTest, ADepartedClientEndsItsForwarderAtOnce) {
    connect();
    auto stays = subscribe("stays");
    auto gone = subscribe("gone");
    pb::StateEvent e;
    ASSERT_TRUE(stays->reader->Read(&e));
    ASSERT_TRUE(gone->reader->Read(&e));
    ASSERT_EQ(service->events().receiver_count(), 2u);
    gone->ctx.TryCancel();
    (void)gone->reader->Finish();
    EXPECT_TRUE(eventually([&] { return service->events().receiver_count() == 1; }, 20s));
    // The other subscriber goes on.
    ASSERT_TRUE(service->events().send(numbered(0)));
    ASSERT_TRUE(stays->reader->Read(&e));
    EXPECT_EQ(e.event_id(), numbered(0).event_id());
}

}  // namespace
}  // namespace korb_test
