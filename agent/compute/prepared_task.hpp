// What the request step of the mutating-request pipeline (pipeline.hpp) hands back for an
// accepted request: the task's target and its operation, created and not yet started.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include <korb/expected.hpp>

#include "agent/grpc/status.hpp"

namespace korb_agent::compute {

// Whom a task is about: a VE (`ve_id`) or a VN (`vn_id`).
struct TaskTarget {
    enum class Kind { Ve, Vn };
    Kind kind;
    std::string id;

    static TaskTarget ve(std::string uuid) { return {Kind::Ve, std::move(uuid)}; }
    static TaskTarget vn(std::string name) { return {Kind::Vn, std::move(name)}; }
};

// A service operation, created and not yet started. Dropping it unstarted runs nothing.
using UnstartedOperation = boost::asio::awaitable<void>;

// What a request step yields for an accepted request.
struct PreparedTask {
    std::optional<TaskTarget> target;
    UnstartedOperation operation;
};

using RequestStepResult = korb::Expected<PreparedTask, grpc::Status>;
using HandlerStepResult = korb::Expected<UnstartedOperation, grpc::Status>;

}  // namespace korb_agent::compute
