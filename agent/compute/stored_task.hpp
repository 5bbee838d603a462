// StoredTask: one task as the store keeps it, as its encoding only.
//
// The store keeps every task for the life of the process (a repeated task id answers with the
// stored task), so a task is held in its most compact form: one block with the message's
// encoding instead of the message object with a heap block per text field. The read operations
// answer with the bytes as they are; a change decodes the task, changes it and encodes it again.
#pragma once

#include <string>
#include <string_view>

#include "agent/runtime/fatal.hpp"
#include "common/proto/messages.hpp"

namespace korb_agent::compute {

namespace proto = korb_common::proto;

class StoredTask {
  public:
    explicit StoredTask(const proto::Task& task) : encoded_(proto::encode(task)) {}

    // The task, decoded from its encoding.
    proto::Task task() const {
        proto::Task task;
        if (!task.ParseFromArray(encoded_.data(), static_cast<int>(encoded_.size()))) {
            runtime::fatal("a stored task does not decode");
        }
        return task;
    }

    // The message's encoding, byte for byte what serialising `task()` gives (the message has
    // no map field, so its encoding is deterministic).
    std::string_view encoded() const noexcept { return encoded_; }

  private:
    std::string encoded_;
};

}  // namespace korb_agent::compute
