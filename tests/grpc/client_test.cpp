// Units: agent/grpc/routes.hpp, call.hpp and reflection.hpp, seen by a stock client.
// A stock grpc++ client against the agent's gRPC routes on the real transport: unary calls,
// the streaming call (against a fake Compute) and server reflection v1.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "protocol.grpc.pb.h"
#include "tests/grpc/support.hpp"

namespace korb_test {
namespace {

namespace refl = ::grpc::reflection::v1;

// Each test talks to a fresh server over a real channel, so every request and answer crosses the
// socket in encoded form. For the Compute calls a test first sets the fake's answer with
// `configure`, makes the call, then compares what the client received with what the fake recorded.
// The fake's configuration and recorded calls carry over between the blocks of one test.
// Reflection leaves the fake out: it asks its questions one at a time on a single stream and
// compares the answers with the embedded descriptor.
class ClientTest : public ::testing::Test {
  protected:
    // Must stay the first member: `fake` and `channel` are initialised from it, and reverse
    // destruction drops the stub and channel before the server.
    GrpcFixtureServer fixture;
    FakeCompute& fake = *fixture.fake;
    std::shared_ptr<::grpc::Channel> channel = ::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(fixture.server.port()), ::grpc::InsecureChannelCredentials());
    std::unique_ptr<protocol::Compute::Stub> stub = protocol::Compute::NewStub(channel);
};

TEST_F(ClientTest, UnaryCallsAndStatuses) {
    {
        ::grpc::ClientContext ctx;
        ctx.AddMetadata("x-task-id", "3f0c1c52-8d4e-4a49-9d64-7a3c25b1a7a1");
        // A server that never answers then fails the call after ten seconds instead of hanging the
        // test.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        pb::GetVeRequest request;
        request.set_uuid("some-ve");
        pb::GetVeResponse response;
        // The fake echoes a uuid shorter than 1024 bytes, so getting "some-ve" back shows that the
        // request was decoded.
        const auto status = stub->GetVe(&ctx, request, &response);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(response.ve().uuid(), "some-ve");
        const auto calls = fake.calls();
        // Stops the test here on a wrong count, because `calls[0]` on an empty vector would be
        // undefined.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].metadata.get("x-task-id"), "3f0c1c52-8d4e-4a49-9d64-7a3c25b1a7a1");
    }
    {
        // A status message with characters that must be percent-encoded arrives intact.
        const std::string message = "VE '100% {\"odd\"} `name`\twith é' not found";
        // On the wire the percent sign travels as %25, the tab as %09 and the é, two bytes in
        // UTF-8, as %C3%A9.
        fake.configure({.fail_with = kg::Status{kg::Code::NotFound, message}});
        ::grpc::ClientContext ctx;
        pb::ListVesResponse response;
        const auto status = stub->ListVes(&ctx, pb::ListVesRequest(), &response);
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
        EXPECT_EQ(status.error_message(), message);
    }
    {
        // A method the server does not know.
        ::grpc::GenericStub generic(channel);
        ::grpc::ClientContext ctx;
        ::grpc::CompletionQueue cq;
        ::grpc::ByteBuffer out;
        ::grpc::Slice empty("", 0);
        ::grpc::ByteBuffer in(&empty, 1);
        // The generic stub takes the path as text and the message as raw bytes, so no generated
        // method is needed. The single empty slice makes a valid message of length zero.
        auto call = generic.PrepareUnaryCall(&ctx, "/protocol.Compute/UpdateVnConfig", in, &cq);
        ::grpc::Status status;
        call->StartCall();
        // `out` and `status` are filled asynchronously and must live until the queue returns the
        // tag. With one operation pending, the tag's value does not matter.
        call->Finish(&out, &status, reinterpret_cast<void*>(1));
        void* tag;
        bool ok;
        // Blocks until `Finish` completes; `status` has no meaning before that. The outcome of the
        // call is in `status`, not in `ok`.
        ASSERT_TRUE(cq.Next(&tag, &ok));
        EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(status.error_message(), "");
    }
}

TEST_F(ClientTest, StateEventsStream) {
    struct Case {
        const char* name;
        std::size_t events;
        // When empty, the stream ends because the producer returns and its sender goes away;
        // otherwise the producer sends this status after the last event.
        std::optional<kg::Status> end;
        ::grpc::StatusCode code;
    };
    const std::vector<Case> cases = {
        {"many events", 20'000, std::nullopt, ::grpc::StatusCode::OK},
        {"status item", 5, kg::Status{kg::Code::Aborted, "stopped: 50%"},
         ::grpc::StatusCode::ABORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole configuration, so nothing of the previous case remains. The fake
        // copies it when the call arrives, so it has to be set before `StateEvents`.
        fake.configure({.events = c.events, .end_status = c.end});
        ::grpc::ClientContext ctx;
        pb::StateEventSubscription sub;
        sub.set_subscriber_id("client");
        auto reader = stub->StateEvents(&ctx, sub);
        pb::StateEvent event;
        std::size_t n = 0;
        bool in_order = true;
        // `Read` returns false both at a normal end and on an error; only `Finish` tells which it
        // was.
        while (reader->Read(&event)) {
            // Ids count from 0, so a lost, repeated or swapped event breaks the match. One flag
            // gives one failure instead of up to 20'000.
            in_order = in_order && event.event_id() == "event-" + std::to_string(n);
            ++n;
        }
        const auto status = reader->Finish();
        // Catches a stream cut short, which `in_order` cannot: the first 5 of 20'000 events are
        // still in order.
        EXPECT_EQ(n, c.events);
        EXPECT_TRUE(in_order);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.end ? c.end->message : "");
    }
}

// A client that cancels its subscription: the producer learns of it promptly.
TEST_F(ClientTest, CancelledSubscriptionReleasesTheProducer) {
    // Without `hold_open` the stream would end by itself after three events, leaving nothing to
    // cancel.
    fake.configure({.events = 3, .hold_open = true});
    ::grpc::ClientContext ctx;
    auto reader = stub->StateEvents(&ctx, pb::StateEventSubscription());
    pb::StateEvent event;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader->Read(&event));
    }
    ctx.TryCancel();
    // No fourth event is ever sent, so this read can end only through the cancellation.
    EXPECT_FALSE(reader->Read(&event));
    EXPECT_EQ(reader->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
    // The client sees its own cancellation at once, but the producer polls for it on a server
    // thread every 5 ms, hence the wait.
    EXPECT_TRUE(
        eventually([&] { return fake.producer_saw_close.load(); }, std::chrono::seconds(5)));
}

// The FileDescriptorProto of protocol.proto exactly as embedded.
std::string embedded_protocol_file() {
    google::protobuf::FileDescriptorSet set;
    set.ParseFromString(std::string(korb_common::proto::protocol_descriptor_set()));
    // Reflection sends each file as separate bytes, so the file is taken out of the set and
    // serialized alone. It has to be the first in the set.
    return set.file(0).SerializeAsString();
}

TEST_F(ClientTest, Reflection) {
    auto reflection = refl::ServerReflection::NewStub(channel);
    ::grpc::ClientContext ctx;
    auto stream = reflection->ServerReflectionInfo(&ctx);
    // One write, then one read, which keeps questions and answers paired. The checks are EXPECT
    // because ASSERT cannot be used in a lambda that returns a value.
    auto ask = [&](const refl::ServerReflectionRequest& request) {
        EXPECT_TRUE(stream->Write(request));
        refl::ServerReflectionResponse response;
        EXPECT_TRUE(stream->Read(&response));
        EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
        return response;
    };
    // Reused throughout: the kinds of question share a oneof, so setting one clears the one
    // before.
    refl::ServerReflectionRequest request;

    request.set_list_services("");
    auto listed = ask(request);
    ASSERT_EQ(listed.list_services_response().service_size(), 2);
    EXPECT_EQ(listed.list_services_response().service(0).name(), "protocol.Compute");
    EXPECT_EQ(listed.list_services_response().service(1).name(),
              "grpc.reflection.v1.ServerReflection");

    // Lookups that find protocol.proto return its descriptor byte for byte.
    const std::string protocol_file = embedded_protocol_file();
    for (const std::string symbol :
         {"protocol.Compute", "protocol.Compute.StateEvents", "protocol.Server", "protocol.VeState",
          "protocol.Ve.Kind", "protocol.Server.ram_mb"}) {
        SCOPED_TRACE(symbol);
        request.set_file_containing_symbol(symbol);
        auto r = ask(request);
        ASSERT_EQ(r.file_descriptor_response().file_descriptor_proto_size(), 1);
        // Compared with == so that a mismatch does not print the binary descriptor.
        EXPECT_TRUE(r.file_descriptor_response().file_descriptor_proto(0) == protocol_file);
    }
    request.set_file_by_filename("protocol.proto");
    auto by_name = ask(request);
    ASSERT_EQ(by_name.file_descriptor_response().file_descriptor_proto_size(), 1);
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(by_name.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.package(), "protocol");
    // These counts are fixed by hand: a top-level message or a method added to protocol.proto has
    // to be counted here too.
    EXPECT_EQ(file.message_type_size(), 81);
    ASSERT_EQ(file.service_size(), 1);
    EXPECT_EQ(file.service(0).method_size(), 27);
    EXPECT_EQ(file.enum_type(0).name(), "VeState");

    request.set_file_by_filename("reflection_v1.proto");
    auto own = ask(request);
    ASSERT_EQ(own.file_descriptor_response().file_descriptor_proto_size(), 1);
    ASSERT_TRUE(file.ParseFromString(own.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.name(), "reflection_v1.proto");
    EXPECT_EQ(file.package(), "grpc.reflection.v1");

    // `code` is a gRPC status number carried inside the answer: 5 is NOT_FOUND, 3 is
    // INVALID_ARGUMENT.
    struct ErrorCase {
        refl::ServerReflectionRequest request;
        int code;
        std::string message;
    };
    std::vector<ErrorCase> errors(8);
    errors[0].request.set_file_by_filename("Protocol.proto");
    errors[0] = {errors[0].request, 5, "file 'Protocol.proto' not found"};
    errors[1].request.set_file_containing_symbol("grpc.reflection.v1alpha.ServerReflection");
    errors[1] = {errors[1].request, 5,
                 "symbol 'grpc.reflection.v1alpha.ServerReflection' not found"};
    errors[2].request.set_file_containing_symbol("protocol.Nope");
    errors[2] = {errors[2].request, 5, "symbol 'protocol.Nope' not found"};
    errors[3].request.mutable_file_containing_extension()->set_containing_type("protocol.Ve");
    errors[3] = {errors[3].request, 5, "extensions are not supported"};
    // No field of the oneof is set, so the request asks nothing; this is the one case with code 3.
    errors[4] = {refl::ServerReflectionRequest(), 3, "invalid MessageRequest"};
    errors[5].request.set_file_by_filename("");
    errors[5] = {errors[5].request, 5, "file '' not found"};
    // A long name goes into the message whole, as it does into `original_request`: the answer
    // is a message of the body, not a status (the longer one stays within the 4 MiB that the
    // client takes in a message, name and message together).
    errors[6].request.set_file_by_filename(std::string(5000, 'f'));
    errors[6] = {errors[6].request, 5, "file '" + std::string(5000, 'f') + "' not found"};
    // The name comes back twice, in `original_request` and in the error text: about 3'000'000
    // bytes, below the limit of 4'194'304.
    errors[7].request.set_file_containing_symbol(std::string(1'500'000, 's'));
    errors[7] = {errors[7].request, 5, "symbol '" + std::string(1'500'000, 's') + "' not found"};
    for (const auto& e : errors) {
        SCOPED_TRACE(e.message.substr(0, 100));
        auto r = ask(e.request);
        EXPECT_EQ(r.error_response().error_code(), e.code);
        const std::string& message = r.error_response().error_message();
        // A mismatch prints only the size and both ends of the text. The `min` keeps the
        // subtraction from wrapping below zero for messages under 100 bytes.
        EXPECT_TRUE(message == e.message)
            << message.size() << " bytes: " << message.substr(0, 100) << " ... "
            << message.substr(message.size() - std::min<std::size_t>(message.size(), 100));
    }
    // Unlike the lookup by extension above, this gets a regular answer with an empty list, not an
    // error.
    request.set_all_extension_numbers_of_type("protocol.Ve");
    auto numbers = ask(request);
    EXPECT_TRUE(numbers.has_all_extension_numbers_response());
    EXPECT_EQ(numbers.all_extension_numbers_response().extension_number_size(), 0);

    // Tells the server that no more questions follow, so it can end the stream. The OK status
    // shows that the error answers did not fail the call.
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace
}  // namespace korb_test
