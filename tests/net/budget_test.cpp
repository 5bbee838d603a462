// Unit: agent/net/budget.hpp. What connections hold for their clients, counted for each and for
// the server; the line of handlers waiting for room; the server's rounds. Driven by hand on one
// strand of a single-threaded context, so that the order of every wake-up is the test's.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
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
    limits.at_rest_beyond_charge = 0;
    limits.publish_step = 0;  // every change reaches the sum at once
    return limits;
}

// A connection's budget and a transport behind it that the test drives: what its client holds up
// is `up`; asked to let go, it lets go of what it is asked for (unless `lets_go` is false).
struct Peer final : net::BudgetTransport {
    Peer(net::ServerBudget& server, const net::TransportLimits& limits,
         const asio::any_io_executor& strand)
        : budget(std::make_unique<net::ConnectionBudget>(server, limits, strand)) {
        budget->attach(this);
    }
    ~Peer() { budget->attach(nullptr); }

    void hold(std::size_t n, std::size_t held_up) {
        up += held_up;
        budget->add(n);
    }
    void release(std::size_t n) { budget->remove(n); }

    bool holds_up() override { return up > 0; }
    // The rest of what it holds, in parts of `part` bytes (its streams), at work.
    net::HeldBytes survey() override {
        net::HeldBytes held{.held_up = up};
        for (std::size_t rest = budget->own() - up - at_rest; rest > 0;) {
            const std::size_t n = std::min(rest, part);
            held.parts.push_back({n, stand, unfinished});
            rest -= n;
        }
        return held;
    }
    void shed(const net::ShedAsk& ask) override {
        const std::size_t rest = ask.unfinished + ask.parts;
        asked.emplace_back(ask.held_up, rest);
        if (ask.whole)
            ++closed;
        if (!lets_go)
            return;
        const std::size_t n = std::min(ask.held_up, up);
        up -= n;
        budget->remove(ask.whole ? budget->own() : n + rest);
    }
    void room() override { ++rooms; }
    bool evict() override {
        ++evictions;
        return true;
    }

    std::unique_ptr<net::ConnectionBudget> budget;
    std::size_t up = 0;
    std::size_t part = 100;
    net::HeldPart::Stand stand = net::HeldPart::Stand::AtWork;
    bool unfinished = false;  // its parts are requests its client has yet to finish
    std::size_t at_rest = 0;  // of what it holds, what is in no part (its charge, its session)
    bool lets_go = true;
    std::vector<std::pair<std::size_t, std::size_t>> asked;  // held up, the rest
    int rooms = 0;
    int evictions = 0;
    int closed = 0;  // asked to close whole
};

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
    net::ServerBudget server(limits, strand_);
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
    net::ServerBudget server(limits, strand_);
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
    net::ServerBudget server(limits, strand_);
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
    net::ServerBudget server(limits, strand_);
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

