// The result object of a finished SDK job: an ordered list of parameters, each the handle of
// some SDK object, counted from 0.
#pragma once

#include <cstdint>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/wrapper.hpp"

namespace korb_agent::hvx::job {

struct JobResult : TypedWrapper<JobResult> {
    using TypedWrapper::TypedWrapper;

    // Must succeed: a refused count is a fatal error after its WARN line.
    std::uint32_t get_params_count() const {
        return must_get<ep::HvxResult_GetParamsCount>(handle);
    }

    // The parameter at `index` as a `T`. A refused read is logged and gives `Result`; a
    // parameter of another handle type is released and gives `InvalidHandle`, unlogged. The
    // parameter owns a reference of its own and outlives this result.
    template <TypeCheckedWrapper T>
    korb::Expected<T, Error> get_param_by_index(std::uint32_t index) const {
        auto param = get_object<ep::HvxResult_GetParamByIndex, UntypedHandle>(handle, index);
        if (!param) {
            return korb::unexpected(param.error());
        }
        return from_handle_checked<T>(std::move(*param));
    }

    // The result's parameter as the SDK gives it (its first), as a `T`; failures as above.
    template <TypeCheckedWrapper T>
    korb::Expected<T, Error> get_param() const {
        auto param = get_object<ep::HvxResult_GetParam, UntypedHandle>(handle);
        if (!param) {
            return korb::unexpected(param.error());
        }
        return from_handle_checked<T>(std::move(*param));
    }
};

}  // namespace korb_agent::hvx::job
