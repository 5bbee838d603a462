// A StateEvents subscription through a stock grpc++ client, read on a thread of its own: every
// event of the stream, in order, for a test to take one at a time.
//
//     korb_test::StateEventFeed feed(*stub, "my-test");
//     auto first = feed.next();                   // "full_state_update"
//     ... a request ...
//     auto seen = feed.until([&](const protocol::StateEvent& e) { return ends(e); });
//
// The destructor cancels the call and joins the reader.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol.grpc.pb.h"

namespace korb_test {

class StateEventFeed {
  public:
    StateEventFeed(protocol::Compute::Stub& stub, std::string subscriber) {
        thread_ = std::thread([this, &stub, subscriber = std::move(subscriber)] {
            protocol::StateEventSubscription subscription;
            subscription.set_subscriber_id(subscriber);
            auto reader = stub.StateEvents(&context_, subscription);
            protocol::StateEvent event;
            while (reader->Read(&event)) {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
                changed_.notify_all();
            }
            grpc::Status status = reader->Finish();
            std::lock_guard lock(mutex_);
            status_ = std::move(status);
            changed_.notify_all();
        });
    }
    ~StateEventFeed() {
        context_.TryCancel();
        thread_.join();
    }
    StateEventFeed(const StateEventFeed&) = delete;
    StateEventFeed& operator=(const StateEventFeed&) = delete;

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

    // The events up to and including the first one for which `last` holds; `complete` tells
    // whether that one came (false: the stream ended or an event took longer than `limit`).
    struct Run {
        std::vector<protocol::StateEvent> events;
        bool complete = false;
    };
    Run until(const std::function<bool(const protocol::StateEvent&)>& last,
              std::chrono::seconds limit = std::chrono::seconds(20)) {
        Run run;
        while (auto event = next(limit)) {
            run.events.push_back(std::move(*event));
            if (last(run.events.back())) {
                run.complete = true;
                break;
            }
        }
        return run;
    }

    // The call's status once the stream has ended.
    std::optional<grpc::Status> status() {
        std::lock_guard lock(mutex_);
        return status_;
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