// A connection counts what it holds on its own and tells the server's sum in steps: a change of
// less than a step stays its own, a larger one reaches the sum whole. The step shrinks as the
// connections grow many, and those that learnt a larger one tell the sum again: it is never
// further from what they hold than a sixteenth of the limit. While the server holds its limit,
// whatever a connection lets go of reaches the sum at once; and a round reads what every
// connection holds, not what it told.
TEST_F(Budget, AConnectionTellsTheSumOfWhatItHoldsInSteps) {
    auto limits = small_limits(1'000'000, 320'000);
    limits.publish_step = 1000;
    {
        net::ServerBudget server(limits, strand_);
        Peer a(server, limits, strand_);
        a.hold(1000, 0);
        EXPECT_EQ(server.total(), 0u);  // a step, not more
        a.hold(1, 0);
        EXPECT_EQ(server.total(), 1001u);
        a.release(1000);
        EXPECT_EQ(server.total(), 1001u);
        a.release(1);
        EXPECT_EQ(server.total(), 0u);
        // Less than its step, untold; then 63 more connections: a step is at most 320,000 / 32 /
        // 64 = 156 bytes, and the sum hears what the first holds.
        a.hold(999, 0);
        EXPECT_EQ(server.total(), 0u);
        std::vector<std::unique_ptr<Peer>> more;
        for (int i = 0; i < 63; ++i)
            more.push_back(std::make_unique<Peer>(server, limits, strand_));
        settle();
        EXPECT_EQ(server.total(), 999u);
        // Whatever each holds below its step, the sum is within a sixteenth of the limit.
        std::size_t held = 999;
        for (std::size_t bytes = 1; bytes <= 1000; bytes *= 10) {
            for (auto& peer : more) {
                peer->hold(bytes, 0);
                held += bytes;
            }
            EXPECT_LE(held - server.total(), limits.server_bytes / 16) << bytes;
        }
        a.release(999);
        for (auto& peer : more)
            peer->release(1111);
    }
    // 16 connections: a step is at most 160,000 / 32 / 16 = 312 bytes.
    limits.server_bytes = 160'000;
    net::ServerBudget server(limits, strand_);
    Peer a(server, limits, strand_);
    std::vector<std::unique_ptr<Peer>> more;
    for (int i = 0; i < 15; ++i)
        more.push_back(std::make_unique<Peer>(server, limits, strand_));
    settle();
    // A round reads what every connection holds (nothing lets go here).
    a.lets_go = false;
    for (auto& peer : more) {
        peer->lets_go = false;
        peer->hold(10'000, 0);
    }
    a.hold(9'990, 0);
    more[0]->hold(5, 0);  // less than a step: its own
    EXPECT_EQ(server.total(), 159'990u);
    a.hold(626, 0);  // the limit crossed: a round follows
    EXPECT_EQ(server.total(), 160'616u);
    settle();
    EXPECT_EQ(server.total(), 160'621u);
    ASSERT_EQ(a.asked.size(), 1u);
    // While the server holds its limit, a byte let go reaches the sum at once.
    a.release(1);
    EXPECT_EQ(server.total(), 160'620u);
}

// Once the connections hold the server's limit together, a round takes back what their clients
// hold up, wherever it is: from the connections whose clients hold up the most, down to one
// level, until the sum is a sixteenth of the limit below seven eighths of it (new work then has
// room). What no client holds up stays, however much of it a connection holds.
TEST_F(Budget, ARoundTakesBackWhatClientsHoldUpFromThoseHoldingUpTheMost) {
    const auto limits = small_limits(1'000'000, 1600);  // seven eighths: 1400
    net::ServerBudget server(limits, strand_);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(std::make_unique<Peer>(server, limits, strand_));
    // Held, and of it held up: a reader holding the most, two that hold up, one quiet.
    peers[0]->hold(900, 0);
    peers[1]->hold(500, 450);
    peers[2]->hold(100, 100);
    peers[3]->hold(99, 0);
    settle();
    EXPECT_TRUE(peers[1]->asked.empty());
    peers[3]->hold(1, 0);  // 1600: the limit
    settle();
    // 300 to take back from 550 held up: the level is 150 (150 + 100 = 250 held up are left).
    EXPECT_TRUE(peers[0]->asked.empty());
    ASSERT_EQ(peers[1]->asked.size(), 1u);
    EXPECT_EQ(peers[1]->asked[0], std::make_pair(std::size_t{300}, std::size_t{0}));
    EXPECT_TRUE(peers[2]->asked.empty());
    EXPECT_TRUE(peers[3]->asked.empty());
    EXPECT_EQ(server.total(), 1300u);
    EXPECT_EQ(server.streams_shed(), 0u);  // the transports count what they reset
}

// When what the clients hold up cannot bring the sum back, all of it goes; the rest comes down
// only when it holds the limit by itself, from the connections holding the most of it.
TEST_F(Budget, WhatNoClientHoldsUpGoesOnlyWhenItAloneHoldsTheLimit) {
    const auto limits = small_limits(1'000'000, 1600);
    net::ServerBudget server(limits, strand_);
    Peer reader(server, limits, strand_);
    Peer hoarder(server, limits, strand_);
    reader.hold(1300, 0);
    hoarder.hold(300, 100);
    settle();
    // 1600, 100 of it held up: that goes, the rest (1500, below the limit) stays.
    EXPECT_TRUE(reader.asked.empty());
    ASSERT_EQ(hoarder.asked.size(), 1u);
    EXPECT_EQ(hoarder.asked[0], std::make_pair(std::size_t{100}, std::size_t{0}));
    EXPECT_EQ(server.total(), 1500u);
    // The rest grows to the limit by itself: it comes down to seven eighths, the largest first
    // (the level is 1200: 1200 + 200).
    reader.hold(100, 0);
    settle();
    ASSERT_EQ(reader.asked.size(), 1u);
    EXPECT_EQ(reader.asked[0], std::make_pair(std::size_t{0}, std::size_t{200}));
    EXPECT_EQ(hoarder.asked.size(), 1u);
    EXPECT_EQ(server.total(), 1400u);
}

// Beyond what clients hold up, the rest comes down part by part (a stream, or a connection that is
// one exchange), server-wide, the parts holding the most first: what waits on its client weighs
// four times what is at work, and that four times what its client takes as it comes; of parts
// weighing alike, what has waited on its client a while first, then the larger.
TEST(HeldParts, ThoseHoldingTheMostGoFirstWhatWaitsOnItsClientWeighingFourTimesMore) {
    using Stand = net::HeldPart::Stand;
    struct Case {
        const char* what;
        net::HeldPart first, second;
    };
    const std::vector<Case> cases = {
        {"a call waiting on its client before a call at work holding twice as much",
         {4700, Stand::Waiting},
         {8700, Stand::AtWork}},
        {"a call at work before an answer taken as it comes holding three times as much",
         {1000, Stand::AtWork},
         {3000, Stand::Taking}},
        {"a part at work holding more than four times as much before one waiting on its client",
         {4097, Stand::AtWork},
         {1024, Stand::Waiting}},
        {"an answer taken as it comes holding more than sixteen times as much before a call "
         "lagging",
         {5000, Stand::Taking},
         {300, Stand::Lagging}},
        {"waiting on its client, lagging or not: the larger",
         {800, Stand::Waiting},
         {150, Stand::Lagging}},
        {"weighing alike: what lags before what waits",
         {300, Stand::Lagging},
         {300, Stand::Waiting}},
        {"weighing alike: what waits before what is at work",
         {256, Stand::Waiting},
         {1024, Stand::AtWork}},
        {"alike in stand: the larger", {300, Stand::AtWork}, {200, Stand::AtWork}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(net::goes_before(c.first, c.second));
        EXPECT_FALSE(net::goes_before(c.second, c.first));
    }
}

// Beyond what clients hold up, the rest comes down from the connections holding the most of it,
// each letting go of what it holds above a fair share (the level at which they would hold what is
// to stay) and no more, whatever its parts are: so a client holding little is not taken from
// while another holds many times more, and one holding much gives no more than its share beside
// many holding a little less (what waits on its client and what is at work go first only among
// the parts of one connection). Bytes shared with other calls count for none of them.
TEST_F(Budget, TheRestComesDownFromThoseHoldingTheMostEachNoMoreThanItHoldsAboveTheLevel) {
    const auto limits = small_limits(1'000'000, 1600);  // seven eighths: 1400
    net::ServerBudget server(limits, strand_);
    Peer subscription(server, limits, strand_);
    Peer reader(server, limits, strand_);
    Peer besieger(server, limits, strand_);
    Peer other(server, limits, strand_);
    const int owner = 0;
    subscription.hold(100, 0);
    // The reader holds a shared answer that the besieger holds too: it counts once for the
    // server, and for neither as its own.
    reader.hold(50, 0);
    reader.budget->hold_shared(&owner, 300);
    besieger.budget->hold_shared(&owner, 300);
    besieger.part = 600;
    besieger.hold(950, 0);  // parts of 600 and 350
    other.hold(199, 0);     // parts of 100 and 99
    settle();
    EXPECT_EQ(server.total(), 1599u);
    other.hold(1, 0);  // 1600: nothing held up, the rest holds the limit alone
    settle();
    // 200 to take back: the besieger alone holds above the level (750).
    EXPECT_TRUE(subscription.asked.empty());
    EXPECT_TRUE(reader.asked.empty());
    EXPECT_TRUE(other.asked.empty());
    EXPECT_EQ(besieger.asked, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 200}}));
    EXPECT_EQ(server.total(), 1400u);
    // 800 more (800 to take back): the other holds the most now; both come down to the level
    // (475), the subscription and the reader below it.
    other.hold(800, 0);
    settle();
    EXPECT_TRUE(subscription.asked.empty());
    EXPECT_TRUE(reader.asked.empty());
    EXPECT_EQ(besieger.asked,
              (std::vector<std::pair<std::size_t, std::size_t>>{{0, 200}, {0, 275}}));
    EXPECT_EQ(other.asked, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 525}}));
    EXPECT_EQ(server.total(), 1400u);
    reader.budget->let_go_shared(&owner);
    besieger.budget->let_go_shared(&owner);
}

// One round, many connections: each is asked what it holds above the level and no more, whatever
// its parts weigh (a connection at work beside many whose answers are taken as they come, one
// whose answers are taken beside several at work); what its client has left unfinished a while (a
// request) comes down first, fairly among those holding it, and the rest only when that does not
// cover the excess.
TEST_F(Budget, ARoundAsksNoConnectionForMoreThanItHoldsAboveTheLevel) {
    using Stand = net::HeldPart::Stand;
    struct Holder {
        std::size_t bytes;
        Stand stand;
        std::size_t count;
        std::size_t asked;        // of each
        bool unfinished = false;  // requests its client has yet to finish
    };
    struct Case {
        const char* what;
        std::vector<Holder> holders;  // together 26,400: the limit, the target 23,100
    };
    const std::vector<Case> cases = {
        {"2,400 at work beside twelve of 2,000 taken as they come (the level: 1,776)",
         {{2400, Stand::AtWork, 1, 624}, {2000, Stand::Taking, 12, 224}}},
        {"6,400 taken as it comes beside four of 5,000 at work (the level: 4,620)",
         {{6400, Stand::Taking, 1, 1780}, {5000, Stand::AtWork, 4, 380}}},
        // What its client has left unfinished a while goes first, fairly among those holding it.
        {"6,400 at work beside ten of 2,000 of requests left unfinished (their level: 1,670)",
         {{6400, Stand::AtWork, 1, 0}, {2000, Stand::Lagging, 10, 330, true}}},
        {"16,600 at work beside two of 4,000 at work and three of 600 of requests left unfinished "
         "(all of these, then the level of the others: 15,100)",
         {{16600, Stand::AtWork, 1, 1500},
          {4000, Stand::AtWork, 2, 0},
          {600, Stand::Lagging, 3, 600, true}}},
        // A request just begun (its rest on its way) is no more than any other part: a reader
        // whose calls' messages are a moment behind their heads holds nothing up.
        {"6,400 at work beside ten of 2,000 of requests just begun (the level: 3,100)",
         {{6400, Stand::AtWork, 1, 3300}, {2000, Stand::Waiting, 10, 0, true}}},
        {"6,400 at work beside ten of 2,000 of answers waiting on their clients (the level: "
         "3,100)",
         {{6400, Stand::AtWork, 1, 3300}, {2000, Stand::Waiting, 10, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto limits = small_limits(1'000'000, 26'400);
        net::ServerBudget server(limits, strand_);
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<std::size_t> asked;
        for (const auto& holder : c.holders) {
            for (std::size_t i = 0; i < holder.count; ++i) {
                peers.push_back(std::make_unique<Peer>(server, limits, strand_));
                peers.back()->stand = holder.stand;
                peers.back()->unfinished = holder.unfinished;
                asked.push_back(holder.asked);
            }
        }
        std::size_t i = 0;
        for (const auto& holder : c.holders) {
            for (std::size_t k = 0; k < holder.count; ++k)
                peers[i++]->hold(holder.bytes, 0);
        }
        settle();
        for (std::size_t p = 0; p < peers.size(); ++p) {
            SCOPED_TRACE(p);
            using Asked = std::vector<std::pair<std::size_t, std::size_t>>;
            const Asked expected = asked[p] == 0 ? Asked() : Asked{{0, asked[p]}};
            EXPECT_EQ(peers[p]->asked, expected);
        }
        EXPECT_LE(server.total(), 23'100u);
    }
}

// Every byte the sum counts can be taken back: when what clients hold up and the parts do not cover
// the excess, connections go whole with what they hold at rest, those with nothing at work first,
// idle the longest first, then those holding the most at rest.
TEST_F(Budget, WhenThePartsDoNotCoverItConnectionsGoWholeIdleTheLongestFirst) {
    auto limits = small_limits(1'000'000, 1600);  // the target: 1400
    net::ServerBudget server(limits, strand_);
    std::vector<std::unique_ptr<Peer>> resting;
    for (int i = 0; i < 3; ++i) {
        resting.push_back(std::make_unique<Peer>(server, limits, strand_));
        resting.back()->at_rest = 400;
        resting.back()->hold(400, 0);
    }
    const auto now = std::chrono::steady_clock::now();
    resting[0]->budget->set_idle(true, false, now - std::chrono::seconds(1));
    resting[1]->budget->set_idle(true, false, now - std::chrono::seconds(3));
    resting[2]->budget->set_idle(true, false, now - std::chrono::seconds(2));
    Peer worker(server, limits, strand_);
    worker.at_rest = 300;
    worker.hold(500, 0);  // 1700: 300 over the target, 200 of it in the worker's parts
    settle();
    EXPECT_EQ(worker.asked, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 200}}));
    EXPECT_EQ(worker.closed, 0);
    EXPECT_EQ(resting[1]->closed, 1);  // idle the longest
    EXPECT_EQ(resting[0]->closed, 0);
    EXPECT_EQ(resting[2]->closed, 0);
    EXPECT_EQ(server.total(), 1100u);
}

// A round that could not bring the sum below the limit (resets that have not reached their
// clients yet let go of nothing) is followed by the next once the sum has grown by a sixteenth of
// the limit; once the sum is below the limit, the next crossing starts one at once.
TEST_F(Budget, ARoundThatLeftTheSumAtTheLimitIsFollowedOnceItGrows) {
    auto limits = small_limits(1'000'000, 1600);
    limits.held_up_after = std::chrono::hours(1);  // no round for the time passed alone
    net::ServerBudget server(limits, strand_);
    Peer a(server, limits, strand_);
    a.lets_go = false;
    a.hold(1600, 10);
    settle();
    ASSERT_EQ(a.asked.size(), 1u);
    a.hold(50, 0);  // 1650: within a sixteenth (100) of what the round left
    settle();
    EXPECT_EQ(a.asked.size(), 1u);
    a.hold(50, 0);  // 1700: what it holds up, and the rest (1690, the limit alone) to 1400
    settle();
    ASSERT_EQ(a.asked.size(), 2u);
    // 290 of the rest.
    EXPECT_EQ(a.asked[1], std::make_pair(std::size_t{10}, std::size_t{290}));
    a.release(200);  // 1500: below the limit
    a.hold(100, 0);  // 1600 again
    settle();
    EXPECT_EQ(a.asked.size(), 3u);
}

// A round that left the sum at the limit is followed by the next all the same when nothing more
// is added meanwhile (every client holds up what it holds, and waits), once its wait is over. The
// wait runs on a context of its own, which the test runs only when it looks for the next round:
// the first round's settling never sees it, however long it takes.
TEST_F(Budget, ARoundThatLeftTheSumAtTheLimitIsFollowedWhenNothingMoreComes) {
    auto limits = small_limits(1'000'000, 1600);
    limits.held_up_after = std::chrono::milliseconds(80);  // the next round after 10 ms
    asio::io_context waits;
    net::ServerBudget server(limits, waits.get_executor());
    Peer a(server, limits, strand_);
    a.lets_go = false;
    const auto first_round = std::chrono::steady_clock::now();
    a.hold(1600, 10);
    settle();
    ASSERT_EQ(a.asked.size(), 1u);
    // The round ended at the limit: the next is due after its wait alone, nothing before.
    settle();
    EXPECT_EQ(a.asked.size(), 1u);
    ASSERT_EQ(waits.run_one_for(std::chrono::seconds(60)), 1u) << "no wait for the next round";
    EXPECT_GE(std::chrono::steady_clock::now() - first_round, std::chrono::milliseconds(10));
    settle();
    EXPECT_EQ(a.asked.size(), 2u);
}

// Who takes new work turns on the sum and on what each connection holds: up to the rounds' target
// (seven eighths of the limit) every connection does; from there to the limit, one holding less
// than its fair share of the target (the target shared among the connections), and no other; at
// the limit, none. An answer counted before it is made is new work of its size: beyond the target,
// only while it keeps the sum below the limit and its connection below its share.
TEST_F(Budget, WhoTakesNewWorkTurnsOnTheSumAndOnWhatEachConnectionHolds) {
    auto limits = small_limits(1'000'000, 1600);   // the target: 1400
    limits.held_up_after = std::chrono::hours(1);  // no round for the time passed alone
    struct Case {
        const char* what;
        std::size_t others;  // what the other three connections hold together
        std::size_t held;    // what the connection holds (its share: 350)
        std::size_t answer;  // the answer it is to make (0: a new call)
        bool takes;
    };
    const std::vector<Case> cases = {
        {"up to the target, whatever it holds", 500, 900, 0, true},
        {"from the target, holding less than its share", 1200, 300, 0, true},
        {"from the target, holding more than its share", 1100, 400, 0, false},
        {"at the limit, holding little", 1500, 100, 0, false},
        {"any answer up to the target, holding more than its share", 900, 400, 10'000, true},
        {"an answer beyond the target that keeps the connection below its share", 1150, 300, 49,
         true},
        {"an answer beyond the target that would take the connection to its share", 1150, 300, 50,
         false},
        {"an answer beyond the target that keeps the sum below the limit", 1350, 100, 149, true},
        {"an answer that would take the sum to the limit", 1350, 100, 150, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::ServerBudget server(limits, strand_);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 4; ++i) {
            peers.push_back(std::make_unique<Peer>(server, limits, strand_));
            peers.back()->lets_go = false;
        }
        peers[1]->hold(c.others, 0);
        peers[0]->hold(c.held, 0);
        const auto& budget = *peers[0]->budget;
        EXPECT_EQ(c.answer == 0 ? budget.takes_new_work() : budget.room_for_answer(c.answer),
                  c.takes);
        settle();
    }
}

// Each connection waiting for new work is woken by what ends its wait: one holding less than its
// share, as the sum falls below the limit; one holding more, as the sum comes down to the target,
// or at once as its own holding falls below its share (below the limit). The rounds go on below
// the limit while a connection waits, taking back what clients hold up.
TEST_F(Budget, AConnectionWaitingForNewWorkIsWokenByWhatEndsItsWait) {
    auto limits = small_limits(1'000'000, 1600);   // the target: 1400
    limits.held_up_after = std::chrono::hours(1);  // no round for the time passed alone
    {
        net::ServerBudget server(limits, strand_);
        Peer below(server, limits, strand_);
        Peer above(server, limits, strand_);
        Peer other(server, limits, strand_);
        Peer quiet(server, limits, strand_);  // four connections: shares of 350
        for (Peer* peer : {&below, &above, &other, &quiet})
            peer->lets_go = false;
        below.hold(300, 0);
        above.hold(400, 0);
        other.hold(900, 0);  // 1600: the limit
        settle();
        EXPECT_FALSE(below.budget->takes_new_work());
        EXPECT_FALSE(above.budget->takes_new_work());
        below.budget->note_held_back();
        above.budget->note_held_back();
        settle();
        other.release(100);  // 1500: below the limit, above the target
        settle();
        EXPECT_EQ(below.rooms, 1);
        EXPECT_EQ(above.rooms, 0);
        above.release(60);  // 340: below its share
        EXPECT_EQ(above.rooms, 1);
        above.hold(60, 0);  // above its share again, the sum at 1500
        above.budget->note_held_back();
        settle();
        other.release(100);  // 1400: the target
        settle();
        EXPECT_EQ(above.rooms, 2);
    }
    // A connection waits beside a client holding up part of what its connection holds: a round
    // takes that back, below the limit too, and the sum below the target lets the waiting one go
    // on.
    limits.held_up_after = std::chrono::milliseconds(80);
    asio::io_context waits;
    net::ServerBudget server(limits, waits.get_executor());
    Peer hoarder(server, limits, strand_);
    Peer waiter(server, limits, strand_);  // two connections: shares of 700
    hoarder.hold(700, 200);
    waiter.hold(800, 0);  // 1500
    settle();
    EXPECT_TRUE(hoarder.asked.empty());
    EXPECT_FALSE(waiter.budget->takes_new_work());
    waiter.budget->note_held_back();
    settle();
    ASSERT_EQ(hoarder.asked.size(), 1u);
    EXPECT_EQ(hoarder.asked[0], std::make_pair(std::size_t{200}, std::size_t{0}));
    EXPECT_EQ(server.total(), 1300u);
    EXPECT_TRUE(waiter.budget->takes_new_work());
    EXPECT_EQ(waiter.rooms, 1);
}

// Connections at rest may hold the rounds' target together, no more. A newcomer beyond them takes
// the place of the connection idle the longest, which is asked to close; a connection that is no
// longer idle when asked keeps its place. With none idle, the newcomer is not admitted.
TEST_F(Budget, ANewcomerBeyondThePlacesTakesThePlaceOfTheConnectionIdleTheLongest) {
    auto limits = small_limits(1'000'000, 1000);
    limits.connection_charge = 175;  // five places at rest within the target (875)
    net::ServerBudget server(limits, strand_);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<Peer>(server, limits, strand_));
        EXPECT_TRUE(peers.back()->budget->admitted());
    }
    // None idle: the newcomer is closed at once, and counts nothing.
    EXPECT_FALSE(Peer(server, limits, strand_).budget->admitted());
    EXPECT_EQ(server.total(), 875u);
    // Two become idle, the third first.
    peers[3]->budget->set_idle(true);
    peers[1]->budget->set_idle(true);
    Peer first(server, limits, strand_);
    EXPECT_TRUE(first.budget->admitted());
    settle();
    EXPECT_EQ(peers[3]->evictions, 1);
    EXPECT_EQ(peers[1]->evictions, 0);
    // The one asked to close no longer takes up a place: the next newcomer takes another.
    Peer second(server, limits, strand_);
    EXPECT_TRUE(second.budget->admitted());
    // Asked, the second idle one has become busy: it keeps its place.
    peers[1]->budget->set_idle(false);
    settle();
    EXPECT_EQ(peers[1]->evictions, 0);
    EXPECT_EQ(server.evicted(), 2u);
    // The first has gone; six connections are left for five places (the second newcomer came in
    // for the one that kept its place), and none is idle: a newcomer is closed at once.
    peers[3].reset();
    EXPECT_EQ(server.connections(), 6u);
    EXPECT_FALSE(Peer(server, limits, strand_).budget->admitted());
    EXPECT_FALSE(server.evict_idlest());
    peers[0]->budget->set_idle(true);
    EXPECT_TRUE(server.evict_idlest());
}

// Each place is taken once and given back once, whatever order a connection's eviction meets its
// end or its first bytes in: once every connection has gone, as many newcomers are admitted as
// before. The eviction is posted to the connection's strand; what happens before it runs there is
// the order under test.
TEST_F(Budget, EachPlaceIsTakenOnceAndGivenBackOnceWhateverOrderAnEvictionMeets) {
    auto limits = small_limits(1'000'000, 1000);
    limits.connection_charge = 175;  // five places at rest within the target (875)
    struct Order {
        std::string name;
        // Between the newcomer's admission and the eviction reaching the idle connection; then
        // after it.
        std::function<void(std::unique_ptr<Peer>&)> before, after;
    };
    const auto nothing = [](std::unique_ptr<Peer>&) {};
    const std::vector<Order> orders = {
        {"it ends before its eviction reaches it", [](auto& idle) { idle.reset(); }, nothing},
        {"it is busy again when its eviction reaches it",
         [](auto& idle) { idle->budget->set_idle(false); }, nothing},
        // The transport took the eviction, then found that its first bytes had come.
        {"its first bytes had come as its eviction reached it", nothing,
         [](auto& idle) { idle->budget->keep_place(); }},
        {"it closes as asked", nothing, [](auto& idle) { idle.reset(); }},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        net::ServerBudget server(limits, strand_);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 5; ++i)
            peers.push_back(std::make_unique<Peer>(server, limits, strand_));
        peers[0]->budget->set_idle(true);
        auto newcomer = std::make_unique<Peer>(server, limits, strand_);
        ASSERT_TRUE(newcomer->budget->admitted());
        EXPECT_EQ(server.closing(), 1u);
        order.before(peers[0]);
        settle();
        order.after(peers[0]);
        settle();
        EXPECT_EQ(server.closing(), 0u);
        peers.clear();
        newcomer.reset();
        EXPECT_EQ(server.connections(), 0u);
        EXPECT_EQ(server.total(), 0u);
        // Every place is back: five busy newcomers, and no sixth.
        std::vector<std::unique_ptr<Peer>> later;
        for (int i = 0; i < 6; ++i) {
            later.push_back(std::make_unique<Peer>(server, limits, strand_));
            EXPECT_EQ(later.back()->budget->admitted(), i < 5) << i;
        }
    }
}

// A connection asked for its place that turns out busy keeps it, and the newcomer keeps its own:
// the connection idle the longest after it closes in its stead, so that the open connections come
// back within their places. A connection whose client has ended it gives its place to a newcomer
// at once, as one asked to close does, while it still holds its descriptor.
TEST_F(Budget, PlacesComeBackWhenTheIdlestTurnsOutBusyAndWhenAConnectionEnds) {
    auto limits = small_limits(1'000'000, 1000);
    limits.connection_charge = 175;  // five places at rest within the target (875)
    net::ServerBudget server(limits, strand_);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 5; ++i)
        peers.push_back(std::make_unique<Peer>(server, limits, strand_));
    peers[0]->budget->set_idle(true);
    peers[1]->budget->set_idle(true);
    Peer newcomer(server, limits, strand_);
    ASSERT_TRUE(newcomer.budget->admitted());
    peers[0]->budget->set_idle(false);  // its client's call came as the eviction did
    settle();
    EXPECT_EQ(peers[0]->evictions, 0);
    EXPECT_EQ(peers[1]->evictions, 1);
    EXPECT_EQ(server.closing(), 1u);
    peers[1].reset();
    EXPECT_EQ(server.closing(), 0u);
    EXPECT_FALSE(Peer(server, limits, strand_).budget->admitted());  // five open, none idle
    // A client ends its connection: a newcomer is admitted before it has gone.
    peers[2]->budget->ending();
    EXPECT_EQ(server.closing(), 1u);
    Peer after_end(server, limits, strand_);
    EXPECT_TRUE(after_end.budget->admitted());
    EXPECT_EQ(server.connections(), 6u);
    // An eviction reaching it (it was idle as it ended) gives nothing back twice.
    peers[2]->budget->set_idle(true);
    peers[2]->budget->evict();
    EXPECT_EQ(server.closing(), 1u);
    peers[2].reset();
    EXPECT_EQ(server.closing(), 0u);
    EXPECT_FALSE(Peer(server, limits, strand_).budget->admitted());
}

// The process's descriptors bound the connections, those closing to make room included: with a
// soft limit of 64, 16 are kept for the process's own use (a quarter of a small limit), and of
// the 48 left, 6 for connections closing. A newcomer takes the place of an idle connection, one
// whose socket still holds what its client has not taken only when no other is idle; while the
// connections closing hold the descriptors kept for them, a newcomer is closed at once.
TEST_F(Budget, TheDescriptorsBoundTheConnectionsThoseClosingIncluded) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(saved.rlim_max, 64u);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);

    auto limits = small_limits(1'000'000, 1'000'000);
    limits.connection_charge = 1;  // places enough for the charges
    limits.own_descriptors = 16;   // 48 for connections: 42 open, 6 closing
    net::ServerBudget server(limits, strand_);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 42; ++i) {
        peers.push_back(std::make_unique<Peer>(server, limits, strand_));
        ASSERT_TRUE(peers.back()->budget->admitted()) << i;
    }
    EXPECT_FALSE(Peer(server, limits, strand_).budget->admitted());  // none idle
    // Idle: first four that wait for their clients to take their last answers, then four with
    // nothing left.
    for (int i = 0; i < 8; ++i)
        peers[i]->budget->set_idle(true, i < 4);
    std::vector<std::unique_ptr<Peer>> newcomers;
    for (int i = 0; i < 6; ++i) {
        newcomers.push_back(std::make_unique<Peer>(server, limits, strand_));
        ASSERT_TRUE(newcomers.back()->budget->admitted()) << i;
    }
    settle();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(peers[i]->evictions, i >= 4 || i < 2 ? 1 : 0) << i;
    // Six close, none has gone yet: the next newcomer is closed at once, idle ones left or not.
    EXPECT_EQ(server.closing(), 6u);
    EXPECT_EQ(server.connections(), 48u);
    EXPECT_FALSE(Peer(server, limits, strand_).budget->admitted());
    EXPECT_FALSE(server.evict_idlest());
    // One has gone: a newcomer takes the place of the next idle one.
    peers[4].reset();
    EXPECT_TRUE(Peer(server, limits, strand_).budget->admitted());
    settle();
    EXPECT_EQ(peers[2]->evictions, 1);
}

}  // namespace
