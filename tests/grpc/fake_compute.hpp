// A Compute implementation for the call-handling tests: it records every call it receives and
// answers from what the test set up.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/grpc/compute.hpp"
#include "agent/runtime/spawn.hpp"

#include "tests/support/eventually.hpp"

namespace korb_test {

namespace kg = korb_agent::grpc;
namespace pb = korb_common::proto;

struct RecordedCall {
    std::string method;
    std::string request;  // the decoded request, encoded again
    korb_agent::net::Headers metadata;
};

class FakeCompute : public kg::Compute {
  public:
    // What the fake answers. Tests set it between calls; the server's threads read it under the
    // lock (sockets give no happens-before that ThreadSanitizer can see).
    struct Config {
        // Every operation answers this status when set.
        std::optional<kg::Status> fail_with;
        // StateEvents: how many events the producer sends, and what ends the stream.
        std::size_t events = 0;
        std::optional<kg::Status> end_status;  // a status item after the events
        bool hold_open = false;                // keep the stream open after the events
    };
    void configure(Config config) {
        std::lock_guard lock(mutex_);
        config_ = std::move(config);
    }

    std::atomic<std::size_t> events_sent{0};
    std::atomic<bool> producer_done{false};
    std::atomic<bool> producer_saw_close{false};

    std::vector<RecordedCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t call_count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    // Waits (a little) until `n` calls have been recorded.
    bool wait_calls(std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return eventually([&] { return call_count() >= n; }, timeout);
    }

#define KORB_FAKE_UNARY(Method, op, Req, Resp)                                                 \
    korb_agent::net::Awaitable<kg::UnaryResult<pb::Resp>> op(kg::GrpcRequest<pb::Req> request) \
        override {                                                                             \
        const auto config = record(#Method, request.message, request.metadata);                \
        if (config.fail_with) {                                                                \
            co_return korb::unexpected(*config.fail_with);                                     \
        }                                                                                      \
        co_return answer<pb::Resp>(request.message);                                           \
    }
    KORB_COMPUTE_UNARY_METHODS(KORB_FAKE_UNARY)
#undef KORB_FAKE_UNARY

    korb_agent::net::Awaitable<kg::StateEventsResult> state_events(
        kg::GrpcRequest<pb::StateEventSubscription> request) override {
        const auto config = record("StateEvents", request.message, request.metadata);
        if (config.fail_with) {
            co_return korb::unexpected(*config.fail_with);
        }
        auto [tx, stream] = kg::server_stream<pb::StateEvent>(100);
        (void)korb_agent::runtime::spawn("fake_events", produce(std::move(tx), config));
        co_return kg::GrpcResponse<kg::StateEventStream>(std::move(stream));
    }

    // The event number i, as the producer sends it.
    static pb::StateEvent event(std::size_t i) {
        pb::StateEvent e;
        e.set_event_id("event-" + std::to_string(i));
        e.set_event_type("ve_state_changed");
        e.set_timestamp(i);
        return e;
    }

  private:
    korb_agent::net::Awaitable<void> produce(kg::StreamSender<pb::StateEvent> tx, Config config) {
        for (std::size_t i = 0; i < config.events; ++i) {
            if (!co_await tx.send(event(i))) {
                producer_saw_close = true;
                producer_done = true;
                co_return;
            }
            ++events_sent;
        }
        if (config.end_status) {
            (void)co_await tx.send_status(*config.end_status);
        }
        if (config.hold_open) {
            // Stay until the call drops the stream.
            while (!tx.is_closed()) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                            std::chrono::milliseconds(5));
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            producer_saw_close = true;
        }
        producer_done = true;
    }

    template <class Resp, class Req>
    static Resp answer(const Req& request) {
        Resp response;
        if constexpr (std::is_same_v<Req, pb::GetVeRequest>) {
            // Echo, so that tests see what was decoded; a long text as its length.
            const auto& uuid = request.uuid();
            response.mutable_ve()->set_uuid(
                uuid.size() < 1024 ? uuid : "length " + std::to_string(uuid.size()));
        }
        return response;
    }

    Config record(std::string method, const google::protobuf::Message& request,
                  const korb_agent::net::Headers& metadata) {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(method), request.SerializeAsString(), metadata});
        return config_;
    }

    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
    Config config_;
};

}  // namespace korb_test
