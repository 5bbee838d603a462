// The body of a server-streaming answer: a bounded queue between the operation that produces
// items and the call that sends them.
//
// The call drains the queue only as fast as the client takes the bytes (the transport's write
// waits while the client is behind), so a stalled client fills the queue and then holds the
// producer in `send` instead of growing memory. When the client goes away the call drops its
// `ServerStream`, and every later `send` fails: that is how the producer learns of it.
//
// A message that goes to many streams at once can be sent as its `SharedEncoding`: it is
// serialised once, the streams share the bytes, and the call frames them as they are.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <korb/expected.hpp>

#include "agent/grpc/status.hpp"
#include "agent/runtime/channel.hpp"

namespace korb_agent::grpc {

// The encoding of one message, made once and shared by every copy: byte for byte what
// serialising the message gives. Copying it copies a pointer.
template <class T>
class SharedEncoding {
  public:
    // NOLINTNEXTLINE: a message converts to its encoding wherever one is taken
    SharedEncoding(const T& message)
        : bytes_(std::make_shared<const std::string>(message.SerializeAsString())) {}

    std::string_view bytes() const noexcept { return *bytes_; }

  private:
    std::shared_ptr<const std::string> bytes_;
};

// A message a stream sends: the message itself, or its shared encoding.
template <class T>
class StreamMessage {
  public:
    // NOLINTNEXTLINE: a message is a stream message
    StreamMessage(T message) : value_(std::in_place_index<0>, std::move(message)) {}
    // NOLINTNEXTLINE: so is an encoding
    StreamMessage(SharedEncoding<T> encoding)
        : value_(std::in_place_index<1>, std::move(encoding)) {}

    // The message, or nullptr when it is given as its encoding.
    const T* message() const noexcept { return std::get_if<0>(&value_); }
    // The encoding, or nullptr when the message is given as itself.
    const SharedEncoding<T>* encoding() const noexcept { return std::get_if<1>(&value_); }

  private:
    std::variant<T, SharedEncoding<T>> value_;
};

// One item of a stream: a message, or a status that ends the call with it.
template <class T>
using StreamItem = korb::Expected<StreamMessage<T>, Status>;

template <class T>
class StreamSender {
  public:
    explicit StreamSender(runtime::Sender<StreamItem<T>> tx) : tx_(std::move(tx)) {}

    // Waits for room; false once the receiving call is gone (the item is dropped).
    runtime::asio::awaitable<bool> send(T message) {
        auto sent = co_await tx_.send(StreamItem<T>(StreamMessage<T>(std::move(message))));
        co_return sent.has_value();
    }
    // Ends the call with `status` after the items sent before it.
    runtime::asio::awaitable<bool> send_status(Status status) {
        auto sent = co_await tx_.send(StreamItem<T>(korb::unexpected(std::move(status))));
        co_return sent.has_value();
    }
    // True once the receiving call is gone.
    bool is_closed() const { return tx_.is_closed(); }

  private:
    runtime::Sender<StreamItem<T>> tx_;
};

template <class T>
class ServerStream {
  public:
    explicit ServerStream(runtime::Receiver<StreamItem<T>> rx) : rx_(std::move(rx)) {}

    // The next item; std::nullopt once every sender is gone and the queue is drained.
    runtime::asio::awaitable<std::optional<StreamItem<T>>> recv() { return rx_.recv(); }
    // An item that is ready now.
    korb::Expected<StreamItem<T>, runtime::TryRecvError> try_recv() { return rx_.try_recv(); }

  private:
    runtime::Receiver<StreamItem<T>> rx_;
};

// A stream holding at most `capacity` (> 0) items that the call has not yet taken.
template <class T>
std::pair<StreamSender<T>, ServerStream<T>> server_stream(std::size_t capacity) {
    auto [tx, rx] = runtime::channel<StreamItem<T>>(capacity);
    return {StreamSender<T>(std::move(tx)), ServerStream<T>(std::move(rx))};
}

}  // namespace korb_agent::grpc
