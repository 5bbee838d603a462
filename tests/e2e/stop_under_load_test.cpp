// The orderly stop under load: the built agent on the simulated host, StateEvents subscribers
// connected and a thousand unary calls in flight (reads, unknown tasks, and VE state
// operations whose SDK jobs take a while), then SIGINT. The agent must exit with status 0,
// every call must end (none left to its deadline), every subscription must end with its
// status, and the SDK must report no live handle when the agent de-initialises it.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/support/agent_process.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;

// The figures of the issue this scenario comes from; with AddressSanitizer on two cores the
// agent handles them in a few seconds.
constexpr int kInFlight = 1000;
constexpr int kSubscribers = 100;
constexpr int kChannels = 4;  // connections the calls are spread over

// VEs of the simulated host's built-in scenario.
const std::vector<std::string> kVes = {korb_test::kWeb01.uuid, korb_test::kDb01.uuid,
                                       korb_test::kWin01.uuid, korb_test::kPaused01.uuid};

// One method path and a request for it, chosen round the mix by `n`.
std::pair<std::string, std::string> call_of(int n) {
    const std::string& ve = kVes[static_cast<std::size_t>(n / 8) % kVes.size()];
    switch (n % 8) {
        case 0: {
            protocol::GetVeRequest r;
            r.set_uuid(ve);
            return {"/protocol.Compute/GetVe", r.SerializeAsString()};
        }
        case 1:
            return {"/protocol.Compute/ListVes", protocol::ListVesRequest().SerializeAsString()};
        case 2: {
            protocol::GetTaskRequest r;
            r.set_uuid("00000000-0000-4000-8000-000000000000");
            return {"/protocol.Compute/GetTask", r.SerializeAsString()};
        }
        case 3:
            return {"/protocol.Compute/ListTasks",
                    protocol::ListTasksRequest().SerializeAsString()};
        case 4: {
            protocol::StartVeRequest r;
            r.mutable_ve()->set_uuid(ve);
            return {"/protocol.Compute/StartVe", r.SerializeAsString()};
        }
        case 5: {
            protocol::PauseVeRequest r;
            r.mutable_ve()->set_uuid(ve);
            return {"/protocol.Compute/PauseVe", r.SerializeAsString()};
        }
        case 6: {
            protocol::ResumeVeRequest r;
            r.mutable_ve()->set_uuid(ve);
            return {"/protocol.Compute/ResumeVe", r.SerializeAsString()};
        }
        default: {
            protocol::StopVeRequest r;
            r.mutable_ve()->set_uuid(ve);
            return {"/protocol.Compute/StopVe", r.SerializeAsString()};
        }
    }
}

