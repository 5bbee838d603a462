// Unit: agent/net/budget.hpp. What connections hold for their clients, counted for each and for
// the server; the line of handlers waiting for room; the server's rounds. Driven by hand on one
// strand of a single-threaded context, so that the order of every wake-up is the test's.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/net/budget.hpp"

namespace net = korb_agent::net;
namespace asio = boost::asio;

namespace {

// Limits in plain numbers, without the fixed charges unless a test sets them.
net::TransportLimits small_limits(std::size_t connection, std::size_t server) {
    net::TransportLimits limits;
    limits.connection_bytes = connection;
    limits.server_bytes = server;
    limits.connection_charge = 0;
    limits.stream_charge = 0;
    limits.handler_charge = 0;
    return limits;
}

class Budget : public ::testing::Test {
  protected:
    // Runs what the budgets have posted to the strand.
    void settle() {
        io_.restart();
        io_.poll();
    }
    std::unique_ptr<net::ConnectionBudget> connect(net::ServerBudget& server,
                                                   const net::TransportLimits& limits) {
        return std::make_unique<net::ConnectionBudget>(server, limits, strand_);
    }

    asio::io_context io_;
    asio::any_io_executor strand_ = asio::make_strand(io_);
};

TEST_F(Budget, WhatAConnectionHoldsCountsForItAndOnceForTheServer) {
    auto limits = small_limits(1000, 10'000);
    limits.connection_charge = 50;
    net::ServerBudget server(limits);
    const std::string shared(300, 's');
    {
        auto a = connect(server, limits);
        auto b = connect(server, limits);
        EXPECT_EQ(server.total(), 100u);  // two connections' charges
        EXPECT_EQ(server.connections(), 2u);
        a->add(10);
        a->hold_answer(20);
        // One encoding held by two streams of a and one of b: once for each connection, once
        // for the server.
        a->hold_shared(shared.data(), shared.size());
        a->hold_shared(shared.data(), shared.size());
        b->hold_shared(shared.data(), shared.size());
        EXPECT_EQ(a->held(), 50u + 10 + 20 + 300);
        EXPECT_EQ(a->answers(), 320u);
        EXPECT_EQ(b->held(), 50u + 300);
        EXPECT_EQ(server.total(), 100u + 10 + 20 + 300);
        a->let_go_shared(shared.data());
        EXPECT_EQ(a->held(), 380u);  // one of its streams still holds the encoding
        b->let_go_shared(shared.data());
        EXPECT_EQ(server.total(), 430u);  // a still holds it
        a->let_go_answer(20);
        a->remove(10);
        EXPECT_EQ(a->answers(), 300u);
        // a goes with a piece still counted: whatever it held goes with it.
    }
    EXPECT_EQ(server.total(), 0u);
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(Budget, AConnectionAtItsLimitTakesNoNewWorkAndItsHandlersWaitOnlyForAnswers) {
    const auto limits = small_limits(1000, 1'000'000);
    net::ServerBudget server(limits);
    auto c = connect(server, limits);
    c->add(999);
    EXPECT_TRUE(c->takes_new_work());
    c->add(1);
    EXPECT_FALSE(c->takes_new_work());
    // Nothing its client could take: waiting would bring no room, its handlers go on.
    EXPECT_TRUE(c->handler_may_go_on());
    c->hold_answer(1);
    EXPECT_FALSE(c->handler_may_go_on());
    c->let_go_answer(1);
    c->remove(1);
    EXPECT_TRUE(c->takes_new_work());
}

// Handlers waiting for room get their turns one at a time: each release gives one turn, and a
// handler that goes on passes the turn to the next while there is room.
TEST_F(Budget, HandlersWaitingForRoomGoOnOneAtATime) {
    const auto limits = small_limits(100, 1'000'000);
    net::ServerBudget server(limits);
    auto c = connect(server, limits);
    c->hold_answer(100);
    std::vector<int> woken;
    for (int i = 0; i < 3; ++i) {
        c->note_held_back();
        c->enter_line([&woken, i] { woken.push_back(i); }, false);
    }
    c->let_go_answer(1);  // room for one
    EXPECT_EQ(woken, std::vector<int>({0}));
    c->hold_answer(1);  // the first went on and answered: full again
    c->pass_turn();     // ... and passed the turn, which waits for room
    EXPECT_EQ(woken, std::vector<int>({0}));
    c->let_go_answer(100);
    EXPECT_EQ(woken, std::vector<int>({0, 1}));
    c->pass_turn();  // the second goes on and passes the turn
    EXPECT_EQ(woken, std::vector<int>({0, 1, 2}));
    EXPECT_EQ(c->waiting(), 0u);
}

// A handler given its turn whose stream goes away before it runs, at a moment when the room has
// gone again, passes the turn on without room: the connection must stay held back, so that the
// next release still reaches the handlers in line.
TEST_F(Budget, ATurnPassedWithoutRoomLeavesTheLineToTheNextRelease) {
    const auto limits = small_limits(100, 1'000'000);
    net::ServerBudget server(limits);
    auto c = connect(server, limits);
    c->hold_answer(100);
    std::vector<int> woken;
    for (int i = 0; i < 2; ++i) {
        c->note_held_back();
        c->enter_line([&woken, i] { woken.push_back(i); }, false);
    }
    c->let_go_answer(1);
    ASSERT_EQ(woken, std::vector<int>({0}));
    EXPECT_FALSE(c->held_back());
    // Another handler fills the room before the first runs; the first finds its stream gone and
    // passes the turn on.
    c->hold_answer(1);
    c->pass_turn();
    EXPECT_EQ(woken, std::vector<int>({0}));
    EXPECT_TRUE(c->held_back());
    // The client takes some: the second handler gets its turn.
    c->let_go_answer(1);
    EXPECT_EQ(woken, std::vector<int>({0, 1}));
}

// Once the connections hold the server's limit together, those above the level at which they
// would hold seven eighths of it come down to it, each on its own strand; the others keep what
// they hold.
TEST_F(Budget, TheServersLimitBringsTheLargestConnectionsDownToOneLevel) {
    const auto limits = small_limits(1'000'000, 1600);  // seven eighths: 1400
    net::ServerBudget server(limits);
    std::vector<std::unique_ptr<net::ConnectionBudget>> conns;
    std::vector<std::size_t> asked(4, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        conns.push_back(connect(server, limits));
        conns.back()->set_shedder([&, i](std::size_t n) {
            asked[i] = n;
            conns[i]->remove(n);
        });
    }
    conns[0]->add(900);
    conns[1]->add(500);
    conns[2]->add(100);
    conns[3]->add(99);
    EXPECT_EQ(asked, std::vector<std::size_t>({0, 0, 0, 0}));
    conns[3]->add(1);  // 1600: the limit
    settle();
    // The level: 700 + 500 + 100 + 100 = 1400.
    EXPECT_EQ(asked, std::vector<std::size_t>({200, 0, 0, 0}));
    EXPECT_EQ(server.total(), 1400u);
    // Below the limit again: the next crossing starts another round.
    conns[1]->add(200);
    settle();
    // 700 + 700 + 100 + 100 = 1600; the level is 600.
    EXPECT_EQ(asked, std::vector<std::size_t>({100, 100, 0, 0}));
    EXPECT_EQ(server.total(), 1400u);
}

// While the sum is at the limit, only a connection that holds next to nothing (its charge and a
// call or two) takes new work; a connection held back by the sum is woken when it falls, whichever
// connection lets go.
TEST_F(Budget, WhileTheServerHoldsItsLimitOnlyConnectionsHoldingLittleTakeNewWork) {
    auto limits = small_limits(1'000'000, 1000);
    limits.connection_charge = 10;
    limits.stream_charge = 5;
    limits.handler_charge = 5;  // little: 10 + 2 * (5 + 5) = 30
    net::ServerBudget server(limits);
    auto big = connect(server, limits);
    auto small = connect(server, limits);
    auto held = connect(server, limits);
    big->set_shedder([](std::size_t) {});  // lets go of nothing
    held->add(40);
    big->add(930);  // 10 + 930 + 10 + 50 = 1000
    settle();
    EXPECT_EQ(server.total(), 1000u);
    EXPECT_TRUE(small->takes_new_work());  // 10
    small->add(19);
    EXPECT_TRUE(small->takes_new_work());  // 29
    small->add(1);
    EXPECT_FALSE(small->takes_new_work());  // 30 (the sum: 1020)
    EXPECT_FALSE(held->takes_new_work());
    bool room = false;
    held->set_on_room([&] { room = true; });
    held->note_held_back();
    settle();
    EXPECT_FALSE(room);
    big->remove(100);  // another connection lets go: 920
    settle();
    EXPECT_TRUE(room);
    EXPECT_TRUE(held->takes_new_work());
}

// The connections' own charges may take half of the server's limit: a connection beyond it is
// not admitted, and counts nothing.
TEST_F(Budget, ConnectionsBeyondHalfTheLimitInTheirChargesAreNotAdmitted) {
    auto limits = small_limits(1'000'000, 1000);
    limits.connection_charge = 100;
    net::ServerBudget server(limits);
    std::vector<std::unique_ptr<net::ConnectionBudget>> conns;
    for (int i = 0; i < 5; ++i) {
        conns.push_back(connect(server, limits));
        EXPECT_TRUE(conns.back()->admitted());
    }
    auto refused = connect(server, limits);
    EXPECT_FALSE(refused->admitted());
    EXPECT_EQ(server.total(), 500u);
    refused.reset();
    conns.pop_back();
    EXPECT_TRUE(connect(server, limits)->admitted());
}

}  // namespace
