// Units: agent/net/budget_rounds.cpp and http2_rounds.cpp, with the places of connections
// (budget_places.cpp) and the handlers waiting for room (budget_waiters.cpp): the server's limit
// over every connection, and its rounds. What a client holds up and what comes down when the
// server needs room, the fair share and the order of the parts, a reader not taken from while
// others hold more, a slow client judged by what it takes, resets that do not reach their client,
// and the newcomers that take the places of idle connections.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/net/router.hpp"
#include "tests/net/h2_client.hpp"
#include "tests/net/test_server.hpp"
#include "tests/net/transport_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/h2_crowd.hpp"
#include "tests/support/log_capture.hpp"

namespace net = korb_agent::net;
using korb_test::H2Client;
using namespace korb_test::transport;

namespace {

// Once the connections hold the server's limit together, those holding the most reset streams
// until they are down to one level: the streams their clients hold up first (answers not taken),
// the largest first, with ENHANCE_YOUR_CALM, while a handler at work on the same connection keeps
// its stream. A client that takes its answers as they come is served all along, and the sum
// stays within the limit.
TEST(TransportLimits, TheServerBringsTheConnectionsHoldingTheMostDown) {
    using namespace std::chrono_literals;
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 * kAnswer;
    limits.connection_bytes = 64 * kAnswer;
    limits.connection_charge = 4 * 1024;
    limits.stream_charge = 2 * 1024;
    limits.handler_charge = 2 * 1024;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    H2Client hoarder(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    const auto at_work = hoarder.request("GET", "/hold");
    ASSERT_TRUE(hoarder.run_until([&] { return obs->wait_for("holding", 0ms); }));
    std::vector<std::int32_t> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(hoarder.request("POST", "/answer", {}, std::string("request")));
    const auto ended_with = [&](std::int32_t id, std::uint32_t code) {
        return hoarder.response(id).closed && hoarder.response(id).close_code == code;
    };
    const auto shed = [&](std::int32_t id) { return ended_with(id, NGHTTP2_ENHANCE_YOUR_CALM); };
    // Each answer has begun, unless its request came once the connection held the limit (the
    // requests go out one by one and may reach the agent in several reads): then it was refused.
    // Those that the server's rounds brought down were reset, and what is left is within the
    // limit: three answers at most.
    const auto held = [&] {
        return std::count_if(answers.begin(), answers.end(), [&](std::int32_t id) {
            return hoarder.response(id).header_blocks > 0 && !hoarder.response(id).closed;
        });
    };
    const auto count_shed = [&] { return std::count_if(answers.begin(), answers.end(), shed); };
    const auto refused = [&] {
        return std::count_if(answers.begin(), answers.end(), [&](std::int32_t id) {
            return ended_with(id, NGHTTP2_REFUSED_STREAM);
        });
    };
    ASSERT_TRUE(hoarder.run_until([&] {
        return count_shed() + held() + refused() == 8 && count_shed() > 0 && held() <= 3 &&
               server.server().budget().total() < limits.server_bytes;
    })) << count_shed()
        << " reset, " << held() << " held, " << refused() << " refused, the server holds "
        << server.server().budget().total();
    EXPECT_FALSE(hoarder.response(at_work).closed);
    // A client that reads its answers as they come, on a connection of its own and over HTTP/1.1.
    H2Client reader(server.port());
    for (int i = 0; i < 5; ++i) {
        const auto id = reader.request("POST", "/answer", {}, std::string("request"));
        ASSERT_TRUE(reader.wait_closed(id));
        EXPECT_EQ(reader.response(id).close_code, NGHTTP2_NO_ERROR);
        EXPECT_EQ(reader.response(id).body.size(), kAnswer);
        (void)hoarder.run_until([] { return false; }, 10ms);
    }
    EXPECT_EQ(curl(server.port(), false, "POST", "/answer").body.size(), kAnswer);
    EXPECT_GE(server.server().budget().streams_shed(), static_cast<std::size_t>(count_shed()));
    // The handler at work answers: its answer begins.
    obs->release = true;
    EXPECT_TRUE(hoarder.run_until([&] { return hoarder.response(at_work).header_blocks > 0; }));
    EXPECT_FALSE(hoarder.response(at_work).closed);
}

// A round resets a stream whose answer is part-way out: nghttp2 holds a DATA frame of it that
// was handed over uncopied and waits for room in the connection's next batch. That frame goes
// out whole before the reset, the client sees its answer cut short and reset, and the connection
// and what it counts stay sound.
TEST(TransportLimits, AStreamResetWhileAFrameOfItWaitsForTheNextBatchSendsThatFrameFirst) {
    net::TransportLimits limits = answers_only({});
    limits.server_bytes = kLargeAnswer + (1 << 20);
    // A client that has stopped reading a while ago holds up its answer: at the pace it has taken
    // it since, the rest would last it longer than a second.
    limits.held_up_after = std::chrono::milliseconds(10);
    limits.slowest_taking = std::chrono::seconds(1);
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // A client whose socket holds little: once it stops reading, the agent's writes wait with
    // most of the answer still queued, and each batch gathered of it left its next frame waiting.
    H2Client reader(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, false,
                    16 * 1024);
    reader.open_largest_windows();
    const auto id = reader.request("GET", "/large");
    ASSERT_TRUE(reader.run_until([&] { return reader.response(id).body.size() >= (1 << 20); }));
    // The pause is the behaviour under test: the client takes nothing meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A client that takes nothing brings the sum to the limit: the round brings the reader's
    // connection, holding up the most, down.
    H2Client hoarder(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    for (int i = 0; i < 32; ++i)
        (void)hoarder.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(korb_test::eventually([&] { return server.server().budget().streams_shed() > 0; },
                                      kLongWait))
        << "the server holds " << server.server().budget().total();
    // The reader reads on: the frame that waited, whatever was on its way, then the reset.
    ASSERT_TRUE(reader.run_until([&] { return reader.response(id).closed; }, kLongWait));
    const auto& cut = reader.response(id);
    EXPECT_EQ(cut.close_code, NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_LT(cut.body.size(), kLargeAnswer);
    EXPECT_EQ(cut.body.find_first_not_of('L'), std::string::npos);
    EXPECT_FALSE(reader.eof());
    const auto later = reader.request("GET", "/hello");
    ASSERT_TRUE(reader.run_until([&] { return reader.response(later).closed; }, kLongWait));
    EXPECT_EQ(reader.response(later).body, "hello");
    reader.close();
    hoarder.close();
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().open_connections() == 0; }, kLongWait));
    EXPECT_EQ(server.server().budget().total(), 0u);
}

// A client that takes nothing of its socket: the round resets what it holds up, whose resets
// cannot reach it either; once the sum is back at the limit with nothing of it left to reset,
// the connection is closed.
TEST(TransportLimits, AConnectionWhoseClientTakesNothingOfItsSocketIsClosedOnceItsStreamsAreReset) {
    net::TransportLimits limits = answers_only({});
    limits.stream_charge = 1 << 20;
    limits.server_bytes = kLargeAnswer + (4 << 20);
    limits.held_up_after = std::chrono::milliseconds(0);  // a socket that takes nothing, at once
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    H2Client deaf(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, false,
                  16 * 1024);
    // The agent's end of its socket holds at most this much: the kernel would otherwise let it
    // grow as it sees fit, and take what the agent writes later after all.
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), deaf.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    deaf.open_largest_windows();
    (void)deaf.request("GET", "/large");
    // The answer fills both ends' buffers: the agent's end takes no more.
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            pollfd p{agent_end, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0;
        },
        kLongWait));
    // Calls whose handlers stay at work: their charges bring the sum to the limit, once beside
    // the answer (the answer goes) and again on their own (nothing held up is left to reset).
    for (int i = 0; i < 8; ++i)
        (void)deaf.request("GET", "/hold");
    ASSERT_TRUE(korb_test::eventually([&] { return server.server().budget().streams_shed() > 0; },
                                      kLongWait))
        << "the server holds " << server.server().budget().total();
    for (int i = 0; i < 24; ++i)
        (void)deaf.request("GET", "/hold");
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().open_connections() == 0; }, kLongWait))
        << "the server holds " << server.server().budget().total() << ", "
        << server.server().budget().streams_shed() << " streams shed";
    EXPECT_GE(server.server().budget().streams_shed(), 2u);  // the answer, then the connection
    obs->release = true;
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait));
    H2Client later(server.port());
    const auto id = later.request("GET", "/hello");
    ASSERT_TRUE(later.wait_closed(id));
    EXPECT_EQ(later.response(id).body, "hello");
}

