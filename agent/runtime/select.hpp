// Waiting on several sources at once.
//
//     auto r = co_await select(token, commands_rx, events_rx);
//     switch (r.index()) {
//         case 0: ...                                 // Cancelled
//         case 1: if (auto& cmd = std::get<1>(r)) ...  // std::optional<Command>
//         case 2: ...
//     }
//
// Each argument is a source, taken by reference (it must outlive the wait):
//
//   source                        branch result
//   Receiver<T>                   std::optional<T>             (nullopt: channel ended)
//   BroadcastReceiver<T>          Expected<T, BroadcastRecvError>
//   OneshotReceiver<T>            std::optional<T>             (nullopt: sender dropped)
//   CancellationToken             Cancelled
//   JoinHandle<T>                 Expected<T, JoinError>
//   Deadline (`after(duration)`)  Elapsed
//
// The result is a std::variant whose index is the index of the branch that completed.
//
// Every time it looks, `select` polls the branches starting at one chosen uniformly at random
// (`select_biased` polls them in argument order), and takes the first that is ready. A source
// gives up a value only when its branch is the one taken: the other branches only register a
// wake-up, so a message that arrives on a losing branch stays in its source. A cancelled
// select consumes nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/runtime/waker.hpp"

namespace korb_agent::runtime {

namespace asio = boost::asio;

// The select result of a deadline branch.
struct Elapsed {};

// A point in time as a select branch.
struct Deadline {
    std::chrono::steady_clock::time_point at;
};

inline Deadline after(std::chrono::steady_clock::duration d) {
    return Deadline{std::chrono::steady_clock::now() + d};
}

namespace detail {

// A branch over a source that implements `poll(waker)` and `unregister(waker*)`.
template <class Source>
class SourceBranch {
  public:
    using result = typename Source::select_result;
    SourceBranch(Source& s, const asio::any_io_executor&) : source_(&s) {}
    std::optional<result> poll(const std::shared_ptr<Waker>& w) { return source_->poll(w); }
    void unregister(const Waker* w) { source_->unregister(w); }

  private:
    Source* source_;
};

class DeadlineBranch {
  public:
    using result = Elapsed;
    DeadlineBranch(const Deadline& d, const asio::any_io_executor& ex) : at_(d.at), timer_(ex) {}

    std::optional<Elapsed> poll(const std::shared_ptr<Waker>& w) {
        if (std::chrono::steady_clock::now() >= at_) {
            return Elapsed{};
        }
        if (!armed_) {
            armed_ = true;
            timer_.expires_at(at_);
            timer_.async_wait([weak = std::weak_ptr<Waker>(w)](boost::system::error_code ec) {
                if (!ec) {
                    if (auto waker = weak.lock()) {
                        waker->wake();
                    }
                }
            });
        }
        return std::nullopt;
    }
    void unregister(const Waker*) {}

  private:
    std::chrono::steady_clock::time_point at_;
    asio::steady_timer timer_;
    bool armed_ = false;
};

template <class S>
struct BranchFor {
    using type = SourceBranch<S>;
};
template <>
struct BranchFor<Deadline> {
    using type = DeadlineBranch;
};
template <>
struct BranchFor<const Deadline> {
    using type = DeadlineBranch;
};

template <class S>
using branch_t = typename BranchFor<std::remove_reference_t<S>>::type;

std::size_t random_index(std::size_t n);

template <bool Random, class... Sources>
asio::awaitable<std::variant<typename branch_t<Sources>::result...>> select_impl(
    Sources... sources) {
    using Result = std::variant<typename branch_t<Sources>::result...>;
    constexpr std::size_t n = sizeof...(Sources);
    static_assert(n > 0, "select needs at least one branch");

    const auto executor = co_await asio::this_coro::executor;
    std::tuple<branch_t<Sources>...> branches(branch_t<Sources>(sources, executor)...);
    auto waker = Waker::create();
    std::array<bool, n> registered{};

    auto unregister_all = [&] {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((registered[I] ? std::get<I>(branches).unregister(waker.get()) : void()), ...);
        }
        (std::make_index_sequence<n>{});
    };

    for (;;) {
        std::optional<Result> result;
        const std::size_t start = Random ? random_index(n) : 0;
        for (std::size_t k = 0; k < n && !result; ++k) {
            const std::size_t i = (start + k) % n;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (void)((i == I &&
                        [&] {
                            if (auto r = std::get<I>(branches).poll(waker)) {
                                result.emplace(std::in_place_index<I>, std::move(*r));
                            } else {
                                registered[I] = true;
                            }
                            return true;
                        }()) ||
                       ...);
            }
            (std::make_index_sequence<n>{});
        }
        if (result) {
            unregister_all();
            co_return std::move(*result);
        }
        try {
            co_await waker->wait();
        } catch (...) {
            unregister_all();
            throw;
        }
    }
}

}  // namespace detail

// Waits for the first ready branch, polling from a random one each time (see above).
// Sources passed as lvalues are referenced; temporaries (`after(...)`) are kept by value.
template <class... Sources>
auto select(Sources&&... sources) {
    return detail::select_impl<true, Sources...>(std::forward<Sources>(sources)...);
}

// Like `select`, but polls the branches in argument order: earlier branches win ties.
template <class... Sources>
auto select_biased(Sources&&... sources) {
    return detail::select_impl<false, Sources...>(std::forward<Sources>(sources)...);
}

}  // namespace korb_agent::runtime