// Drives unary calls and StateEvents subscriptions on one completion queue and its thread.
class Load {
  public:
    explicit Load(std::uint16_t port) {
        for (int i = 0; i < kChannels; ++i) {
            ::grpc::ChannelArguments args;
            // A connection of its own per channel.
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            args.SetInt("korb.channel", i);
            channels_.push_back(::grpc::CreateCustomChannel(
                "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args));
            generic_.push_back(std::make_unique<::grpc::GenericStub>(channels_.back()));
        }
        stub_ = protocol::Compute::NewStub(channels_.front());
        thread_ = std::thread([this] { poll(); });
    }
    // Whatever is still open (after a failed check) is cancelled, so that draining the queue
    // does not wait for deadlines.
    ~Load() {
        stop_calling();
        {
            std::lock_guard lock(mutex_);
            for (auto* call : live_)
                call->ctx.TryCancel();
            for (auto& s : subscriptions_)
                s->ctx.TryCancel();
        }
        if (thread_.joinable()) {
            wait([](Load& l) { return l.in_flight() == 0 && l.ended_ == l.subscriptions_.size(); },
                 60s);
        }
        cq_.Shutdown();
        thread_.join();
    }

    void subscribe(int count) {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<Subscription>();
            s->load = this;
            s->request.set_subscriber_id("load-" + std::to_string(i));
            s->ctx.set_deadline(std::chrono::system_clock::now() + 300s);
            s->reader = stub_->PrepareAsyncStateEvents(&s->ctx, s->request, &cq_);
            auto* raw = s.get();
            {
                std::lock_guard lock(mutex_);
                subscriptions_.push_back(std::move(s));
            }
            raw->step = Subscription::Step::Started;
            raw->reader->StartCall(raw);
        }
    }

    // Starts `count` calls; each one that ends starts the next while `keep_going`.
    void start_calls(int count) {
        for (int i = 0; i < count; ++i)
            start_call();
    }
    void stop_calling() { keep_going_ = false; }

    template <class Pred>
    bool wait(Pred pred, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return pred(*this); });
    }
    // Waits until `pred` holds for as long as the load moves (`mark`, a count of it, changes), at
    // the pace of the machine: false once the mark has stayed the same for `stall`.
    template <class Pred, class Mark>
    bool wait_while_progressing(Pred pred, Mark mark, std::chrono::seconds stall) {
        std::unique_lock lock(mutex_);
        return korb_test::while_progressing([&] { return pred(*this); },
                                            [&] { return mark(*this); }, stall,
                                            [&] { changed_.wait_for(lock, 100ms); });
    }

    // Under the lock (inside `wait`'s predicate) or after the work has ended.
    int subscribed() const { return first_events_; }
    int subscriptions_ended() const { return static_cast<int>(ended_); }
    int calls_started() const { return started_; }
    int calls_ended() const { return finished_; }
    int in_flight() const { return started_ - finished_; }
    std::map<int, int> call_codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    std::map<int, std::string> call_messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::map<int, std::string> subscription_messages() {
        std::lock_guard lock(mutex_);
        return end_messages_;
    }
    std::map<int, int> subscription_codes() {
        std::lock_guard lock(mutex_);
        return end_codes_;
    }
    std::pair<int, std::string> calls_lost() {
        std::lock_guard lock(mutex_);
        return {lost_, lost_message_};
    }
    int events_read() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    struct Op {
        virtual ~Op() = default;
        virtual void done(bool ok) = 0;
    };
    struct Call final : Op {
        Load* load = nullptr;
        ::grpc::ClientContext ctx;
        ::grpc::ByteBuffer response;
        ::grpc::Status status;
        std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
        void done(bool) override { load->call_done(this); }
    };
    struct Subscription final : Op {
        enum class Step { Started, Reading, Finishing };
        Load* load = nullptr;
        Step step = Step::Started;
        ::grpc::ClientContext ctx;
        protocol::StateEventSubscription request;
        protocol::StateEvent event;
        ::grpc::Status status;
        bool first = true;
        std::unique_ptr<::grpc::ClientAsyncReader<protocol::StateEvent>> reader;
        void done(bool ok) override { load->subscription_step(this, ok); }
    };

    void start_call() {
        int n;
        {
            std::lock_guard lock(mutex_);
            n = started_++;
        }
        auto [method, bytes] = call_of(n);
        auto* call = new Call();
        call->load = this;
        {
            std::lock_guard lock(mutex_);
            live_.insert(call);
        }
        call->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
        ::grpc::Slice slice(bytes);
        ::grpc::ByteBuffer request(&slice, 1);
        call->reader = generic_[static_cast<std::size_t>(n) % generic_.size()]->PrepareUnaryCall(
            &call->ctx, method, request, &cq_);
        call->reader->StartCall();
        call->reader->Finish(&call->response, &call->status, call);
    }

    void call_done(Call* call) {
        {
            std::lock_guard lock(mutex_);
            ++finished_;
            ++codes_[call->status.error_code()];
            messages_.emplace(call->status.error_code(), call->status.error_message());
            // A call that found no connection never reached the agent (sent after the stop
            // began, or refused by the GOAWAY and retried by the client); any other
            // UNAVAILABLE is a connection lost under a call the agent had accepted.
            if (call->status.error_code() == ::grpc::StatusCode::UNAVAILABLE &&
                call->status.error_message().find("failed to connect") == std::string::npos) {
                if (lost_++ == 0)
                    lost_message_ = call->status.error_message();
            }
            live_.erase(call);
        }
        delete call;
        changed_.notify_all();
        if (keep_going_)
            start_call();
    }

    void subscription_step(Subscription* s, bool ok) {
        using Step = Subscription::Step;
        if (s->step == Step::Finishing) {
            {
                std::lock_guard lock(mutex_);
                ++ended_;
                ++end_codes_[s->status.error_code()];
                end_messages_.emplace(s->status.error_code(), s->status.error_message());
            }
            changed_.notify_all();
            return;
        }
        if (s->step == Step::Reading && ok) {
            std::lock_guard lock(mutex_);
            ++events_;
            if (s->first && s->event.event_type() == "full_state_update")
                ++first_events_;
            s->first = false;
        }
        if (!ok) {
            s->step = Step::Finishing;
            s->reader->Finish(&s->status, s);
        } else {
            s->step = Step::Reading;
            s->reader->Read(&s->event, s);
        }
        changed_.notify_all();
    }

    void poll() {
        void* tag;
        bool ok;
        while (cq_.Next(&tag, &ok))
            static_cast<Op*>(tag)->done(ok);
    }

    std::vector<std::shared_ptr<::grpc::Channel>> channels_;
    std::vector<std::unique_ptr<::grpc::GenericStub>> generic_;
    std::unique_ptr<protocol::Compute::Stub> stub_;
    ::grpc::CompletionQueue cq_;
    std::atomic<bool> keep_going_{true};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    std::set<Call*> live_;
    std::size_t ended_ = 0;
    int first_events_ = 0;
    int events_ = 0;
    int started_ = 0;
    int finished_ = 0;
    int lost_ = 0;
    std::string lost_message_;
    std::map<int, int> codes_;
    std::map<int, int> end_codes_;
    std::map<int, std::string> messages_;  // the first message of each code
    std::map<int, std::string> end_messages_;

    std::thread thread_;
};

