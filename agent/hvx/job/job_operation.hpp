// The job-operation family: starts an asynchronous SDK operation and hands its job back at
// once, without looking at anything. The operation's outcome shows only when the job is
// awaited (JobFuture).
//
//   start_job<ep::HvxVm_RegEx>(handle, path, 0u)  -> Expected<Job, Error>
//
// Arguments go to the entry point in its order after the subject. A `std::string` or
// `std::string_view` argument becomes a NUL-terminated copy for the one call; a text holding
// a NUL byte is refused with `InvalidString` and the SDK is not called (the only way this
// family fails). A `const char*` is passed as it is (for the SDK's "no text", nullptr).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <korb/expected.hpp>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/binding/text.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/job/job.hpp"

namespace korb_agent::hvx::job {

namespace detail {

template <class A>
constexpr bool kIsOwnedText = std::is_same_v<std::remove_cvref_t<A>, std::string> ||
                              std::is_same_v<std::remove_cvref_t<A>, std::string_view>;

template <class A>
auto prepare_arg(A&& arg) {
    if constexpr (kIsOwnedText<A>) {
        return binding::CText(std::string_view(arg));
    } else {
        return std::decay_t<A>(std::forward<A>(arg));
    }
}

template <class A>
bool arg_ok(const A& arg) {
    if constexpr (std::is_same_v<A, binding::CText>) {
        return arg.ok();
    } else {
        return true;
    }
}

template <class A>
decltype(auto) pass_arg(const A& arg) {
    if constexpr (std::is_same_v<A, binding::CText>) {
        return arg.c_str();
    } else {
        return (arg);
    }
}

}  // namespace detail

template <class Ep, class Subject, class... Args>
korb::Expected<Job, Error> start_job(const Subject& subject, Args&&... args) {
    static_assert(std::is_same_v<typename hvx::detail::SignatureOf<Ep>::Result, HvxHandle>,
                  "not a job entry point");
    auto prepared = std::make_tuple(detail::prepare_arg(std::forward<Args>(args))...);
    const bool ok =
        std::apply([](const auto&... a) { return (detail::arg_ok(a) && ...); }, prepared);
    if (!ok) [[unlikely]] {
        return korb::unexpected(Error::invalid_string());
    }
    HvxHandle job = std::apply(
        [&](const auto&... a) { return hvx::detail::call_on<Ep>(subject, detail::pass_arg(a)...); },
        prepared);
    return Job(UntypedHandle(job));
}

}  // namespace korb_agent::hvx::job
