/*
 * Instantiates the runtime's channel types, token, tasks, select and mutex together and runs them
 * once. A task sends to itself through each kind of channel, selects over the receivers, and
 * returns a number built from the winning positions. The test thread awaits that task on an
 * io_context of its own, which shows that join() also works away from the runtime's workers.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/cancellation.hpp"
#include "agent/runtime/channel.hpp"
#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/poison_mutex.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/select.hpp"
#include "agent/runtime/spawn.hpp"

using namespace korb_agent::runtime;

TEST(Smoke, AllCompile) {
    Runtime rt;
    auto [tx, rx] = channel<int>(4);
    auto [utx, urx] = unbounded_channel<std::string>();
    auto [btx, brx] = broadcast<int>(8);
    auto [otx, orx] = oneshot<int>();
    CancellationToken token;
    // The channel ends are moved into the coroutine's parameters, so they live in its frame; the
    // token is copied.
    auto h = spawn(
        "smoke",
        [](Sender<int> tx, Receiver<int> rx, UnboundedSender<std::string> utx,
           Receiver<std::string> urx, BroadcastSender<int> btx, BroadcastReceiver<int> brx,
           OneshotSender<int> otx, OneshotReceiver<int> orx,
           CancellationToken token) -> asio::awaitable<int> {
            (void)co_await tx.send(1);
            (void)utx.send("x");
            (void)btx.send(3);
            (void)std::move(otx).send(4);
            // Four receivers are already filled, so the index is between 0 and 3.
            auto r = co_await select(rx, urx, brx, orx, token, after(std::chrono::seconds(1)));
            int sum = static_cast<int>(r.index());
            // Nobody cancels the token, so the timer wins with index 1 and the sum ends up between
            // 1 and 4.
            auto r2 = co_await select_biased(token, after(std::chrono::milliseconds(1)));
            sum += static_cast<int>(r2.index());
            co_return sum;
        }(std::move(tx), std::move(rx), std::move(utx), std::move(urx), std::move(btx),
                                    std::move(brx), std::move(otx), std::move(orx), token));
    asio::io_context main_ctx;
    // Stays -1 if the coroutine does not get past the join, and becomes -2 if the task failed;
    // both miss the check for at least 1.
    int got = -1;
    // co_spawn is given the lambda itself, not the result of calling it, and keeps it alive, so
    // the captures stay valid across the join.
    asio::co_spawn(
        main_ctx,
        [&]() -> asio::awaitable<void> {
            auto r = co_await h.join();
            got = r ? *r : -2;
        },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    // Returns once the coroutine has finished; an exception from it is rethrown here.
    main_ctx.run();
    EXPECT_GE(got, 1);
    PoisonMutex<int> m(3);
    EXPECT_EQ(*m.lock(), 3);
}