// Connections take so many places (their charges take half of the server's limit). A client
// connecting beyond them takes the place of the connection idle the longest, whatever kind of
// idle: one that has sent nothing, an HTTP/2 connection with no stream open (told with GOAWAY),
// an HTTP/1.1 connection between requests. Only when none is idle is a newcomer closed at once.
TEST(TransportLimits, ANewcomerTakesThePlaceOfTheConnectionIdleTheLongest) {
    net::TransportLimits limits;
    // Eight places, and room enough that no round takes anything back from the busy ones while
    // those closing to make room linger.
    limits.max_connections = 8;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    const auto counted = [&](std::size_t n) {
        return korb_test::eventually([&] { return server.server().budget().connections() == n; },
                                     kLongWait);
    };
    // Eight idle connections, in this order: two that have sent nothing, three HTTP/2 ones past
    // their settings, three HTTP/1.1 ones answered once.
    std::vector<std::unique_ptr<RawSocket>> silent;
    for (int i = 0; i < 2; ++i) {
        silent.push_back(std::make_unique<RawSocket>(server.port()));
        ASSERT_TRUE(counted(silent.size()));
    }
    std::vector<std::unique_ptr<H2Client>> h2;
    for (int i = 0; i < 3; ++i) {
        auto& c = *h2.emplace_back(std::make_unique<H2Client>(server.port()));
        ASSERT_TRUE(c.run_until(
            [&] { return c.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE).has_value(); }));
    }
    const std::string hello = "GET /hello HTTP/1.1\r\nhost: x\r\n\r\n";
    const auto answered_once = [&](std::vector<std::unique_ptr<RawSocket>>& into) {
        auto& c = *into.emplace_back(std::make_unique<RawSocket>(server.port()));
        c.send(hello);
        return c.read_until("hello").ends_with("hello");
    };
    std::vector<std::unique_ptr<RawSocket>> h1;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(answered_once(h1));
    // The agent sees them idle only once it has done with their answers, with nothing left for
    // their clients to take.
    const auto all_idle = [&] {
        return korb_test::eventually(
            [&] {
                const auto& budget = server.server().budget();
                return budget.idle() == 8 && budget.draining() == 0;
            },
            kLongWait);
    };
    ASSERT_TRUE(counted(8));
    ASSERT_TRUE(all_idle());
    // What the connection gets until the agent closes it: nothing.
    const auto closed = [](RawSocket& c) { return c.read_all(); };
    const auto told_and_closed = [](H2Client& c) {
        return c.run_until([&] { return c.eof(); }, kLongWait) &&
               c.find_frame(NGHTTP2_GOAWAY).has_value();
    };
    // Newcomers, each answered and kept open (idle, but newer than the others): each takes the
    // place of the one idle the longest.
    std::vector<std::unique_ptr<RawSocket>> newcomers;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(answered_once(newcomers));
    for (auto& c : silent)
        EXPECT_EQ(closed(*c), "");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(answered_once(newcomers));
    for (auto& c : h2)
        EXPECT_TRUE(told_and_closed(*c));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(answered_once(newcomers));
    for (auto& c : h1)
        EXPECT_EQ(closed(*c), "");
    EXPECT_EQ(server.server().budget().evicted(), 8u);
    // Eight busy connections, each with a call at work, take the newcomers' places. With none
    // idle, the next is closed at once, unanswered.
    ASSERT_TRUE(all_idle());
    std::vector<std::unique_ptr<H2Client>> busy;
    for (int i = 0; i < 8; ++i) {
        auto& c = *busy.emplace_back(std::make_unique<H2Client>(server.port()));
        (void)c.request("GET", "/hold");
        ASSERT_TRUE(c.run_until([&] {
            std::lock_guard lock(obs->mutex);
            return std::count(obs->events.begin(), obs->events.end(), "holding") == i + 1;
        }));
    }
    for (auto& c : newcomers)
        EXPECT_EQ(closed(*c), "");
    RawSocket refused(server.port());
    refused.send(hello);
    EXPECT_EQ(refused.read_all(), "");
    // Their calls answered, they are idle again: a newcomer is served.
    obs->release = true;
    for (auto& c : busy)
        ASSERT_TRUE(c->wait_closed(1));
    std::vector<std::unique_ptr<RawSocket>> later;
    EXPECT_TRUE(answered_once(later));
}

