// TaskState: the progress of a task as the service layer reports it.
#pragma once

#include <cstdint>
#include <string_view>

namespace korb_agent::hvx::notifications {

enum class TaskState : std::uint8_t {
    Pending = 0,
    Running = 1,
    Completed = 2,
    Failed = 3,
    Cancelled = 4,
};

// The state's name: "Pending", "Running", "Completed", "Failed", "Cancelled".
constexpr std::string_view debug(TaskState state) noexcept {
    switch (state) {
        case TaskState::Pending:
            return "Pending";
        case TaskState::Running:
            return "Running";
        case TaskState::Completed:
            return "Completed";
        case TaskState::Failed:
            return "Failed";
        case TaskState::Cancelled:
            return "Cancelled";
    }
    return "Unknown";
}

}  // namespace korb_agent::hvx::notifications
