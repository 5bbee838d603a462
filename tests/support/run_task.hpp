// Running agent coroutines as tasks on the workers of a running
// `korb_agent::runtime::Runtime` (SimHostTest has one), from a test's own thread.
//
//     auto config = korb_test::await_job(server.get_config<T>());   // an SDK job's answer
//     auto login = korb_test::run_task(server.login_local().wait()); // any awaitable
#pragma once

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "agent/hvx/job/job_future.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/block_on.hpp"

namespace korb_test {

// Runs `body` as a task on the workers and waits for its end. A task that fails (a fatal
// error) fails the test and throws.
template <class T>
T run_task(boost::asio::awaitable<T> body) {
    auto task = korb_agent::runtime::spawn("test", std::move(body));
    auto joined = block_on(task.join());
    if (!joined) {
        ADD_FAILURE() << joined.error().to_string();
        throw std::runtime_error("task failed");
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*joined);
    }
}

// Awaits `future` inside a task on the workers and hands back its answer. A task that fails
// (a fatal error) fails the test and answers `JobLost`.
template <class Out>
korb::Expected<Out, korb_agent::hvx::Error> await_job(korb_agent::hvx::job::JobFuture<Out> future) {
    auto task = korb_agent::runtime::spawn("await", std::move(future).wait());
    auto joined = block_on(task.join());
    if (!joined) {
        ADD_FAILURE() << joined.error().to_string();
        return korb::unexpected(korb_agent::hvx::Error::job_lost());
    }
    return std::move(*joined);
}

}  // namespace korb_test