// While the server holds its limit, a round takes back what a client holds up now, and leaves
// what it does not: a request it could send more of and has not for `held_up_after` is held up; a
// request whose window the agent itself keeps shut (its handler reads none of it) is not; and a
// client that opens an answer's window a few bytes at a time holds it up. What holds the limit
// besides is at work on a connection of the test's own, far larger: the rounds come down on it,
// not on these clients' calls, but for what they hold up. The pauses are the behaviour under test.
TEST(TransportLimits, WhileTheServerHoldsItsLimitARoundTakesWhatItsClientHoldsUpNow) {
    net::TransportLimits limits;
    limits.server_bytes = 8 << 20;
    limits.held_up_after = std::chrono::milliseconds(100);
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    const auto ready = [](H2Client& c) {
        return c.run_until(
            [&] { return c.server_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE).has_value(); });
    };
    const auto a_while = [&] { std::this_thread::sleep_for(3 * limits.held_up_after); };
    // The server at its limit until `id` is taken back, or a few rounds have passed it by.
    const auto taken_back = [&](H2Client& c, std::int32_t id) {
        Ballast at_work(server, limits, limits.server_bytes, Ballast::Told::AtWork);
        const bool reset =
            c.run_until([&] { return c.response(id).closed || at_work.asked() >= 5; });
        return reset && c.response(id).closed &&
               c.response(id).close_code == NGHTTP2_ENHANCE_YOUR_CALM;
    };
    {
        SCOPED_TRACE("a request its client sends no more of");
        H2Client c(server.port());
        ASSERT_TRUE(ready(c));
        const auto upload = c.request("POST", "/upload", {}, std::string(1000, 'u'), {}, false);
        ASSERT_TRUE(c.run_until([&] { return obs->count("read:1000") == 1; }));
        a_while();
        EXPECT_TRUE(taken_back(c, upload));
    }
    {
        SCOPED_TRACE("a request whose window the agent keeps shut");
        H2Client c(server.port());
        ASSERT_TRUE(ready(c));
        const auto unread =
            c.request("POST", "/hold", {},
                      std::string(static_cast<std::size_t>(limits.stream_window), 'w'), {}, false);
        ASSERT_TRUE(c.run_until([&] {
            return nghttp2_session_get_stream_remote_window_size(c.session(), unread) == 0;
        }));
        a_while();
        EXPECT_FALSE(taken_back(c, unread));
    }
    {
        SCOPED_TRACE("an answer whose window its client opens a few bytes at a time");
        H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16}}, true);
        nghttp2_submit_window_update(c.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
        ASSERT_TRUE(ready(c));
        const auto answer = c.request("POST", "/answer", {}, std::string("request"));
        ASSERT_TRUE(c.run_until([&] { return c.response(answer).body.size() == 16; }));
        // 16 bytes every 50 ms: its 256 KiB would take it a quarter of an hour.
        for (int i = 0; i < 6; ++i) {
            nghttp2_submit_window_update(c.session(), NGHTTP2_FLAG_NONE, answer, 16);
            (void)c.run_until([] { return false; }, std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(taken_back(c, answer));
    }
    obs->release = true;
}

// While the server holds its limit, a client that takes its answer slowly but steadily holds
// nothing up, although the agent's socket reports no room all that time: its answer is not
// reset. One that takes a few bytes of window a second holds up what it would take it a long
// time to take, and a round takes that back.
TEST(TransportLimits, ARoundTellsASlowReaderFromAClientThatTakesAFewBytesASecond) {
    using namespace std::chrono_literals;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 16 << 20;
    limits.held_up_after = 100ms;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // The slow reader: an answer of 256 KiB, more than its socket holds (its receive buffer and the
    // agent's send buffer small), read at some 64 KB a second.
    H2Client reader(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, false,
                    16 * 1024);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), reader.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    reader.open_largest_windows();
    const auto answer = reader.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            pollfd p{agent_end, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0;
        },
        kLongWait));
    // The dripper: four answers of 256 KiB, each given 16 bytes of window every 50 ms.
    H2Client dripper(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16}}, true);
    nghttp2_submit_window_update(dripper.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
    std::vector<std::int32_t> drips;
    for (int i = 0; i < 4; ++i)
        drips.push_back(dripper.request("POST", "/answer", {}, std::string("request")));
    ASSERT_TRUE(dripper.run_until([&] {
        return std::all_of(drips.begin(), drips.end(),
                           [&](std::int32_t id) { return dripper.response(id).body.size() == 16; });
    }));
    auto next_drip = std::chrono::steady_clock::now();
    const auto drip = [&](std::chrono::milliseconds interval) {
        if (std::chrono::steady_clock::now() >= next_drip) {
            for (auto id : drips)
                nghttp2_submit_window_update(dripper.session(), NGHTTP2_FLAG_NONE, id, 16);
            next_drip += 50ms;
        }
        (void)dripper.run_until([] { return false; }, interval);
    };
    // Both wait on their clients a while, the reader taking its answer all along.
    reader.read_slowly(500ms, 64 * 1024, drip);
    ASSERT_FALSE(reader.response(answer).closed);
    // The server comes to its limit.
    const std::size_t total = server.server().budget().total();
    ASSERT_LT(total, limits.server_bytes);
    Ballast ballast(server, limits, limits.server_bytes - total + (64 << 10),
                    Ballast::Told::AtWork);
    while (!reader.response(answer).closed && !reader.eof())
        reader.read_slowly(100ms, 64 * 1024, drip);
    EXPECT_EQ(reader.response(answer).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(reader.response(answer).body.size(), 256u * 1024);
    EXPECT_TRUE(dripper.run_until([&] {
        return std::any_of(drips.begin(), drips.end(), [&](std::int32_t id) {
            return dripper.response(id).close_code == NGHTTP2_ENHANCE_YOUR_CALM;
        });
    }));
    EXPECT_GE(server.server().budget().streams_shed(), 1u);
}

// An HTTP/1.1 client kept from its socket a moment (as on a busy host) while its answer is being
// written holds nothing up: at the pace it has taken it, it would take the rest well within
// `slowest_taking`. When the server comes to its limit meanwhile, the round takes back from the
// connection holding the most, and the reader reads on to the end of its answer.
TEST(TransportLimits, Http1AReaderKeptFromItsSocketAMomentGoesOnReadingAtTheLimit) {
    using namespace std::chrono_literals;
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 << 20;
    limits.connection_charge = 4 * 1024;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    NarrowConnection reader(server.port(), 16 * 1024);
    ASSERT_GE(reader.fd, 0);
    ASSERT_TRUE(reader.send_and_wait_for_room(
        "POST /answer HTTP/1.1\r\nhost: x\r\ncontent-length: 7\r\n\r\nrequest"));
    // Half of the answer, as fast as it comes; then nothing for longer than a quarter of
    // `held_up_after`.
    while (reader.got.size() < kAnswer / 2)
        ASSERT_TRUE(reader.take(kAnswer / 2 - reader.got.size(), kLongWait));
    ASSERT_TRUE(reader.got.starts_with("HTTP/1.1 200")) << reader.got.substr(0, 200);
    std::this_thread::sleep_for(limits.lagging_after() + 250ms);
    // The server comes to its limit: beside the reader, a connection at work holds the rest.
    const std::size_t total = server.server().budget().total();
    ASSERT_GT(total, kAnswer);
    Ballast at_work(server, limits, limits.server_bytes - total + (64 << 10),
                    Ballast::Told::AtWork);
    ASSERT_TRUE(korb_test::eventually([&] { return at_work.asked() > 0; }, kLongWait));
    // The reader reads on, to the end of its answer.
    EXPECT_TRUE(reader.take_answer(kAnswer)) << reader.got.size();
    EXPECT_EQ(server.server().budget().streams_shed(), 0u);
}

// An HTTP/1.1 answer that its client takes as it comes holds nothing up: when the rest of what the
// server holds must come down, it comes from the connections holding more than the reader's.
TEST(TransportLimits, Http1AReaderTakingItsAnswerIsNotTakenFromWhileOthersHoldMore) {
    using namespace std::chrono_literals;
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 1 << 20;
    limits.connection_charge = 4 * 1024;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    NarrowConnection reader(server.port(), 16 * 1024);
    ASSERT_GE(reader.fd, 0);
    ASSERT_TRUE(reader.send_and_wait_for_room(
        "POST /answer HTTP/1.1\r\nhost: x\r\ncontent-length: 7\r\n\r\nrequest"));
    // The reader takes 4 KiB every 10 ms (its answer lasts it some 600 ms); false once its
    // connection has ended, or after a long wait.
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    const auto take_a_little = [&] {
        const bool open = reader.take(4096, 0ms);
        std::this_thread::sleep_for(10ms);
        return open && std::chrono::steady_clock::now() < deadline;
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(take_a_little());
    // The server comes to its limit: beside the reader's connection, two connections at work,
    // each holding more than it. The rest must come down by more than an eighth of the limit:
    // the reader's answer alone would do.
    const std::size_t total = server.server().budget().total();
    ASSERT_GT(total, kAnswer);
    const std::size_t fill = limits.server_bytes - total + (16 << 10);
    ASSERT_GT(fill / 2, total);
    std::vector<std::unique_ptr<Ballast>> at_work;
    for (int i = 0; i < 2; ++i) {
        at_work.push_back(
            std::make_unique<Ballast>(server, limits, fill / 2, Ballast::Told::AtWork));
        ASSERT_TRUE(take_a_little());
    }
    const auto asked = [&] {
        return std::any_of(at_work.begin(), at_work.end(),
                           [](const auto& b) { return b->asked() > 0; });
    };
    while (!asked() && take_a_little()) {
    }
    EXPECT_TRUE(asked());
    // The reader takes its whole answer.
    ASSERT_TRUE(reader.got.starts_with("HTTP/1.1 200")) << reader.got.substr(0, 200);
    ASSERT_TRUE(reader.take_answer(kAnswer)) << reader.got.size();
    EXPECT_EQ(reader.body()->size(), kAnswer);
    EXPECT_EQ(server.server().budget().streams_shed(), 0u);
}

// So too over HTTP/2: the answers of a connection whose client takes them as they come hold
// nothing up, and the rest comes from the connections holding more.
TEST(TransportLimits, Http2AReaderTakingItsAnswersIsNotTakenFromWhileOthersHoldMore) {
    using namespace std::chrono_literals;
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 << 20;
    limits.connection_charge = 4 * 1024;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    H2Client reader(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, false,
                    16 * 1024);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), reader.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    reader.open_largest_windows();
    std::vector<std::int32_t> answers;
    for (int i = 0; i < 4; ++i)
        answers.push_back(reader.request("POST", "/answer", {}, std::string("request")));
    ASSERT_TRUE(korb_test::eventually(
        [&] { return server.server().budget().total() > 3 * kAnswer; }, kLongWait));
    // The reader takes some 400 KB a second (its answers last it some 2.6 s); meanwhile the
    // server comes to its limit: beside the reader's connection, two connections at work, each
    // holding more than it. The rest must come down by more than an eighth of the limit: the
    // reader's answers alone would do.
    std::vector<std::unique_ptr<Ballast>> at_work;
    const auto asked = [&] {
        return std::any_of(at_work.begin(), at_work.end(),
                           [](const auto& b) { return b->asked() > 0; });
    };
    // Each pause of the reader adds one of them, until the server holds its limit and a little.
    const auto fill = [&](std::chrono::milliseconds interval) {
        if (at_work.size() < 2) {
            const std::size_t total = server.server().budget().total();
            const std::size_t short_of =
                limits.server_bytes + (16 << 10) - std::min(total, limits.server_bytes);
            at_work.push_back(std::make_unique<Ballast>(
                server, limits, short_of / (2 - at_work.size()), Ballast::Told::AtWork));
        }
        std::this_thread::sleep_for(interval);
    };
    const auto all_closed = [&] {
        return std::all_of(answers.begin(), answers.end(),
                           [&](std::int32_t id) { return reader.response(id).closed; });
    };
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (!all_closed() && !reader.eof() && std::chrono::steady_clock::now() < until)
        reader.read_slowly(100ms, 400 * 1024, fill);
    EXPECT_TRUE(asked());
    for (auto id : answers) {
        EXPECT_EQ(reader.response(id).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
        EXPECT_EQ(reader.response(id).body.size(), kAnswer);
    }
    EXPECT_EQ(server.server().budget().streams_shed(), 0u);
}

// When the rest of what the server holds must come down (nothing held up), it comes from the
// connection holding the most, down to a fair share: an answer that waits on its client, not held
// up, on a connection holding little, is not taken back, whatever it weighs beside a connection at
// work holding many times more.
TEST(TransportLimits, WhenTheRestComesDownAConnectionHoldingLittleIsNotTakenFrom) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server=warn");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 << 20;
    limits.held_up_after = 60s;  // nothing is held up within the test
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // An answer whose client gives it 16 bytes of window: it waits on its client.
    H2Client waiting(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16}}, true);
    nghttp2_submit_window_update(waiting.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
    const auto answer = waiting.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(waiting.run_until([&] { return waiting.response(answer).body.size() == 16; }));
    const std::size_t total = server.server().budget().total();
    ASSERT_LT(total, limits.server_bytes / 8);
    Ballast at_work(server, limits, limits.server_bytes - total + (64 << 10),
                    Ballast::Told::AtWork);
    ASSERT_TRUE(korb_test::eventually([&] { return at_work.asked() > 0; }, kLongWait));
    const auto rounds = log.matching("the connections hold");
    ASSERT_FALSE(rounds.empty());
    EXPECT_NE(rounds.front().find("1 of more, which their clients do not hold up"),
              std::string::npos)
        << rounds.front();
    // The answer goes on once its client gives it room.
    nghttp2_submit_window_update(waiting.session(), NGHTTP2_FLAG_NONE, answer, 1 << 20);
    ASSERT_TRUE(waiting.wait_closed(answer));
    EXPECT_EQ(waiting.response(answer).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(waiting.response(answer).body.size(), 256u * 1024);
}

// A request head, or an HTTP/2 preface, that is not whole `held_up_after` after its first byte is
// held up by its client: when the server comes to its limit, a round takes it back (its
// connection closes) before a call at work elsewhere that holds more than any of them.
TEST(TransportLimits, HeadsAndPrefacesNotWholeInTimeAreHeldUp) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        int connections;
        std::string bytes;
        std::size_t charge;  // of each connection
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 heads", 20, "GET /hello HTTP/1.1\r\nx-pad: " + std::string(60'000, 'p'),
         24 * 1024},
        // Charges that take most of the limit, within the places (and one more for the call at
        // work).
        {"HTTP/2 prefaces", 20, "PRI * HTTP/2.0\r\n", 48 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::TransportLimits limits;
        limits.connection_charge = c.charge;
        limits.publish_step = 0;
        limits.server_bytes = 2 << 20;
        limits.held_up_after = 200ms;
        limits.header_timeout = 120s;
        auto obs = std::make_shared<Observations>();
        korb_test::TestServer server(make_router(obs), limits);
        std::vector<std::unique_ptr<RawSocket>> raws;
        for (int i = 0; i < c.connections; ++i) {
            raws.push_back(std::make_unique<RawSocket>(server.port()));
            raws.back()->send(c.bytes);
        }
        // Each holds its charge at least, and what it sent.
        ASSERT_TRUE(korb_test::eventually(
            [&] {
                return server.server().budget().total() >=
                       static_cast<std::size_t>(c.connections) *
                           std::max<std::size_t>(limits.connection_charge, c.bytes.size());
            },
            kLongWait))
            << server.server().budget().total();
        // The pause is the behaviour under test: they are not whole in time.
        std::this_thread::sleep_for(3 * limits.held_up_after);
        // A call at work counts 1 MiB: the server comes to its limit.
        H2Client h2(server.port());
        const auto id = h2.request("GET", "/reserve");
        ASSERT_TRUE(h2.run_until([&] { return obs->count("reserved") == 1; }));
        for (auto& raw : raws)
            EXPECT_EQ(raw->read_all().find("<timeout>"), std::string::npos);
        EXPECT_FALSE(h2.response(id).closed);
        obs->release = true;
        ASSERT_TRUE(h2.wait_closed(id));
        EXPECT_EQ(h2.response(id).body, "made");
    }
}

