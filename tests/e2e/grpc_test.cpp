// The built agent on the simulated host answered by a stock gRPC client: the Compute service
// and server reflection as the agent itself mounts them.
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/agent_process.hpp"
#include "tests/support/grpc_client.hpp"

namespace {

namespace refl = grpc::reflection::v1;

// Each test gets an agent process and a channel of its own. Members are destroyed in reverse
// order, so the channel goes before the agent it is connected to.
class AgentGrpc : public ::testing::Test {
  protected:
    void SetUp() override {
        // Built here and not as a plain member, so that a failed ASSERT below ends SetUp and gtest
        // skips the test body.
        agent.emplace();
        ASSERT_TRUE(agent->wait_ready()) << agent->out() << agent->err();
        channel = korb_test::grpc_channel(agent->grpc_target());
    }
    std::optional<korb_test::RunningAgent> agent;
    std::shared_ptr<::grpc::Channel> channel;
};

// Each block makes its own ClientContext, since a context serves one call only.
TEST_F(AgentGrpc, ComputeCallsAndUnknownMethodsGetTheirStatuses) {
    auto stub = protocol::Compute::NewStub(channel);
    {
        ::grpc::ClientContext ctx;
        protocol::ListVesResponse response;
        auto status = stub->ListVes(&ctx, protocol::ListVesRequest(), &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
    }
    {
        ::grpc::ClientContext ctx;
        protocol::GetVeResponse response;
        // The default request leaves its uuid empty, which is what the agent refuses here.
        auto status = stub->GetVe(&ctx, protocol::GetVeRequest(), &response);
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "VE UUID is required");
    }
    {
        ::grpc::ClientContext ctx;
        protocol::GetTaskRequest request;
        // The newline tells two paths apart: the status message must give it back raw, while the
        // log must show it as a backslash and an n.
        request.set_uuid("no such\ntask");
        protocol::GetTaskResponse response;
        auto status = stub->GetTask(&ctx, request, &response);
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
        EXPECT_EQ(status.error_message(), "Task 'no such\ntask' not found");
    }
    {
        ::grpc::ClientContext ctx;
        protocol::TaskResponse response;
        auto status = stub->ChangeVeDisk(&ctx, protocol::ChangeVeDiskRequest(), &response);
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(status.error_message(), "ChangeVeDisk is not implemented");
    }
    {
        // A path that no service claims.
        ::grpc::GenericStub generic(channel);
        ::grpc::ClientContext ctx;
        ::grpc::CompletionQueue cq;
        ::grpc::ByteBuffer out;
        ::grpc::Slice empty("", 0);
        ::grpc::ByteBuffer in(&empty, 1);
        // The generic stub takes the path as text, so it can name a method that no generated stub
        // has. Preparing the call does not send it: StartCall must come before Finish.
        auto call = generic.PrepareUnaryCall(&ctx, "/protocol.Other/Nothing", in, &cq);
        ::grpc::Status status;
        call->StartCall();
        // The tag is a mere marker, as the queue carries one call. `out` and `status` are filled
        // by the time Next returns the tag, so they must not be read earlier.
        call->Finish(&out, &status, reinterpret_cast<void*>(1));
        void* tag;
        bool ok;
        ASSERT_TRUE(cq.Next(&tag, &ok));
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    }
    // The client's text reaches the log escaped, on one line.
    EXPECT_TRUE(agent->wait_for_log("Received GetTask request for: no such\\ntask"))
        << agent->out();
    // Checked after the wait above, so the line is already in the output and a raw newline would
    // show.
    EXPECT_EQ(agent->out().find("no such\ntask"), std::string::npos);
}

// A call whose metadata goes beyond the agent's limit on header fields is told so: grpc++ reads
// RESOURCE_EXHAUSTED with the limit and what the call's fields number (its own among them), and
// the channel serves the next call.
TEST_F(AgentGrpc, MetadataBeyondTheLimitIsRefusedWithResourceExhausted) {
    auto stub = protocol::Compute::NewStub(channel);
    {
        ::grpc::ClientContext ctx;
        for (int i = 0; i < 150; ++i)
            ctx.AddMetadata("x-m-" + std::to_string(i), "v");
        protocol::ListVesResponse response;
        const auto status = stub->ListVes(&ctx, protocol::ListVesRequest(), &response);
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
        std::smatch figures;
        const std::string message = status.error_message();
        // The match holds iterators into `message`, hence the named string. A mismatch ends the
        // test before figures[1] is read.
        ASSERT_TRUE(std::regex_match(
            message, figures,
            std::regex(R"(received metadata field count exceeds limit \((\d+) vs\. 100\))")))
            << message;
        EXPECT_GT(std::stoul(figures[1]), 150u) << message;
    }
    ::grpc::ClientContext ctx;
    protocol::ListVesResponse response;
    // Same channel, but a fresh context that carries none of the 150 extra fields.
    const auto status = stub->ListVes(&ctx, protocol::ListVesRequest(), &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
}

// One stream carries both questions, each answered before the next is written.
TEST_F(AgentGrpc, ReflectionListsBothServices) {
    auto reflection = refl::ServerReflection::NewStub(channel);
    ::grpc::ClientContext ctx;
    auto stream = reflection->ServerReflectionInfo(&ctx);
    refl::ServerReflectionRequest request;
    // Setting this field selects the kind of question in the request's oneof; setting another one
    // below replaces it.
    request.set_list_services("");
    ASSERT_TRUE(stream->Write(request));
    refl::ServerReflectionResponse response;
    ASSERT_TRUE(stream->Read(&response));
    // The count must hold before the entries are indexed; their order is checked too.
    ASSERT_EQ(response.list_services_response().service_size(), 2);
    EXPECT_EQ(response.list_services_response().service(0).name(), "protocol.Compute");
    EXPECT_EQ(response.list_services_response().service(1).name(),
              "grpc.reflection.v1.ServerReflection");

    // The symbol is a method, so the server has to find the file that declares its service.
    request.set_file_containing_symbol("protocol.Compute.StateEvents");
    ASSERT_TRUE(stream->Write(request));
    ASSERT_TRUE(stream->Read(&response));
    // An error answer would leave this part of the oneof unset, and the count would be 0.
    ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(), 1);
    // Ends the client's side, so that the server can close the stream and Finish can return its
    // status.
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace
