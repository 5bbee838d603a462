// RecordingWriter: a response writer that keeps what a handler answered, for handlers run
// without a connection.
//
//     korb_test::RecordingWriter w;
//     korb_test::block_on(router.handle(request, w));
//     EXPECT_EQ(w.status, 200u);
//     EXPECT_EQ(w.headers.get("content-type").value_or(""), "application/json");
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agent/net/http_model.hpp"

namespace korb_test {

// Nothing here waits on a connection: each coroutine runs straight to its co_return once awaited,
// so a handler driven by block_on is held up only by its own work.
class RecordingWriter final : public korb_agent::net::ResponseWriter {
  public:
    // Stays 0 until send_head, which tells a handler that never answered from one that did.
    unsigned status = 0;
    korb_agent::net::Headers headers;
    std::string body;

    korb_agent::net::Awaitable<korb_agent::net::StreamResult<void>> send_head(
        korb_agent::net::ResponseHead head, bool) override {
        status = head.status;
        headers = std::move(head.headers);
        sent_ = true;
        co_return korb_agent::net::StreamResult<void>{};
    }
    korb_agent::net::Awaitable<korb_agent::net::StreamResult<void>> write(
        std::string data) override {
        // Pieces are joined in call order, so a streamed answer compares like one sent whole.
        body += data;
        co_return korb_agent::net::StreamResult<void>{};
    }
    // Trailers are dropped, and neither the body nor sent_ changes.
    korb_agent::net::Awaitable<korb_agent::net::StreamResult<void>> finish(
        korb_agent::net::Headers) override {
        co_return korb_agent::net::StreamResult<void>{};
    }
    bool head_sent() const override { return sent_; }
    // Turns true with the head, not with finish.
    bool complete() const override { return sent_; }
    std::optional<korb_agent::net::StreamError> gone() const override { return std::nullopt; }
    korb_agent::net::Awaitable<korb_agent::net::StreamError> wait_gone() override {
        co_return korb_agent::net::StreamError{};
    }

  private:
    bool sent_ = false;
};

}  // namespace korb_test