// A client that takes its answers, but so slowly that what they keep (their streams' charges
// and bytes, some ten times their own bytes here) would last it longer than `slowest_taking`,
// holds them up, however steadily it takes them: when the server comes to its limit, a round
// takes them back, and what is at work elsewhere stays.
TEST(TransportLimits, AClientIsJudgedByWhatItsWaitingAnswersKeep) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server=warn");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 32 << 20;
    limits.held_up_after = 200ms;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    H2Client slow(server.port(), {}, false, 4096);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), slow.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    slow.open_largest_windows();
    // 2,000 answers of 400 bytes (some 860 KB with their frames), those beyond a write's batch
    // each keeping their stream (some 4.5 KiB) besides: at 20,000 bytes a second, the answers
    // alone would last the client some 43 s, what they keep some 6 minutes.
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 2000; ++i)
        ids.push_back(slow.request("POST", "/echo", {}, std::string(400, 'e')));
    const auto pause = [](std::chrono::milliseconds interval) {
        std::this_thread::sleep_for(interval);
    };
    slow.read_slowly(3s, 20'000, pause);
    const std::size_t total = server.server().budget().total();
    ASSERT_LT(total, limits.server_bytes / 2);
    const auto reset = [&] { return server.server().budget().streams_shed() > 0; };
    ASSERT_FALSE(reset());
    Ballast at_work(server, limits, limits.server_bytes - total + (64 << 10),
                    Ballast::Told::AtWork);
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (!reset() && !slow.eof() && std::chrono::steady_clock::now() < until)
        slow.read_slowly(100ms, 20'000, pause);
    EXPECT_TRUE(reset());
    // The round took them as held up by their client, and nothing else.
    const auto rounds = log.matching("the connections hold");
    ASSERT_FALSE(rounds.empty());
    EXPECT_NE(rounds.front().find(": 1 of them let go of what their clients hold up"),
              std::string::npos)
        << rounds.front();
    EXPECT_EQ(at_work.asked(), 0u);
}

// A client that takes a trickle of its socket is not stuck, but the resets of its streams wait
// behind what it has yet to take: what they hold would stay counted for minutes. Once its resets
// have not reached it for a while, a round that needs room closes the connection.
TEST(TransportLimits, AConnectionWhoseResetsDoNotReachItsClientIsClosedWhenTheServerNeedsRoom) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 24 << 20;
    limits.held_up_after = 400ms;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    H2Client slow(server.port(), {}, false, 4096);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), slow.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    slow.open_largest_windows();
    // 2,000 small answers, each keeping its stream (some 4.5 KiB), taken at 2,000 bytes a second:
    // a write's batch of them lasts minutes, and so do the resets queued behind it.
    for (int i = 0; i < 2000; ++i)
        slow.request("POST", "/echo", {}, std::string(400, 'e'));
    const auto pause = [](std::chrono::milliseconds interval) {
        std::this_thread::sleep_for(interval);
    };
    slow.read_slowly(2s, 2000, pause);
    const std::size_t total = server.server().budget().total();
    ASSERT_LT(total, limits.server_bytes / 2);
    // At work elsewhere: with what the client's streams keep once they are reset (their charges,
    // until the resets are out), the server holds its limit.
    Ballast at_work(server, limits, limits.server_bytes - total + (2 << 20), Ballast::Told::AtWork);
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (server.server().budget().total() >= limits.server_bytes && !slow.eof() &&
           std::chrono::steady_clock::now() < until) {
        slow.read_slowly(100ms, 2000, pause);
    }
    EXPECT_LT(server.server().budget().total(), limits.server_bytes);
    EXPECT_FALSE(log.matching("its client has not taken the resets of its streams").empty());
    EXPECT_EQ(at_work.asked(), 0u);
}