TEST(StopUnderLoad, InterruptWithCallsInFlightAndSubscribersEndsEverythingCleanly) {
    korb_test::AgentOptions options;
    options.log_filter = "info,korb_agent::hvx::sdk=trace";
    // Every SDK job takes a while, so that tasks are still running when the stop comes.
    options.control_init = "journal off;job * delay 5";
    std::optional<korb_test::RunningAgent> agent;
    agent.emplace(options);
    ASSERT_TRUE(agent->wait_for_log("ComputeService: Updated Server info in store", 30s))
        << agent->out() << agent->err();
    const std::uint16_t port = agent->port();

    std::map<int, int> codes, end_codes;
    std::map<int, std::string> messages, end_messages;
    int started = 0, ended = 0, events = 0;
    std::pair<int, std::string> lost;
    {
        Load load(port);
        load.subscribe(kSubscribers);
        ASSERT_TRUE(
            load.wait_while_progressing([](Load& l) { return l.subscribed() == kSubscribers; },
                                        [](Load& l) { return l.subscribed(); }, 60s))
            << "subscribed: " << load.subscribed() << ", none more for 60 s";
        load.start_calls(kInFlight);
        // Busy: a first round of calls has been answered and the next thousand are on their way.
        ASSERT_TRUE(
            load.wait_while_progressing([](Load& l) { return l.calls_ended() >= kInFlight; },
                                        [](Load& l) { return l.calls_ended(); }, 60s))
            << "calls ended: " << load.calls_ended() << ", none more for 60 s";

        agent->signal(SIGINT);
        load.stop_calling();
        ASSERT_TRUE(load.wait(
            [](Load& l) {
                return l.calls_ended() == l.calls_started() &&
                       l.subscriptions_ended() == kSubscribers;
            },
            120s))
            << "calls in flight: " << load.in_flight()
            << ", subscriptions ended: " << load.subscriptions_ended();
        codes = load.call_codes();
        end_codes = load.subscription_codes();
        messages = load.call_messages();
        end_messages = load.subscription_messages();
        started = load.calls_started();
        ended = load.subscriptions_ended();
        events = load.events_read();
        lost = load.calls_lost();
    }

    const auto status = agent->wait(60s);
    ASSERT_TRUE(status.has_value()) << "the agent did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                 << agent->err();
    const std::string log = agent->out();

    std::printf(
        "stop under load: %d calls (%d in flight at the interrupt), %d subscribers, "
        "%d events read\n",
        started, kInFlight, ended, events);
    for (const auto& [code, n] : codes)
        std::printf("  calls ending with status %d: %d (%s)\n", code, n, messages[code].c_str());
    for (const auto& [code, n] : end_codes)
        std::printf("  subscriptions ending with status %d: %d (%s)\n", code, n,
                    end_messages[code].c_str());

    // Every call ended on its own, none at its deadline; whatever the agent had accepted got
    // an answer of the service (no reset stream, which the client reads as INTERNAL).
    EXPECT_EQ(codes.count(::grpc::StatusCode::DEADLINE_EXCEEDED), 0u);
    EXPECT_EQ(codes.count(::grpc::StatusCode::INTERNAL), 0u);
    EXPECT_EQ(codes.count(::grpc::StatusCode::UNKNOWN), 0u);
    EXPECT_EQ(lost.first, 0) << lost.second;
    EXPECT_GT(codes[::grpc::StatusCode::OK], 0);
    // Each subscription ended with the stop, cleanly.
    EXPECT_EQ(end_codes[::grpc::StatusCode::OK], kSubscribers);

    // The SDK saw every handle released before it was de-initialised.
    EXPECT_NE(log.find("HVX_SDK: HvxDbg_GetHandlesNum() -> 0"), std::string::npos)
        << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    EXPECT_EQ(log.find("not all handles were freed"), std::string::npos);
    EXPECT_NE(log.find("Web server stopped listening."), std::string::npos);

    agent.reset();
}

}  // namespace
