// The worker runtime: one io_context run by exactly 4 threads, all named "asio".
//
// Every spawned task runs on these workers (each on its own strand); the main thread runs
// `async_main` on an io_context of its own. While a Runtime exists it is the process's current
// one, which `spawn` uses when no executor is given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace korb_agent::runtime {

namespace asio = boost::asio;

class Runtime {
  public:
    static constexpr std::size_t worker_count = 4;
    static constexpr const char* worker_name = "asio";

    // Starts the workers. A failure raises the fatal error "Failed to build async runtime"
    // with the system's error text. Only one Runtime may exist at a time.
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context::executor_type executor() const;
    asio::io_context& context() const;

    // Stops the workers and joins them, then drops every task still alive where it last
    // waited: its coroutine frame is destroyed without running any further, which releases
    // what it holds. Idempotent; the destructor calls it. Call it (and destroy the Runtime)
    // from outside the workers, after `async_main` has returned, and before the main
    // thread's own io_context is destroyed: tasks may still be posting to it until then.
    void shutdown();

    // The Runtime that exists now, or null.
    static Runtime* current() noexcept;

  private:
    void run_worker();

    std::unique_ptr<asio::io_context> context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace korb_agent::runtime