// Before a client that takes its answers slowly has been judged (its answers have waited less than
// `held_up_after`), what its waiting answers keep already waits on it: when the rest must come
// down, its connection gives its share of it in those calls, before its calls at work that hold
// more each; a reader's calls at work, holding as much as it does, give no more than their share.
TEST(TransportLimits, ASlowClientsWaitingCallsGoBeforeItsCallsAtWorkBeforeItIsJudged) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server=warn");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 24 << 20;
    limits.held_up_after = 60s;  // never judged within the test
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    H2Client slow(server.port(), {}, false, 4096);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), slow.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    slow.open_largest_windows();
    // Calls at work, each keeping some 8 KiB.
    std::vector<std::int32_t> at_work_calls;
    for (int i = 0; i < 20; ++i)
        at_work_calls.push_back(slow.request("GET", "/hold"));
    // 2,000 answers of 400 bytes, each keeping its stream (some 4.5 KiB): at 20,000 bytes a
    // second, some 6 minutes to take what they keep.
    for (int i = 0; i < 2000; ++i)
        slow.request("POST", "/echo", {}, std::string(400, 'e'));
    const auto pause = [](std::chrono::milliseconds interval) {
        std::this_thread::sleep_for(interval);
    };
    slow.read_slowly(1s, 20'000, pause);
    // Some 9 to 10 MiB, as many of the answers have gone: what is left of the limit beyond twice
    // that is the others'.
    const std::size_t total = server.server().budget().total();
    ASSERT_GT(total, 5u << 20);
    ASSERT_LT(total, limits.server_bytes / 2);
    // A reader's calls at work, 4 KiB each, holding as much; and others at work, each holding
    // less than a fair share, taking the sum beyond the limit.
    Ballast at_work(server, limits, total, Ballast::Told::AtWork, 4096);
    std::vector<std::unique_ptr<Ballast>> others;
    for (std::size_t left = limits.server_bytes - 2 * total + (64 << 10); left > 0;) {
        const std::size_t bytes = std::min<std::size_t>(left, 1 << 20);
        others.push_back(std::make_unique<Ballast>(server, limits, bytes, Ballast::Told::AtWork));
        left -= bytes;
    }
    const auto reset = [&] { return server.server().budget().streams_shed() > 0; };
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (!reset() && !slow.eof() && std::chrono::steady_clock::now() < until)
        slow.read_slowly(100ms, 20'000, pause);
    EXPECT_TRUE(reset());
    const auto rounds = log.matching("the connections hold");
    ASSERT_FALSE(rounds.empty());
    EXPECT_NE(rounds.front().find(": 0 of them let go of what their clients hold up"),
              std::string::npos)
        << rounds.front();
    // The slow client's calls at work stay; the others, below a fair share, give nothing.
    for (const auto id : at_work_calls)
        EXPECT_FALSE(slow.response(id).closed) << id;
    for (const auto& other : others)
        EXPECT_EQ(other->asked(), 0u);
    obs->release = true;
}

// An answer the transport writes itself (a 500 for a handler that gave none) is written as any
// answer is: a client that takes none of it holds it up, and a round takes it back (the connection
// closes), however little it holds beside what is at work elsewhere.
TEST(TransportLimits, Http1AnAnswerOfTheTransportsOwnIsHeldUpLikeAnyOther) {
    using namespace std::chrono_literals;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 << 20;
    limits.held_up_after = 200ms;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    NarrowConnection deaf(server.port(), 4096);
    ASSERT_GE(deaf.fd, 0);
    // Requests whose handlers give no answer, pipelined and never read: the transport's 500s
    // fill the sockets, and one of them waits.
    std::string requests;
    for (int i = 0; i < 2000; ++i)
        requests += "GET /noanswer HTTP/1.1\r\nhost: x\r\n\r\n";
    ASSERT_TRUE(deaf.send_and_wait_for_room(requests));
    // Longer than its pace is measured over.
    std::this_thread::sleep_for(10 * limits.held_up_after);
    const std::size_t total = server.server().budget().total();
    ASSERT_LT(total, limits.server_bytes);
    Ballast at_work(server, limits, limits.server_bytes - total + (64 << 10),
                    Ballast::Told::AtWork);
    EXPECT_TRUE(korb_test::eventually([&] { return server.server().budget().streams_shed() >= 1; },
                                      kLongWait));
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().open_connections() == 0; }, kLongWait));
}

