// An SDK job: the object that an asynchronous SDK operation hands out at once and finishes
// later. The agent reads its status while awaiting it, then its return code and its result.
#pragma once

#include <cstdint>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/job/job_result.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::job {

// Job status codes (`Job::get_status`); any other status means the job was lost.
inline constexpr std::uint32_t kJobStatusRunning = HVX_JOB_STATUS_RUNNING;
inline constexpr std::uint32_t kJobStatusFinished = HVX_JOB_STATUS_FINISHED;

// Made by the job operations from the handle that the entry point returns, and by the SDK
// callbacks after they have tested the handle type; there is no checked conversion into it.
struct Job : TypedWrapper<Job> {
    using TypedWrapper::TypedWrapper;

    // The three must-succeed reads: a refusal is logged and then a fatal error.
    std::uint32_t get_status() const { return must_get<ep::HvxJob_GetStatus>(handle); }
    std::int32_t get_return_code() const { return must_get<ep::HvxJob_GetRetCode>(handle); }
    std::uint32_t get_operation_code() const { return must_get<ep::HvxJob_GetOpCode>(handle); }

    // The result object of the finished job; a refusal is logged and gives `Result`.
    korb::Expected<JobResult, Error> get_result() const {
        return get_object<ep::HvxJob_GetResult, JobResult>(handle);
    }
};

}  // namespace korb_agent::hvx::job
