// A StateEvents subscription read on a thread of its own, for the end-to-end tests.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol.grpc.pb.h"

namespace korb_test {

// Every StateEvent of one subscription, in order.
class EventFeed {
  public:
    explicit EventFeed(protocol::Compute::Stub& stub, const char* subscriber) {
        thread_ = std::thread([this, &stub, subscriber] {
            protocol::StateEventSubscription subscription;
            subscription.set_subscriber_id(subscriber);
            auto reader = stub.StateEvents(&context_, subscription);
            protocol::StateEvent event;
            while (reader->Read(&event)) {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
                changed_.notify_all();
            }
            std::lock_guard lock(mutex_);
            status_ = reader->Finish();
            changed_.notify_all();
        });
    }
    ~EventFeed() {
        context_.TryCancel();
        thread_.join();
    }
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    // The next event, waiting at most `limit`; nullopt when the stream ended or time ran out.
    std::optional<protocol::StateEvent> next(
        std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !events_.empty() || status_.has_value(); });
        if (events_.empty()) {
            return std::nullopt;
        }
        auto event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

  private:
    grpc::ClientContext context_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<protocol::StateEvent> events_;
    std::optional<grpc::Status> status_;
    std::thread thread_;
};

}  // namespace korb_test
