// A management system polling a host of thousands of VMs, the built agent on the simulated host.
// ListVes hands every call the one encoding of the host (some 1 MB here) until the host
// changes, so what the agent holds for answers not yet taken is that encoding once, however many
// calls read it: a client that reads every answer as it comes is never refused, whatever the
// number of calls it has in flight, and clients that take nothing of theirs get nobody else
// refused.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/net/h2_client.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/grpc_frame.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/many_vms.hpp"
#include "tests/support/temp_path.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kVms = 3000;

// Unary calls started all at once on one channel (one connection); every answer is read as it
// comes. What each call ended with.
struct Outcome {
    std::map<int, int> codes;  // status code -> calls
    std::string first_failure;
    std::size_t smallest_list = 0;  // of the ListVes answers, in VEs
};

Outcome call_all(::grpc::GenericStub& stub,
                 const std::vector<std::pair<std::string, std::string>>& calls) {
    struct Call {
        ::grpc::ClientContext ctx;
        ::grpc::ByteBuffer response;
        ::grpc::Status status;
        std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
    };
    ::grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<Call>> started;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto& call = started.emplace_back(std::make_unique<Call>());
        call->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
        ::grpc::Slice slice(calls[i].second);
        ::grpc::ByteBuffer request(&slice, 1);
        call->reader = stub.PrepareUnaryCall(&call->ctx, calls[i].first, request, &cq);
        call->reader->StartCall();
        call->reader->Finish(&call->response, &call->status, reinterpret_cast<void*>(i));
    }
    Outcome out;
    out.smallest_list = static_cast<std::size_t>(kVms) + 1;
    for (std::size_t done = 0; done < calls.size(); ++done) {
        void* tag = nullptr;
        bool ok = false;
        if (!cq.Next(&tag, &ok))
            break;
        auto& call = *started[reinterpret_cast<std::size_t>(tag)];
        ++out.codes[call.status.error_code()];
        if (!call.status.ok() && out.first_failure.empty())
            out.first_failure = call.status.error_message();
        if (call.status.ok() &&
            calls[reinterpret_cast<std::size_t>(tag)].first == "/protocol.Compute/ListVes") {
            std::vector<::grpc::Slice> slices;
            (void)call.response.Dump(&slices);
            std::string bytes;
            for (const auto& s : slices)
                bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
            protocol::ListVesResponse list;
            if (list.ParseFromString(bytes)) {
                out.smallest_list =
                    std::min(out.smallest_list, static_cast<std::size_t>(list.ves_size()));
            }
        }
    }
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
    return out;
}

// `lists` ListVes calls with a GetVe after every tenth.
std::vector<std::pair<std::string, std::string>> a_wave(int lists) {
    std::vector<std::pair<std::string, std::string>> calls;
    for (int i = 0; i < lists; ++i) {
        calls.emplace_back("/protocol.Compute/ListVes",
                           protocol::ListVesRequest().SerializeAsString());
        if (i % 10 == 9) {
            protocol::GetVeRequest get;
            get.set_uuid(korb_test::many_vms_uuid(i));
            calls.emplace_back("/protocol.Compute/GetVe", get.SerializeAsString());
        }
    }
    return calls;
}

class LargeHost : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(scenario_.path()) << korb_test::many_vms_scenario(kVms, "fleet-vm");
        agent_.emplace(korb_test::AgentOptions{
            .log_filter = "info,http_server=debug",
            .scenario = scenario_.path(),
        });
        ASSERT_TRUE(agent_->wait_for_log("ComputeService: Updated Server info in store", 60s))
            << agent_->out() << agent_->err();
        channel_ =
            ::grpc::CreateChannel(agent_->grpc_target(), ::grpc::InsecureChannelCredentials());
        stub_.emplace(channel_);
    }

    // The agent's transport lines that tell of a connection held back.
    std::string held_back_lines() const {
        std::string held;
        for (const auto& line : korb_test::log_lines(agent_->out())) {
            if (line.find("no new work until it takes some") != std::string::npos)
                held += line + "\n";
        }
        return held;
    }

    korb_test::TempFile scenario_{"large_host_scenario"};
    std::optional<korb_test::RunningAgent> agent_;
    std::shared_ptr<::grpc::Channel> channel_;
    std::optional<::grpc::GenericStub> stub_;
};

// Waves of 200 ListVes at once on one connection, GetVe calls among them, every answer read as
// it comes: all of them answered, each list whole.
TEST_F(LargeHost, AClientThatReadsEveryAnswerIsNeverRefused) {
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        const auto calls = a_wave(200);
        const auto outcome = call_all(*stub_, calls);
        EXPECT_EQ(outcome.codes, (std::map<int, int>{{0, static_cast<int>(calls.size())}}))
            << outcome.first_failure << "\n"
            << held_back_lines();
        EXPECT_EQ(outcome.smallest_list, static_cast<std::size_t>(kVms));
    }
}

// Five connections that take nothing of 100 ListVes each (windows of 0): they hold the one
// encoding, and an ordinary client beside them is served in full.
TEST_F(LargeHost, ClientsThatTakeNothingGetNobodyElseRefused) {
    std::vector<std::unique_ptr<korb_test::H2Client>> deaf;
    for (int c = 0; c < 5; ++c) {
        auto& client = deaf.emplace_back(std::make_unique<korb_test::H2Client>(
            agent_->port(),
            std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true));
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 100; ++i) {
            ids.push_back(
                client->request("POST", "/protocol.Compute/ListVes",
                                {{"content-type", "application/grpc"}, {"te", "trailers"}},
                                korb_test::frame(protocol::ListVesRequest().SerializeAsString())));
        }
        // Each call's answer has begun (its head), none has been taken: for as long as heads
        // keep coming, at the pace of the machine.
        ASSERT_TRUE(client->run_while_receiving(
            [&] {
                return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) {
                    return client->response(id).header_blocks > 0;
                });
            },
            60s))
            << "deaf client " << c << " was refused:\n"
            << held_back_lines();
    }
    const auto calls = a_wave(100);
    const auto outcome = call_all(*stub_, calls);
    EXPECT_EQ(outcome.codes, (std::map<int, int>{{0, static_cast<int>(calls.size())}}))
        << outcome.first_failure << "\n"
        << held_back_lines();
    EXPECT_EQ(outcome.smallest_list, static_cast<std::size_t>(kVms));
    EXPECT_EQ(held_back_lines(), "");
}

}  // namespace