// A client that keeps its connection's window shut holds up the answers waiting behind it,
// however wide its streams' windows and whatever else it takes of its socket: the acknowledgements
// of its PINGs are not answers taken. When the server comes to its limit, the round takes them
// back as held up, before anything else, and the reader beside it is served.
TEST(TransportLimits, AClientThatKeepsItsConnectionWindowShutHoldsUpWhatWaitsWhateverElseItTakes) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server=warn");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 16 << 20;
    limits.held_up_after = 100ms;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    korb_test::H2Crowd crowd(server.port());
    // Its streams' windows wide open, its connection's never reopened past the first 64 KiB.
    const auto c = crowd.connect({.initial_window = 1 << 30, .auto_window = false});
    const auto body = std::make_shared<const std::string>("request");
    const std::vector<std::int32_t> ids = {crowd.request(c, "/answer", {}, body)};
    const auto received = [&] {
        std::size_t n = 0;
        for (auto id : ids)
            n += crowd.stream(c, id).data;
        return n;
    };
    ASSERT_TRUE(crowd.run_until([&] { return received() == 65'535; }, kLongWait));
    // It pings all along, some 500 times a second, and takes every acknowledgement: as many bytes
    // a second as a client taking what waits for it within a minute.
    // The reader beside it takes its answers as they come.
    H2Client reader(server.port());
    const auto first = reader.request("GET", "/hello");
    ASSERT_TRUE(reader.wait_closed(first));
    const auto pinging = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) {
            for (int k = 0; k < 5; ++k)
                crowd.ping(c);
            crowd.run_for(5ms);
            (void)reader.run_until([] { return false; }, 5ms);
        }
        return done();
    };
    const auto began = std::chrono::steady_clock::now();
    // Longer than its pace is measured over (8 times `held_up_after`, from after the first 64 KiB).
    (void)pinging(
        [&] { return std::chrono::steady_clock::now() - began >= 20 * limits.held_up_after; });
    // Enough held besides to bring the server to its limit, and a reader's call meanwhile.
    const std::size_t total = server.server().budget().total();
    ASSERT_LT(total, limits.server_bytes);
    Ballast ballast(server, limits, limits.server_bytes - total + (16 << 10),
                    Ballast::Told::AtWork);
    const auto answer = reader.request("GET", "/hello");
    EXPECT_TRUE(pinging([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) {
            return crowd.stream(c, id).code == NGHTTP2_ENHANCE_YOUR_CALM;
        });
    }));
    EXPECT_EQ(received(), 65'535u);
    EXPECT_FALSE(log.matching("1 of them let go of what their clients hold up").empty())
        << ::testing::PrintToString(log.matching("the connections hold"));
    ASSERT_TRUE(reader.wait_closed(answer));
    EXPECT_EQ(reader.response(answer).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(reader.response(answer).body, "hello");
}

// A handler that counts its answer before making it (a subscription's picture of the host) counts
// it from then on, over either protocol, until its answer's bytes are handed over; while the
// server holds its limit it waits for room first, and goes on once there is.
TEST(TransportLimits, AnAnswerCountedBeforeItIsMadeWaitsForRoomAndCountsMeanwhile) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server=trace");
    auto obs = std::make_shared<Observations>();
    net::TransportLimits limits = answers_only({});
    limits.server_bytes = 16 << 20;
    korb_test::TestServer server(make_router(obs), limits);
    const auto total = [&] { return server.server().budget().total(); };
    for (const bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        obs->clear();
        obs->release = false;
        std::optional<H2Client> h2;
        std::optional<RawSocket> h1;
        const auto call = [&](const std::string& path) {
            if (http2) {
                h2.emplace(server.port());
                (void)h2->request("GET", path);
            } else {
                h1.emplace(server.port());
                h1->send("GET " + path + " HTTP/1.1\r\nhost: x\r\n\r\n");
            }
        };
        call("/reserve");
        ASSERT_TRUE(obs->wait_for("reserved"));
        EXPECT_GE(total(), std::size_t{1} << 20);
        obs->release = true;
        if (http2)
            ASSERT_TRUE(h2->run_until([&] { return h2->response(1).body == "made"; }));
        else
            EXPECT_NE(h1->read_until("made"), "");
        ASSERT_TRUE(korb_test::eventually([&] { return total() < (1 << 20); }, kLongWait));
        obs->clear();
        obs->release = false;
        obs->reserve_now = false;
        // A call taken in, whose handler counts its answer once the server holds its limit: it
        // waits, counting nothing.
        call("/reserve-later");
        if (http2)
            ASSERT_TRUE(h2->run_until([&] { return obs->count("to reserve") == 1; }));
        else
            ASSERT_TRUE(obs->wait_for("to reserve"));
        {
            Ballast ballast(server, limits, limits.server_bytes);
            const std::size_t before = total();
            const std::size_t waits = log.matching("waits for room").size();
            obs->reserve_now = true;
            ASSERT_TRUE(korb_test::eventually(
                [&] { return log.matching("waits for room").size() > waits; }, kLongWait));
            EXPECT_EQ(obs->count("reserved"), 0u);
            EXPECT_LT(total(), before + (1 << 20));
        }
        ASSERT_TRUE(obs->wait_for("reserved"));
        obs->release = true;
        if (http2)
            ASSERT_TRUE(h2->run_until([&] { return h2->response(1).body == "made"; }));
        else
            EXPECT_NE(h1->read_until("made"), "");
    }
}

