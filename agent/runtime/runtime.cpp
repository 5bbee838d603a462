#include "agent/runtime/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "agent/runtime/fatal.hpp"

namespace korb_agent::runtime {

namespace {
std::atomic<Runtime*> current_runtime{nullptr};

std::string os_error_text(const std::system_error& e) {
    if (e.code().category() == std::system_category() ||
        e.code().category() == std::generic_category()) {
        return e.code().message() + " (os error " + std::to_string(e.code().value()) + ")";
    }
    return e.what();
}
}  // namespace

Runtime::Runtime() {
    Runtime* expected = nullptr;
    if (!current_runtime.compare_exchange_strong(expected, this)) {
        fatal("Failed to build async runtime: a runtime already exists");
    }
    // The event loop needs descriptors of its own (epoll, eventfd, timerfd).
    try {
        context_ = std::make_unique<asio::io_context>(static_cast<int>(worker_count));
    } catch (const boost::system::system_error& e) {
        current_runtime.store(nullptr);
        // The event loop's errors are the system's.
        fatal("Failed to build async runtime: " + e.code().message() + " (os error " +
              std::to_string(e.code().value()) + ")");
    }
    work_.emplace(context_->get_executor());
    try {
        workers_.reserve(worker_count);
        for (std::size_t i = 0; i < worker_count; ++i) {
            workers_.emplace_back([this] { run_worker(); });
        }
    } catch (const std::system_error& e) {
        shutdown();
        current_runtime.store(nullptr);
        fatal("Failed to build async runtime: " + os_error_text(e));
    }
}

Runtime::~Runtime() {
    shutdown();
    Runtime* expected = this;
    current_runtime.compare_exchange_strong(expected, nullptr);
}

Runtime* Runtime::current() noexcept {
    return current_runtime.load();
}

asio::io_context::executor_type Runtime::executor() const {
    if (!context_) {
        fatal("the async runtime has been shut down");
    }
    return context_->get_executor();
}

asio::io_context& Runtime::context() const {
    if (!context_) {
        fatal("the async runtime has been shut down");
    }
    return *context_;
}

void Runtime::run_worker() {
    ::pthread_setname_np(::pthread_self(), worker_name);
    // Tasks catch their own failures; an exception that still escapes a handler is a defect
    // of that handler. Report it and keep the worker serving the other tasks.
    for (;;) {
        try {
            context_->run();
            return;
        } catch (const FatalError&) {
            // Reported when raised.
        } catch (const std::exception& e) {
            report_unhandled(e.what());
        } catch (...) {
            report_unhandled("unknown exception");
        }
    }
}

void Runtime::shutdown() {
    if (!context_) {
        return;
    }
    work_.reset();
    context_->stop();
    for (auto& t : workers_) {
        if (t.joinable()) {
            t.join();
        }
    }
    workers_.clear();
    // Destroying the context destroys every handler it still holds, and with them the
    // coroutine frames of the tasks that were parked or queued.
    context_.reset();
}

}  // namespace korb_agent::runtime
