// The read operations of ComputeService through a stock grpc++ client and the real transport,
// answered from a store the test fills.
#include "agent/compute/compute_service.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/grpc/routes.hpp"
#include "common/proto/descriptor_set.hpp"
#include "protocol.grpc.pb.h"
#include "tests/net/test_server.hpp"

namespace korb_test {
namespace {

namespace pb = korb_common::proto;
using korb_agent::compute::ComputeService;

// A real ComputeService runs behind the router, and the test and the service share one store.
// `SetUp` puts one VE, one VN and one task into it, and the tests read them back through the
// client. Most results are turned into one line of text by `show`, so a single comparison covers
// the status code, the message and the response. Both tests end by checking that the number of
// tasks has not changed.
korb_agent::net::Router routes(std::shared_ptr<ComputeService> service) {
    auto reflection =
        korb_agent::grpc::ReflectionService::build({korb_common::proto::protocol_descriptor_set()});
    return korb_agent::grpc::grpc_routes(korb_agent::grpc::ComputeServer(std::move(service)),
                                         *reflection);
}

class ComputeServiceTest : public ::testing::Test {
  protected:
    // Declared before `server`, whose service is built from it; entries added later through this
    // handle are what the service reads.
    korb_agent::compute::SharedStore store = korb_agent::compute::make_store();
    TestServer server{routes(std::make_shared<ComputeService>(store))};
    std::unique_ptr<protocol::Compute::Stub> stub =
        protocol::Compute::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(server.port()), ::grpc::InsecureChannelCredentials()));

    void SetUp() override {
        // The server is already running at this point, so the store is filled under its lock.
        auto s = store->lock();
        pb::Ve ve;
        ve.set_uuid("6b1a3d0e-0000-4000-8000-000000000001");
        ve.set_name("web");
        // Value 4 is the one that the expected text prints as RUNNING.
        ve.set_state(pb::VeState(4));
        // The key repeats the uuid inside the message, while VNs are keyed by name. An entry added
        // under another key would not be found by its own id.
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
        // A failure starts with the numeric code, as in "5 VN 'bridged' not found", and a success
        // with "OK", so the two cannot be confused.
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
        // Without a name the submessage stays absent, which the service reports differently from a
        // VN that is present with an empty name.
        if (name) {
            rq.mutable_vn()->set_name(*name);
        }
        pb::GetVnResponse rs;
        auto st = stub->GetVn(&ctx, rq, &rs);
        return show(st, rs);
    };
    auto get_task = [&](const std::string& uuid) {
        ::grpc::ClientContext ctx;
        // Names a task that exists, yet the lookup goes by the uuid in the request: an empty uuid
        // is still answered with "not found".
        ctx.AddMetadata("x-task-id", "7c2b4e1f-0000-4000-8000-000000000002");
        pb::GetTaskRequest rq;
        rq.set_uuid(uuid);
        pb::GetTaskResponse rs;
        auto st = stub->GetTask(&ctx, rq, &rs);
        return show(st, rs);
    };
    // The calls run while this table is built. Ids match exactly: braces, a leading space or upper
    // case give code 5, with the text quoted as it was sent. An empty VE uuid is refused with code
    // 3, but an empty task uuid is just not found.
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

TEST_F(ComputeServiceTest, ListsAndRefusals) {
    {
        // The inner scope releases the lock before the calls below, whose handlers read the same
        // store.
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
    // The 50 added here plus "web" from `SetUp`.
    EXPECT_EQ(ves.ves_size(), 51);
    EXPECT_EQ(vns.vns_size(), 1);
    EXPECT_EQ(tasks.tasks_size(), 1);

    // Takes a pointer to a stub method, so one lambda serves operations with different request
    // types. `*stub` is spelled out because `unique_ptr` has no `->*` operator.
    auto refused = [&](auto call, auto request) {
        ::grpc::ClientContext ctx;
        ctx.AddMetadata("x-task-id", "7c2b4e1f-0000-4000-8000-000000000002");
        pb::TaskResponse rs;
        auto st = ((*stub).*call)(&ctx, request, &rs);
        return show(st, rs);
    };
    pb::ResetVeRequest reset;
    pb::ResetVeRequest reset_unknown;
    // No such VE exists, yet the answer is 12 and not 5: after checking that a VE is given,
    // ResetVe refuses without reporting an unknown one.
    reset_unknown.mutable_ve()->set_uuid("nope");
    EXPECT_EQ(refused(&protocol::Compute::Stub::ResetVe, reset), "3 ResetVe request is missing Ve");
    EXPECT_EQ(refused(&protocol::Compute::Stub::ResetVe, reset_unknown),
              "12 ResetVe is not implemented");
    // An empty request gets 12 straight away here, where ResetVe first complains about the missing
    // VE.
    EXPECT_EQ(refused(&protocol::Compute::Stub::ChangeVeDisk, pb::ChangeVeDiskRequest()),
              "12 ChangeVeDisk is not implemented");
    EXPECT_EQ(refused(&protocol::Compute::Stub::ChangeVeIface, pb::ChangeVeIfaceRequest()),
              "12 ChangeVeIface is not implemented");
    // The refused calls carried a task id as well, and none of them left a task behind.
    EXPECT_EQ(store->lock()->tasks.size(), 1u);
}

}  // namespace
}  // namespace korb_test