// A connection is idle only once nothing of it is left to write: an HTTP/2 connection whose last
// answer is still being written to a client that does not read (its stream closed as its end went
// into the write) keeps its place while another one is idle. Once written, while its client has
// not taken it yet, it goes only after connections with nothing left.
TEST(TransportLimits, AConnectionIsIdleOnlyOnceItsLastAnswerIsWritten) {
    net::TransportLimits limits;
    // Two places: a third connection at rest would hold more than the rounds' target (seven
    // eighths of the limit) by what it is reckoned to hold at rest, while those of the test (the
    // two and the newcomers closing them) hold less than the target by their charges.
    limits.connection_charge = limits.server_bytes / 5;
    limits.at_rest_beyond_charge = limits.server_bytes * 3 / 20;
    limits.connection_bytes = 2 * limits.connection_charge;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    H2Client reader(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, false,
                    16 * 1024);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), reader.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    reader.open_largest_windows();
    // One answer of 256 KiB goes into one write, its end with it, which waits for the client.
    const auto answer = reader.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            pollfd p{agent_end, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0;
        },
        kLongWait));
    H2Client idle(server.port());
    ASSERT_TRUE(idle.run_until(
        [&] { return idle.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE).has_value(); }));
    ASSERT_TRUE(
        korb_test::eventually([&] { return server.server().budget().idle() == 1; }, kLongWait));
    // A newcomer takes the place of the idle one, not of the one still writing.
    RawSocket newcomer(server.port());
    EXPECT_TRUE(idle.run_until([&] { return idle.eof(); }, kLongWait));
    EXPECT_TRUE(idle.find_frame(NGHTTP2_GOAWAY).has_value());
    // The client takes part of its answer, so that the write ends with the rest still in the
    // socket: the connection is idle, and goes after the newcomer, which has sent nothing.
    ASSERT_TRUE(reader.run_until([&] { return reader.response(answer).body.size() >= 160 * 1024; },
                                 kLongWait));
    ASSERT_TRUE(
        korb_test::eventually([&] { return server.server().budget().idle() == 2; }, kLongWait));
    RawSocket later(server.port());
    EXPECT_EQ(newcomer.read_all(), "");
    ASSERT_TRUE(reader.run_until([&] { return reader.response(answer).closed; }, kLongWait));
    EXPECT_EQ(reader.response(answer).body.size(), 256u * 1024);
    EXPECT_FALSE(reader.find_frame(NGHTTP2_GOAWAY).has_value());
    EXPECT_EQ(server.server().budget().evicted(), 2u);
}

}  // namespace
