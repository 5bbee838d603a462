// The failure of a send: the receiving side is gone (or the queue is full, for `try_send`).
// The value comes back to the caller, who decides how to release it.
#pragma once

#include <string>
#include <utility>

namespace korb_agent::runtime {

template <class T>
struct SendError {
    T value;
    // Display text, as for every closed channel.
    static std::string message() { return "channel closed"; }
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;
    bool is_full() const noexcept { return kind == Kind::Full; }
    bool is_closed() const noexcept { return kind == Kind::Closed; }
    std::string message() const { return is_full() ? "channel full" : "channel closed"; }
};

}  // namespace korb_agent::runtime
