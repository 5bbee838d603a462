// `ExtractFromJob<Out>`: turns a finished SDK job (return code 0) into the value that its
// operation promised: nothing (`void`), one typed object, or a list of typed objects.
//
//   korb::Expected<Out, Error> ExtractFromJob<Out>::extract_from_job(Job job);
//
// The job is consumed. Whatever the answer, every handle taken on the way is released: the
// objects gathered so far (in list order), then the job result, then the job.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <korb/expected.hpp>

#include "agent/hvx/error.hpp"
#include "agent/hvx/job/job.hpp"
#include "agent/hvx/job/job_result.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::job {

template <class Out>
struct ExtractFromJob;

namespace detail {
// Releases an owner now rather than at the end of the enclosing scope.
template <class T>
void release_now(T& owner) {
    T released = std::move(owner);
}
}  // namespace detail

// Nothing: the job is released, and that is all.
template <>
struct ExtractFromJob<void> {
    static korb::Expected<void, Error> extract_from_job(Job job) {
        detail::release_now(job);
        return {};
    }
};

// One object of a type-checked wrapper.
template <TypeCheckedWrapper T>
struct ExtractFromJob<T> {
    static korb::Expected<T, Error> extract_from_job(Job job) {
        auto result = job.get_result();
        if (!result) {
            return korb::unexpected(result.error());
        }
        korb::Expected<T, Error> answer = result->template get_param<T>();
        detail::release_now(*result);
        detail::release_now(job);
        return answer;
    }
};

// A list of a type-checked wrapper, in the SDK's index order. The first failing index fails the
// whole list; no later index is read.
template <TypeCheckedWrapper T>
struct ExtractFromJob<std::vector<T>> {
    static korb::Expected<std::vector<T>, Error> extract_from_job(Job job) {
        auto result = job.get_result();
        if (!result) {
            return korb::unexpected(result.error());
        }
        korb::Expected<std::vector<T>, Error> answer = collect(*result);
        detail::release_now(*result);
        detail::release_now(job);
        return answer;
    }

  private:
    // The count comes from the SDK: room is made for a plausible number of objects only, so
    // a corrupt count cannot ask for gigabytes before the first read fails.
    static constexpr std::uint32_t kMaxReserve = 4096;

    static korb::Expected<std::vector<T>, Error> collect(const JobResult& result) {
        const std::uint32_t count = result.get_params_count();
        std::vector<T> list;
        if (count == 0) {
            return list;
        }
        list.reserve(std::min(count, kMaxReserve));
        for (std::uint32_t i = 0; i < count; ++i) {
            auto object = result.template get_param_by_index<T>(i);
            if (!object) {
                for (T& gathered : list) {
                    detail::release_now(gathered);
                }
                return korb::unexpected(object.error());
            }
            list.push_back(std::move(*object));
        }
        return list;
    }
};

template <class Out>
concept Extractable = requires(Job job) {
    {
        ExtractFromJob<Out>::extract_from_job(std::move(job))
        } -> std::same_as<korb::Expected<Out, Error>>;
};

}  // namespace korb_agent::hvx::job
