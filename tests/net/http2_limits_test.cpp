// Units: agent/net/http2_connection.cpp, http2_stream.cpp and http2_frames.hpp, with the limits
// of agent/net/budget.hpp: what one HTTP/2 connection holds for its client and the limits it
// keeps to. Header blocks and their gate, the credits of new calls, a connection at its limit
// (new streams refused, handlers held back), its open streams, answers counted as they are handed
// over, refusals once the connection goes away, and reading held back while the client takes
// nothing of its socket.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/net/http2_connection.hpp"
#include "agent/net/router.hpp"
#include "tests/net/h2_client.hpp"
#include "tests/net/test_server.hpp"
#include "tests/net/transport_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/h2_crowd.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/log_capture.hpp"

namespace net = korb_agent::net;
using korb_test::H2Client;
using namespace korb_test::transport;

namespace {

// Whether the answer of every stream of `ids` has begun (its header block has come).
bool heads_arrived(H2Client& client, const std::vector<std::int32_t>& ids) {
    return std::all_of(ids.begin(), ids.end(),
                       [&](std::int32_t id) { return client.response(id).header_blocks > 0; });
}

// What a connection holds of answers its client has not taken is bounded: beyond the limit the
// connection gets no new work (new streams are refused, handlers do not read more of their
// requests) until its client takes some, and then it is served again, its answers whole.
TEST(TransportLimits, AConnectionWhoseClientTakesNoAnswerGetsNoNewWork) {
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits = answers_only({});
    limits.connection_bytes = 4 * kAnswer;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // A client whose windows are shut: every answer's head comes, none of its data.
    H2Client deaf(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    const auto answered = [&](const std::vector<std::int32_t>& ids) {
        return std::count_if(ids.begin(), ids.end(),
                             [&](std::int32_t id) { return deaf.response(id).header_blocks > 0; });
    };
    // Requests whose handlers wait for the rest of them, then requests answered at once, up
    // to the limit.
    std::vector<std::int32_t> waiting;
    for (int i = 0; i < 8; ++i)
        waiting.push_back(deaf.request("POST", "/answer", {}, std::string("req"), {}, false));
    std::vector<std::int32_t> first;
    for (int i = 0; i < 4; ++i)
        first.push_back(deaf.request("POST", "/answer", {}, std::string("request")));
    ASSERT_TRUE(deaf.run_until([&] { return answered(first) == 4; }));
    // The limit is reached: the rest of the waiting requests stays unread, and a new stream is
    // refused (the stream after them: its refusal shows that they have arrived).
    for (auto id : waiting)
        deaf.send_body(id, "uest", true);
    const auto refused = deaf.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(deaf.wait_closed(refused));
    EXPECT_EQ(deaf.response(refused).close_code, NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(deaf.response(refused).header_blocks, 0);
    EXPECT_EQ(answered(waiting), 0);
    // Another client is served meanwhile.
    EXPECT_EQ(curl(server.port(), true, "GET", "/hello").body, "hello");
    // The client takes its answers: each arrives whole, the waiting requests are answered, and
    // the connection takes new streams again.
    deaf.open_largest_windows();
    std::vector<std::int32_t> all = first;
    all.insert(all.end(), waiting.begin(), waiting.end());
    ASSERT_TRUE(deaf.run_until([&] {
        return std::all_of(all.begin(), all.end(),
                           [&](std::int32_t id) { return deaf.response(id).closed; });
    }));
    for (auto id : all) {
        EXPECT_EQ(deaf.response(id).header(":status"), "200");
        EXPECT_EQ(deaf.response(id).body.size(), kAnswer);
        EXPECT_EQ(deaf.response(id).close_code, NGHTTP2_NO_ERROR);
    }
    const auto later = deaf.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(deaf.wait_closed(later));
    EXPECT_EQ(deaf.response(later).body.size(), kAnswer);

    // A client that goes away while handlers wait for it to take its answers ends its
    // connection: the waits end with it.
    H2Client gone(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    std::vector<std::int32_t> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(gone.request("POST", "/answer", {}, std::string("request")));
    const auto held_back = gone.request("POST", "/answer", {}, std::string("req"), {}, false);
    ASSERT_TRUE(gone.run_until([&] { return heads_arrived(gone, held); }));
    gone.send_body(held_back, "uest", true);
    const auto refused_too = gone.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(gone.wait_closed(refused_too));
    gone.close();
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().open_connections() == 1; }, kLongWait))
        << server.server().open_connections() << " connections open";
}

// The requests that handlers have read and not answered yet are bounded per connection: a
// stream whose handler would read beyond the limit is refused (its request dropped unprocessed)
// unless it has read the most, which goes on; once that one is answered, others are read again.
TEST(TransportLimits, RequestsBeingReadAreBoundedAndOneAlwaysGoesOn) {
    using namespace std::chrono_literals;
    net::TransportLimits limits;
    limits.connection_request_bytes = 64 * 1024;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    H2Client h2(server.port());
    // 40 KiB of one request (in DATA frames of at most 16 KiB), read and not answered.
    const std::string part(40 * 1024, 'x');
    const auto first = h2.request("POST", "/upload", {}, part, {}, false);
    ASSERT_TRUE(h2.run_until([&] { return obs->wait_for("read:40960", 0ms); }));
    obs->clear();
    // A second request: its first 16 KiB fit beside the first (56 KiB), its next ones do not.
    const auto second = h2.request("POST", "/upload", {}, part, {}, false);
    ASSERT_TRUE(h2.wait_closed(second));
    EXPECT_EQ(h2.response(second).close_code, NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(h2.response(second).header_blocks, 0);
    // The first has read the most: it goes on beyond the limit, and is answered.
    h2.send_body(first, part, true);
    ASSERT_TRUE(h2.wait_closed(first));
    EXPECT_EQ(h2.response(first).body, "81920");
    // Answered, its bytes no longer count: 40 KiB and 16 KiB fit beside each other again.
    const auto fourth = h2.request("POST", "/upload", {}, part, {}, false);
    ASSERT_TRUE(h2.run_until([&] { return obs->wait_for("read:40960", 0ms); }));
    const auto fifth = h2.request("POST", "/upload", {}, std::string(16 * 1024, 'y'));
    ASSERT_TRUE(h2.wait_closed(fifth));
    EXPECT_EQ(h2.response(fifth).body, "16384");
    h2.send_body(fourth, "", true);
    ASSERT_TRUE(h2.wait_closed(fourth));
    EXPECT_EQ(h2.response(fourth).body, "40960");
}

// What counts is what the agent holds: bytes that answers share with their owner (one encoding
// handed to every call) count once for the connection and once for the server, however many
// streams hold them; bytes an answer owns count each.
TEST(TransportLimits, SharedAnswerBytesCountOnceForTheConnectionAndTheServer) {
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits = answers_only({});
    limits.connection_bytes = 4 * kAnswer;
    limits.server_bytes = 16 * kAnswer;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // Two clients that take nothing: 32 answers each, every one of them the one encoding.
    H2Client first(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    H2Client second(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    for (H2Client* client : {&first, &second}) {
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 32; ++i)
            ids.push_back(client->request("POST", "/shared-answer", {}, std::string("request")));
        ASSERT_TRUE(client->run_until([&] { return heads_arrived(*client, ids); }));
    }
    // Three answers of their own bring the first connection to its limit with the shared one: it
    // gets no new stream. The second holds the shared answer once: it is served.
    std::vector<std::int32_t> owned;
    for (int i = 0; i < 3; ++i)
        owned.push_back(first.request("POST", "/answer", {}, std::string("request")));
    ASSERT_TRUE(first.run_until([&] { return heads_arrived(first, owned); }));
    const auto refused = first.request("POST", "/shared-answer", {}, std::string("request"));
    ASSERT_TRUE(first.wait_closed(refused));
    EXPECT_EQ(first.response(refused).close_code, NGHTTP2_REFUSED_STREAM);
    const auto served = second.request("POST", "/shared-answer", {}, std::string("request"));
    EXPECT_TRUE(second.run_until([&] { return second.response(served).header_blocks > 0; }));
    // The server holds the shared answer once and the three others: 4 answers, the header
    // fields of the 68 streams (some 200 bytes each, and their copies), and what the two
    // connections' sessions hold (some 30 KiB each at rest, and some 1 KiB a stream).
    constexpr std::size_t kFields = 68 * 1024 + 2 * 32 * 1024 + 68 * 1024;
    EXPECT_GE(server.server().budget().total(), 4 * kAnswer);
    EXPECT_LT(server.server().budget().total(), 4 * kAnswer + kFields);
    // The first client goes: only the second holds the shared answer now.
    first.close();
    ASSERT_TRUE(
        korb_test::eventually([&] { return server.server().open_connections() == 1; }, kLongWait));
    EXPECT_TRUE(korb_test::eventually(
        [&] { return server.server().budget().total() < kAnswer + kFields; }, kLongWait))
        << server.server().budget().total();
    EXPECT_GE(server.server().budget().total(), kAnswer);
}

// Handlers held back until the client takes its answers go on one at a time once it does: a
// client that takes a byte at a time wakes one of them, not every one each time.
TEST(TransportLimits, HandlersHeldBackGoOnOneAtATime) {
    korb_test::LogCapture log("http_server::http2=trace");
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits = answers_only({});
    limits.connection_bytes = kAnswer;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    H2Client h2(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    constexpr int kWaiting = 100;
    // Requests whose handlers wait for their bodies, then one answered at once: the connection
    // is at its limit. The bodies come, and each handler begins to wait for room, once.
    std::vector<std::int32_t> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.push_back(h2.request("POST", "/answer", {}, std::string(), {}, false));
    const auto first = h2.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(h2.run_until([&] { return h2.response(first).header_blocks > 0; }));
    for (auto id : waiting)
        h2.send_body(id, "request", true);
    const auto refused = h2.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(h2.wait_closed(refused));
    EXPECT_EQ(h2.response(refused).close_code, NGHTTP2_REFUSED_STREAM);
    const std::string waits_line = "waits for room";
    ASSERT_TRUE(h2.run_until([&] { return log.matching(waits_line).size() >= kWaiting; }));
    // The client takes of the first answer what the streams' header fields and the requests read
    // so far hold beyond the limit, then a byte at a time: after the first byte one handler goes
    // on (its answer brings the connection over its limit again); the others stay waiting.
    const std::size_t beyond = server.server().budget().total() - limits.connection_bytes;
    ASSERT_LT(beyond, kAnswer);
    nghttp2_submit_window_update(h2.session(), NGHTTP2_FLAG_NONE, 0,
                                 static_cast<std::int32_t>(kAnswer));
    nghttp2_submit_window_update(h2.session(), NGHTTP2_FLAG_NONE, first,
                                 static_cast<std::int32_t>(beyond));
    ASSERT_TRUE(h2.run_until([&] { return h2.response(first).body.size() == beyond; }));
    constexpr std::size_t kBytes = 40;
    for (std::size_t i = 1; i <= kBytes; ++i) {
        nghttp2_submit_window_update(h2.session(), NGHTTP2_FLAG_NONE, first, 1);
        ASSERT_TRUE(h2.run_until([&] { return h2.response(first).body.size() == beyond + i; }));
    }
    ASSERT_TRUE(h2.run_until([&] {
        return std::any_of(waiting.begin(), waiting.end(),
                           [&](std::int32_t id) { return h2.response(id).header_blocks > 0; });
    }));
    const auto answered = std::count_if(waiting.begin(), waiting.end(), [&](std::int32_t id) {
        return h2.response(id).header_blocks > 0;
    });
    EXPECT_EQ(answered, 1);
    // Each handler began to wait once, the one whose turn came too soon twice.
    const auto waits = log.matching(waits_line).size();
    EXPECT_LE(waits, static_cast<std::size_t>(kWaiting) + 2) << log.text().substr(0, 4000);
}

// The request bytes that a handler reads through a stream its client has reset are not counted
// among the requests being read: they never hold back the connection's later requests.
TEST(TransportLimits, RequestsReadAfterTheirStreamWasResetDoNotCount) {
    using namespace std::chrono_literals;
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits = answers_only({});
    limits.connection_bytes = kAnswer;
    limits.connection_request_bytes = 64 * 1024;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    H2Client h2(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
    // Five uploads, then an answer the client does not take: their handlers may read no more.
    std::vector<std::int32_t> uploads;
    for (int i = 0; i < 5; ++i)
        uploads.push_back(h2.request("POST", "/upload", {}, std::string(), {}, false));
    const auto answer = h2.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(h2.run_until([&] { return h2.response(answer).header_blocks > 0; }));
    // Their bodies arrive, then the client resets their streams: each handler may still read what
    // had arrived (80,000 bytes in all, beyond the limit) before it ends.
    for (auto id : uploads)
        h2.send_body(id, std::string(16'000, 'u'), false);
    for (auto id : uploads)
        h2.reset(id, NGHTTP2_CANCEL);
    const auto all_ended = [&] {
        std::lock_guard lock(obs->mutex);
        return std::count(obs->events.begin(), obs->events.end(), "upload ended") == 5;
    };
    ASSERT_TRUE(h2.run_until(all_ended));
    // The client takes its answer. Two requests being read at once fit beside each other (40 KiB
    // and 16 KiB): neither is refused.
    h2.open_largest_windows();
    ASSERT_TRUE(h2.wait_closed(answer));
    obs->clear();
    const std::string part(40 * 1024, 'x');
    const auto big = h2.request("POST", "/upload", {}, part, {}, false);
    ASSERT_TRUE(h2.run_until([&] { return obs->wait_for("read:40960", 0ms); }));
    const auto small = h2.request("POST", "/upload", {}, std::string(16 * 1024, 'y'));
    ASSERT_TRUE(h2.wait_closed(small));
    EXPECT_EQ(h2.response(small).close_code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(h2.response(small).body, "16384");
    h2.send_body(big, "", true);
    ASSERT_TRUE(h2.wait_closed(big));
    EXPECT_EQ(h2.response(big).body, "40960");
}

// Every open stream counts, whatever it carries: a client whose streams have handlers at work
// (nothing answered yet, nothing for it to take) has no more of them than the connection's limit
// lets it hold, the others refused; the handlers go on, and once they have answered the
// connection takes new streams again.
TEST(TransportLimits, OpenStreamsCountWhateverTheyCarry) {
    // The calls come whole with their header blocks, or their requests' DATA comes once every
    // header block has (their handlers start then): a stream counts its handler's charge from its
    // first frame, so that none of them takes the connection beyond its limit.
    for (const bool data_after : {false, true}) {
        SCOPED_TRACE(data_after ? "DATA after every header block" : "whole with their headers");
        net::TransportLimits limits = answers_only({});
        limits.connection_bytes = 64 * 1024;
        limits.stream_charge = 4 * 1024;
        limits.handler_charge = 4 * 1024;  // with its header fields, a stream costs some 8.2 KiB
        auto obs = std::make_shared<Observations>();
        korb_test::TestServer server(make_router(obs), limits);
        H2Client h2(server.port());
        // What the connection holds at rest (its session's state and buffers).
        const auto first = h2.request("GET", "/hello");
        ASSERT_TRUE(h2.wait_closed(first));
        ASSERT_TRUE(korb_test::eventually(
            [&] { return server.server().budget().total() < limits.connection_bytes / 2; },
            kLongWait));
        const std::size_t rest = server.server().budget().total();
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 20; ++i) {
            ids.push_back(data_after ? h2.request("POST", "/hold", {}, std::string(), {}, false)
                                     : h2.request("GET", "/hold"));
        }
        const auto holding = [&] {
            std::lock_guard lock(obs->mutex);
            return std::count(obs->events.begin(), obs->events.end(), "holding");
        };
        const auto refused = [&] {
            return std::count_if(ids.begin(), ids.end(), [&](std::int32_t id) {
                return h2.response(id).close_code == NGHTTP2_REFUSED_STREAM;
            });
        };
        if (data_after) {
            ASSERT_TRUE(h2.run_until([&] { return refused() > 0; }));
            for (auto id : ids) {
                if (!h2.response(id).closed)
                    h2.send_body(id, "x", true);
            }
        }
        ASSERT_TRUE(h2.run_until([&] { return holding() + refused() == 20; }))
            << holding() << " at work, " << refused() << " refused";
        // As many as fit: the connection holds its limit, one more call (its stream's charge and
        // its handler's) taking it there; none takes it beyond.
        constexpr std::size_t kStream = 10 * 1024;
        EXPECT_GT(refused(), 0);
        EXPECT_GE(server.server().budget().total() + kStream, limits.connection_bytes);
        EXPECT_LT(server.server().budget().total(), limits.connection_bytes);
        EXPECT_LE(static_cast<std::size_t>(holding()), (limits.connection_bytes - rest) / 8192 + 1);
        // Their handlers answer; the client takes the answers, and the streams' charges go.
        obs->release = true;
        ASSERT_TRUE(h2.run_until([&] {
            return std::all_of(ids.begin(), ids.end(),
                               [&](std::int32_t id) { return h2.response(id).closed; });
        }));
        // What is left is the session's (its header table may hold a few KiB more than before).
        EXPECT_TRUE(korb_test::eventually(
            [&] { return server.server().budget().total() <= rest + 4096; }, kLongWait))
            << server.server().budget().total() << " held, " << rest << " at rest";
        const auto later = h2.request("GET", "/hello");
        ASSERT_TRUE(h2.wait_closed(later));
        EXPECT_EQ(h2.response(later).body, "hello");
    }
}

// Once the agent has decided that a connection goes away (the stop, or its place is needed), a
// call it has not begun is never run: the GOAWAY names the last one it processes, and one whose
// HEADERS come after the decision is refused unprocessed, also before the GOAWAY has gone out
// (nghttp2 ignores such streams only from then on). A client that takes nothing of its socket
// holds the GOAWAY back in the agent: the stop comes while the agent's write waits, then a call.
TEST(TransportLimits, ACallThatComesOnceTheConnectionGoesAwayIsRefusedNotRun) {
    korb_test::LogCapture log("http_server::http2=trace");
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs));
    H2Client client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff}}, false,
                    16 * 1024);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), client.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 64 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    client.open_largest_windows();
    const auto large = client.request("GET", "/large");
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            pollfd p{agent_end, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0;
        },
        kLongWait));
    server.begin_stop();
    ASSERT_TRUE(korb_test::eventually(
        [&] { return !log.matching("goes away after stream " + std::to_string(large)).empty(); },
        kLongWait));
    // Going away, with its write waiting for the client, the connection reads nothing more:
    // the call waits unread on the client's side until its client takes what it was sent.
    const auto late = client.request("GET", "/hold");
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            return !log.matching("nothing more is read from it for now (the connection goes away")
                        .empty() ||
                   obs->count("holding") > 0;
        },
        kLongWait));
    EXPECT_EQ(obs->count("holding"), 0u) << "the late call ran";
    obs->release = true;
    // The client reads: the answer whole, then the GOAWAY naming its stream, the late one not.
    ASSERT_TRUE(client.run_until(
        [&] { return client.response(large).closed && client.response(late).closed; }, kLongWait));
    EXPECT_EQ(client.response(large).body.size(), kLargeAnswer);
    const auto goaway = client.find_frame(NGHTTP2_GOAWAY);
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway->last_stream_id, large);
    EXPECT_EQ(client.response(late).header_blocks, 0);
    EXPECT_EQ(client.response(late).close_code, NGHTTP2_REFUSED_STREAM);
    EXPECT_EQ(obs->count("holding"), 0u) << "the late call ran";
    client.close();
    EXPECT_TRUE(server.wait_stopped(kLongWait));
}

// A connection of `crowd` that never reads its socket, once the agent's write to it waits: it
// asked for 16 MiB of answers, more than the sockets hold. None when the write never came to wait.
std::optional<std::size_t> connect_until_the_write_waits(korb_test::TestServer& server,
                                                         korb_test::H2Crowd& crowd) {
    const auto c = crowd.connect({.initial_window = 1 << 30,
                                  .connection_window = 1 << 30,
                                  .read_socket = false,
                                  .send_buffer = 16 * 1024});
    const auto body = std::make_shared<const std::string>("request");
    for (int i = 0; i < 64; ++i)
        crowd.request(c, "/answer", {}, body);
    int agent_end = -1;
    const bool waits = crowd.run_until(
        [&] {
            if (agent_end < 0)
                agent_end = server_end(server.port(), crowd.local_port(c));
            pollfd p{agent_end, POLLOUT, 0};
            return agent_end >= 0 && ::poll(&p, 1, 0) == 0;
        },
        kLongWait);
    return waits ? std::optional<std::size_t>(c) : std::nullopt;
}

// A client that goes on opening streams once the connection goes away, while it takes nothing of
// what it was sent: each would be refused with a RST_STREAM that waits for the socket like the
// rest, and the session would keep every one (some 400 bytes each) until the stop ends the
// connection. Nothing of them is read until the client takes what waits: the flood stays on
// the client's side, what the agent holds does not grow, and the stop ends the connection once
// the client has taken nothing for its limit.
TEST(TransportLimits, StreamsOpenedOnceTheConnectionGoesAwayAreNotReadWhileItsWriteWaits) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    auto obs = std::make_shared<Observations>();
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.stop_unread_limit = 2s;
    korb_test::TestServer server(make_router(obs), limits);
    korb_test::H2Crowd crowd(server.port());
    const auto waiting = connect_until_the_write_waits(server, crowd);
    ASSERT_TRUE(waiting);
    const std::size_t c = *waiting;
    const auto body = std::make_shared<const std::string>("request");
    server.begin_stop();
    ASSERT_TRUE(crowd.run_until([&] { return !log.matching("goes away after stream").empty(); },
                                kLongWait));
    const std::size_t before = server.server().budget().total();
    for (int i = 0; i < 20'000; ++i)
        crowd.request(c, "/hold", {}, body);
    const std::string paused = "nothing more is read from it for now (the connection goes away";
    ASSERT_TRUE(crowd.run_until(
        [&] { return !log.matching(paused).empty() && crowd.unsent(c) > 64 * 1024; }, kLongWait))
        << crowd.unsent(c) << " bytes unsent; the agent holds " << server.server().budget().total();
    EXPECT_LT(server.server().budget().total(), before + 256 * 1024);
    EXPECT_EQ(obs->count("holding"), 0u);
    // The client takes nothing: the stop ends the connection after its limit.
    EXPECT_TRUE(crowd.run_until([&] { return crowd.ended(c); }, kLongWait));
    EXPECT_TRUE(server.wait_stopped(kLongWait));
    EXPECT_EQ(obs->count("holding"), 0u);
}

// While the server takes no new work (its connections have held its limit together, and the sum
// is not back at the target of its rounds), no stream opens, whatever the connection's write
// does. A client that reads everything has its new calls neither run nor refused: what it sends of
// them waits, kept (and counted) up to `kMostKept`, then in its socket, while what its open
// streams need goes on (an upload's body is read, and answered). A client that takes nothing of
// its socket is read no more. Once the server takes new work again, the calls that waited are
// served, in order.
TEST(TransportLimits, NoStreamOpensWhileTheServerTakesNoNewWork) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    auto obs = std::make_shared<Observations>();
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 32 << 20;
    limits.held_up_after = 60s;  // no client is judged within the test
    korb_test::TestServer server(make_router(obs), limits);
    korb_test::H2Crowd crowd(server.port());
    const auto reader = crowd.connect();
    const auto upload =
        crowd.request(reader, "/upload", {}, std::make_shared<const std::string>(1000, 'u'), false);
    ASSERT_TRUE(crowd.run_until([&] { return obs->count("read:1000") == 1; }, kLongWait));
    const auto waiting = connect_until_the_write_waits(server, crowd);
    ASSERT_TRUE(waiting);
    std::optional<Ballast> held_up;
    held_up.emplace(server, limits, limits.server_bytes);
    const std::size_t before = server.server().budget().total();
    const auto call = std::make_shared<const std::string>("x");
    std::vector<std::int32_t> calls;
    for (int i = 0; i < 100; ++i)
        calls.push_back(crowd.request(reader, "/upload", {}, call));
    crowd.send_body(reader, upload, "rest", true);
    for (int i = 0; i < 20'000; ++i)
        crowd.request(*waiting, "/hold", {}, call);
    // The upload goes on, and is answered; no new call runs, none is refused.
    ASSERT_TRUE(crowd.run_until(
        [&] { return crowd.stream(reader, upload).end == korb_test::StreamEnd::Closed; },
        kLongWait));
    ASSERT_TRUE(crowd.run_until(
        [&] {
            return !log.matching("what its client sends of new streams waits to be taken")
                        .empty() &&
                   crowd.unsent(*waiting) > 64 * 1024;
        },
        kLongWait))
        << crowd.unsent(*waiting) << " bytes unsent";
    EXPECT_EQ(obs->count("read:1004"), 1u);
    EXPECT_EQ(obs->count("holding"), 0u);
    EXPECT_EQ(crowd.tally(reader).heads, 1u);
    EXPECT_EQ(crowd.tally().refused, 0u);
    // More than is kept: the rest waits in the socket.
    for (int i = 0; i < 2'000; ++i)
        calls.push_back(crowd.request(reader, "/upload", {}, call));
    ASSERT_TRUE(crowd.run_until(
        [&] {
            return log.matching("what its client sends of new streams waits to be taken").size() >=
                   2;
        },
        kLongWait));
    EXPECT_EQ(crowd.tally(reader).heads, 1u);
    EXPECT_EQ(crowd.tally().refused, 0u);
    EXPECT_LT(server.server().budget().total(),
              before + 2 * net::Http2Connection::kMostKept + 64 * 1024);
    // The server takes new work again: every call that waited is served. (The client that takes
    // nothing goes first: its 20,000 calls, all at once, would fill the server again.)
    crowd.close(*waiting);
    held_up.reset();
    EXPECT_TRUE(crowd.run_until(
        [&] {
            return std::all_of(calls.begin(), calls.end(), [&](std::int32_t id) {
                return crowd.stream(reader, id).end == korb_test::StreamEnd::Closed;
            });
        },
        kLongWait))
        << crowd.tally(reader).closed << " of " << calls.size() + 1 << " closed";
    EXPECT_EQ(crowd.tally().refused, 0u);
    obs->release = true;
}

// The start of a GET on stream 1 whose header block never ends: its last field, a Huffman-coded
// value announced at 65,535 bytes, comes with `sent` bytes of it (HEADERS, then CONTINUATION
// frames of at most 16 KiB, none ending the block).
std::string unfinished_header_block(std::size_t sent) {
    // :method GET, :scheme http, :path /, then a literal field named "x".
    std::string block("\x82\x86\x84\x00\x01x", 6);
    block += korb_test::hpack_huffman_length(65'535) + std::string(sent, '\0');
    std::string frames;
    for (std::size_t at = 0; at < block.size(); at += 16 * 1024) {
        frames += korb_test::h2_frame(at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, 0, 1,
                                      block.substr(at, 16 * 1024));
    }
    return frames;
}

// A header block that its client leaves unfinished counts what it holds: the bytes its client
// sent of it, held back until the block's last frame comes (nghttp2's decoder would keep a buffer
// as large as each field announces, here some 128 KiB for a field announced at 64 KiB, for however
// few bytes of it came). It has `header_timeout` from its first byte to end, as an HTTP/1.1 head
// has; then the connection closes, and what it held goes.
TEST(TransportLimits, AnUnfinishedHeaderBlockCountsWhatItsClientSentAndHasADeadline) {
    using namespace std::chrono_literals;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.header_timeout = 1s;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    RawSocket raw(server.port());
    raw.send(korb_test::kH2Preface);
    // The agent's SETTINGS: its session is there, and holds what it holds at rest.
    ASSERT_NE(raw.read_until(std::string("\x04\x00\x00\x00\x00\x00", 6)), "");
    ASSERT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() > 0; }, kLongWait));
    const std::size_t rest = server.server().budget().total();
    constexpr std::size_t kSent = 8000;
    const auto began = std::chrono::steady_clock::now();
    raw.send(unfinished_header_block(kSent));
    ASSERT_TRUE(korb_test::eventually(
        [&] { return server.server().budget().total() >= rest + kSent; }, kLongWait))
        << server.server().budget().total() << " held, " << rest << " at rest";
    // What was sent, not what the field announced.
    EXPECT_LT(server.server().budget().total(), rest + kSent + 16 * 1024);
    // Its deadline passes: the connection closes.
    EXPECT_EQ(raw.read_all(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - began, limits.header_timeout);
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait));
}

// While the server holds its limit, connections whose clients leave header blocks unfinished are
// closed, their blocks with them (a block cannot be refused unread), before their deadline, until
// the server is below its limit; the others go at their deadline. A client whose calls come whole
// is served meanwhile.
TEST(TransportLimits, UnfinishedHeaderBlocksGoWithTheirConnectionsWhenTheServerNeedsRoom) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 512 * 1024;
    limits.held_up_after = 200ms;
    limits.header_timeout = 5s;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<RawSocket>> raws;
    for (int i = 0; i < 8; ++i) {
        raws.push_back(std::make_unique<RawSocket>(server.port()));
        raws.back()->send(korb_test::kH2Preface + unfinished_header_block(60'000));
    }
    const std::string taken_back =
        "has not finished a header block while the server holds its limit";
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            return !log.matching(taken_back).empty() &&
                   server.server().budget().total() < limits.server_bytes;
        },
        kLongWait))
        << server.server().budget().total();
    EXPECT_LT(std::chrono::steady_clock::now() - began, limits.header_timeout);
    H2Client h2(server.port());
    const auto id = h2.request("GET", "/hello");
    ASSERT_TRUE(h2.wait_closed(id));
    EXPECT_EQ(h2.response(id).body, "hello");
    for (auto& raw : raws)
        EXPECT_EQ(raw->read_all().find("<timeout>"), std::string::npos);
    EXPECT_TRUE(korb_test::eventually([&] { return server.server().budget().total() < 128 * 1024; },
                                      kLongWait));
}

// The error code of the first frame of `type` (GOAWAY or RST_STREAM; of `stream` alone, unless
// 0) among `bytes` (what a server sent from its SETTINGS on); nullopt when there is none.
std::optional<std::uint32_t> error_code(std::string_view bytes, std::uint8_t type,
                                        std::uint32_t stream = 0) {
    const std::size_t code_at = type == NGHTTP2_GOAWAY ? 4 : 0;  // in the payload
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        const std::size_t length =
            (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
        std::uint32_t id = 0;
        for (std::size_t i = 5; i < 9; ++i)
            id = (id << 8) | byte(i);
        id &= 0x7fff'ffff;
        if (byte(3) == type && (stream == 0 || id == stream) && at + 9 + length <= bytes.size() &&
            length >= code_at + 4) {
            std::uint32_t code = 0;
            for (std::size_t i = 9 + code_at; i < 13 + code_at; ++i)
                code = (code << 8) | byte(i);
            return code;
        }
        at += 9 + length;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
    return error_code(bytes, NGHTTP2_GOAWAY);
}

// How many times `token` is in `bytes`.
std::size_t count_of(std::string_view bytes, std::string_view token) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find(token); at != std::string_view::npos;
         at = bytes.find(token, at + token.size()))
        ++n;
    return n;
}

// Reads until `token` has come `n` times (or the peer has closed, or `kLongWait` has passed);
// returns what was read.
std::string read_until_count(RawSocket& raw, std::string_view token, std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (count_of(out, token) < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{raw.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t got = ::recv(raw.fd(), buf, sizeof buf, 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// The bytes that have come into the agent's end of a connection and that it has not read.
std::size_t unread_by_agent(int agent_end) {
    int n = 0;
    return ::ioctl(agent_end, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A header block comes whole within its limits or not at all: one of more frames than the session
// takes (a HEADERS frame and 8 CONTINUATION frames), empty or not, ending or not, at once or one by
// one, ends its connection at once with GOAWAY (ENHANCE_YOUR_CALM), holding no more than any other
// block; one of as many frames is served.
TEST(TransportLimits, AHeaderBlockThatCannotComeWholeWithinItsLimitsEndsItsConnectionAtOnce) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    struct Case {
        const char* what;
        std::string frames;
        bool one_by_one;  // a write of its own for each frame
        bool served;
    };
    const std::vector<Case> cases = {
        {"nine frames, the last ending the block",
         header_frames(1, request_block("GET", "/hello"), 9, true, NGHTTP2_FLAG_END_STREAM), false,
         true},
        {"ten frames, the last ending the block, at once",
         header_frames(1, request_block("GET", "/hello"), 10, true, NGHTTP2_FLAG_END_STREAM), false,
         false},
        {"empty frames beyond nine, at once", header_frames(1, "", 100'000, false), false, false},
        {"empty frames beyond nine, one by one", header_frames(1, "", 12, false), true, false},
        {"a byte a frame", header_frames(1, std::string(20, 'x'), 20, false), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket raw(server.port());
        raw.send(korb_test::kH2Preface);
        if (c.one_by_one) {
            for (std::size_t at = 0; at < c.frames.size();) {
                const std::size_t n = 9 + static_cast<std::uint8_t>(c.frames[at + 2]);
                raw.send(c.frames.substr(at, n));
                at += n;
            }
        } else {
            raw.send(c.frames);
        }
        if (c.served) {
            EXPECT_NE(raw.read_until("hello").find("hello"), std::string::npos);
            continue;
        }
        const std::string reply = raw.read_all();
        EXPECT_EQ(reply.find("<timeout>"), std::string::npos);
        EXPECT_EQ(goaway_code(reply), NGHTTP2_ENHANCE_YOUR_CALM);
        EXPECT_TRUE(
            korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
            << server.server().budget().total();
    }
}

// What a header block decodes to is bounded as what it carries is: a block that makes more fields
// than twice their limit, or decodes to more bytes of fields than twice theirs, ends its
// connection at once (GOAWAY ENHANCE_YOUR_CALM), before it costs its decoder more (a reference of
// one byte to a field of 4,000 bytes in the decoder's table makes a field of 4,000 bytes); a field
// longer than the decoder takes ends it with COMPRESSION_ERROR, and is logged with the decoder's
// limit. A block beyond the limits but within twice them is answered, and the connection goes on.
TEST(TransportLimits, WhatAHeaderBlockDecodesToIsBounded) {
    korb_test::LogCapture log("http_server::http2=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // A field of 4,000 bytes that goes into the decoder's table (a literal with incremental
    // indexing, its name new), and references to it (the table's newest entry, index 62).
    const std::string pad = "\x40" + korb_test::hpack_int(5, 7, 0) + "x-pad" +
                            korb_test::hpack_int(4000, 7, 0) + std::string(4000, 'p');
    const auto refs = [](std::size_t n) { return std::string(n, '\xbe'); };
    std::string small;
    for (int i = 0; i < 196; ++i)
        small += korb_test::hpack_literal("x-f-" + std::to_string(i), "v");
    struct Case {
        const char* what;
        std::string block;
        std::optional<std::uint32_t> ended;  // the GOAWAY's code; none: answered
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"196 fields beside the pseudo-headers", request_block("GET", "/hello") + small,
         std::nullopt, "refused, its header fields number 196, the limit is 100"},
        {"1,000 references to a field of 4,000 bytes",
         request_block("GET", "/hello") + pad + refs(1000), NGHTTP2_ENHANCE_YOUR_CALM,
         "a header block of more than 200 fields, connection ended"},
        {"40 references to it", request_block("GET", "/hello") + pad + refs(40),
         NGHTTP2_ENHANCE_YOUR_CALM,
         "a header block decodes to more than 131072 bytes of fields, connection ended"},
        {"a field longer than the decoder takes",
         request_block("GET", "/hello") +
             korb_test::hpack_literal("x-long", std::string(70'000, 'l')),
         NGHTTP2_COMPRESSION_ERROR,
         "a header field of 70000 bytes on the wire, longer than the 65536 its decoder takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket raw(server.port());
        raw.send(korb_test::kH2Preface + header_frames(1, c.block, c.block.size() / 16'000 + 1,
                                                       true, NGHTTP2_FLAG_END_STREAM));
        if (!c.ended) {
            // Answered; the next request is served.
            raw.send(
                header_frames(3, request_block("GET", "/hello"), 1, true, NGHTTP2_FLAG_END_STREAM));
            EXPECT_NE(raw.read_until("hello").find("hello"), std::string::npos);
        } else {
            const std::string reply = raw.read_all();
            EXPECT_EQ(reply.find("<timeout>"), std::string::npos);
            EXPECT_EQ(goaway_code(reply), c.ended);
        }
        EXPECT_FALSE(log.matching(c.logged).empty()) << c.logged;
    }
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
        << server.server().budget().total();
}

// The streams a client has reset count against it: those the agent resets for its faults (a
// WINDOW_UPDATE beyond a stream's window, a trailer block that does not end its stream) beyond
// `reset_burst` at once (and `reset_rate` more a second), and those it resets prematurely itself
// (its RST_STREAM of a stream as it opens, or of a stream it never opened) once they are at
// least `premature_resets_least` and more than half of its streams: its connection ends with
// GOAWAY ENHANCE_YOUR_CALM, having had no more reset. Within them, the connection goes on: a
// client that cancels one call in three as it makes them, or resets a stream it never opens
// after every two calls, however many, keeps it.
TEST(TransportLimits, StreamsResetForTheClientEndItsConnectionBeyondTheLimit) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.reset_burst = 20;
    limits.reset_rate = 1;
    limits.premature_resets_least = 100;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // A POST of /upload whose body has yet to come, then what makes its stream reset.
    const auto upload = [](std::uint32_t id) {
        return header_frames(id, request_block("POST", "/upload"), 1, true);
    };
    const auto rst = [](std::uint32_t id) {
        return korb_test::h2_frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
    };
    const auto own_reset = [&](std::uint32_t id) { return upload(id) + rst(id); };
    // Calls answered at once, beside the resets.
    const auto hello = [](std::uint32_t id) {
        return header_frames(id, request_block("GET", "/hello"), 1, true, NGHTTP2_FLAG_END_STREAM);
    };
    const auto one_in_three = [&](std::uint32_t id) {
        return (id - 1) / 2 % 3 == 0 ? own_reset(id) : hello(id);
    };
    const auto never_opened_beside_two = [&](std::uint32_t id) {
        return (id - 1) / 2 % 3 == 2 ? rst(id) : hello(id);
    };
    const auto window_beyond = [&](std::uint32_t id) {
        return upload(id) + window_update_frame(id, 0x7fff'ffff);
    };
    const auto trailers_not_ending = [&](std::uint32_t id) {
        return upload(id) + korb_test::h2_frame(NGHTTP2_DATA, 0, id, "x") +
               header_frames(id, korb_test::hpack_literal("x-t", "v"), 1, true);
    };
    struct Case {
        const char* what;
        std::function<std::string(std::uint32_t)> stream;
        std::size_t streams;
        std::uint32_t agent_resets;  // the code of the agent's resets; 0: none
        bool ended;
        // Sent this many streams at a time, the calls of each answered before the next; 0: all at
        // once.
        std::size_t rounds_of = 0;
    };
    const std::vector<Case> cases = {
        {"its own RST_STREAM as each opens, within the limit", own_reset, 80, 0, false},
        {"its own RST_STREAM as each opens", own_reset, 200, 0, true},
        {"its RST_STREAM of streams it never opens", rst, 200, 0, true},
        {"its own RST_STREAM of one stream in three as it opens", one_in_three, 600, 0, false, 30},
        {"its RST_STREAM of a stream it never opens beside every two", never_opened_beside_two, 600,
         0, false, 30},
        {"WINDOW_UPDATEs beyond their streams' windows, within the limit", window_beyond, 15,
         NGHTTP2_FLOW_CONTROL_ERROR, false},
        {"WINDOW_UPDATEs beyond their streams' windows", window_beyond, 60,
         NGHTTP2_FLOW_CONTROL_ERROR, true},
        {"trailer blocks that do not end their streams", trailers_not_ending, 60,
         NGHTTP2_PROTOCOL_ERROR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket raw(server.port());
        const auto began = std::chrono::steady_clock::now();
        std::string bytes = korb_test::kH2Preface;
        std::string reply;
        for (std::uint32_t i = 0; i < c.streams; ++i) {
            bytes += c.stream(1 + 2 * i);
            if (c.rounds_of > 0 && (i + 1) % c.rounds_of == 0) {
                raw.send(bytes);
                reply += read_until_count(raw, "hello", count_of(bytes, "/hello"));
                bytes.clear();
            }
        }
        raw.send(bytes);
        if (c.ended) {
            reply += raw.read_all();
            EXPECT_EQ(reply.find("<timeout>"), std::string::npos);
            EXPECT_EQ(goaway_code(reply), NGHTTP2_ENHANCE_YOUR_CALM);
        } else {
            const auto next = 1 + 2 * static_cast<std::uint32_t>(c.streams);
            raw.send(header_frames(next, request_block("GET", "/hello"), 1, true,
                                   NGHTTP2_FLAG_END_STREAM));
            const std::size_t answers = count_of(reply, "hello") + 1;
            reply += read_until_count(raw, "hello", 1);
            EXPECT_EQ(count_of(reply, "hello"), answers);
            EXPECT_EQ(goaway_code(reply), std::nullopt);
        }
        // The agent's resets: of the kind the client's faults call for, and no more than the limit
        // lets it have.
        std::size_t resets = 0;
        for (std::size_t at = 0; at + 9 <= reply.size();) {
            const auto byte = [&](std::size_t i) {
                return static_cast<std::uint8_t>(reply[at + i]);
            };
            const std::size_t length =
                (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
            if (byte(3) == NGHTTP2_RST_STREAM && at + 13 <= reply.size()) {
                ++resets;
                EXPECT_EQ((std::uint32_t{byte(9)} << 24) | (std::uint32_t{byte(10)} << 16) |
                              (std::uint32_t{byte(11)} << 8) | byte(12),
                          c.agent_resets);
            }
            at += 9 + length;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count();
        if (c.agent_resets == 0) {
            EXPECT_EQ(resets, 0u);
        } else {
            EXPECT_LE(resets, limits.reset_burst + limits.reset_rate * (seconds + 1));
        }
        if (c.agent_resets != 0 && !c.ended) {
            EXPECT_EQ(resets, c.streams);
        }
    }
    EXPECT_EQ(log.matching("the agent has reset 21 streams for its client's faults, beyond 20 at "
                           "once and 1 a second, connection ended")
                  .size(),
              2u);
    // Ended at the 100th: every stream it had was reset as it opened, or never opened.
    EXPECT_EQ(log.matching("its client has reset 100 of its last 100 streams prematurely (100 in "
                           "all: before their answers, within 1000 ms of opening them, or never "
                           "opened), connection ended")
                  .size(),
              2u);
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
        << server.server().budget().total();
}

// A reset once its call's answer has begun to come is no premature reset, however many: a client
// that cancels each call as its first DATA comes (as a subscriber leaves its subscription) keeps
// its connection, while one that cancels each call as the head of its answer, and nothing more,
// has come has it ended.
TEST(TransportLimits, AResetOnceItsAnswerHasBegunIsNoPrematureReset) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.premature_resets_least = 100;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    for (const bool data : {true, false}) {
        SCOPED_TRACE(data ? "reset as its first DATA comes" : "reset as its head comes");
        H2Client h2(server.port());
        const auto goaway = [&] { return h2.find_frame(NGHTTP2_GOAWAY).has_value(); };
        int reset = 0;
        const std::string path = data ? "/produce" : "/wait-gone";
        // Each reset goes out with the next call, in one write.
        auto id = h2.request("GET", path);
        for (; reset < 300 && !goaway(); ++reset) {
            ASSERT_TRUE(h2.run_until([&] {
                return goaway() ||
                       (data ? !h2.response(id).body.empty() : h2.response(id).header_blocks > 0);
            }));
            h2.hold_output();
            h2.reset(id, NGHTTP2_CANCEL);
            id = h2.request("GET", path);
            h2.release_output();
        }
        if (data) {
            const auto hello = h2.request("GET", "/hello");
            ASSERT_TRUE(h2.wait_closed(hello));
            EXPECT_EQ(h2.response(hello).body, "hello");
            EXPECT_FALSE(goaway());
        } else {
            ASSERT_TRUE(h2.run_until(goaway));
            EXPECT_EQ(h2.find_frame(NGHTTP2_GOAWAY)->error_code, NGHTTP2_ENHANCE_YOUR_CALM);
            EXPECT_LE(reset, 101);
        }
    }
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
        << server.server().budget().total();
}

// A client's reset of a stream it has not opened (an id above the highest it opened: grpc-core
// resets a call whose header block it has not sent yet, and may send the blocks of lower streams
// after the reset) is taken as the cancel it is: the connection goes on, and the calls before it
// and after it are answered, lower streams opened after it among them. A reset that the session
// must still refuse ends the connection as before, logged in nghttp2's words (the frame it
// refused, and its GOAWAY's code and text): one of stream 0, of a stream of the server's (an even
// id never opened), or of 3 bytes.
TEST(TransportLimits, AResetOfAStreamNeverOpenedIsTakenAsTheCancelItIs) {
    korb_test::LogCapture log("http_server::http2=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    const auto hello = [](std::uint32_t id) {
        return header_frames(id, request_block("GET", "/hello"), 1, true, NGHTTP2_FLAG_END_STREAM);
    };
    const auto rst = [](std::uint32_t id, std::size_t length = 4) {
        return korb_test::h2_frame(NGHTTP2_RST_STREAM, 0, id,
                                   std::string("\0\0\0\x08", 4).substr(0, length));
    };
    {
        RawSocket raw(server.port());
        // Each read's calls answered before the next is sent.
        const std::vector<std::pair<std::string, std::size_t>> reads = {
            {korb_test::kH2Preface + hello(1) + rst(9), 1},
            {hello(3) + hello(5) + rst(13) + rst(11), 2},
            {hello(7) + hello(15), 2},
        };
        std::string reply;
        std::size_t answers = 0;
        for (const auto& [bytes, calls] : reads) {
            raw.send(bytes);
            answers += calls;
            reply += read_until_count(raw, "hello", answers - count_of(reply, "hello"));
        }
        EXPECT_EQ(count_of(reply, "hello"), 5u);
        EXPECT_EQ(goaway_code(reply), std::nullopt);
        EXPECT_EQ(error_code(reply, NGHTTP2_RST_STREAM), std::nullopt);
        EXPECT_TRUE(log.matching("the session refuses").empty());
    }
    struct Case {
        const char* what;
        std::string reset;
        std::uint32_t code;   // of the GOAWAY
        std::string refused;  // the frame refused, as logged; empty: none is
        std::string goaway;   // the GOAWAY, as logged
    };
    const std::vector<Case> cases = {
        {"a reset of stream 0", rst(0), NGHTTP2_PROTOCOL_ERROR,
         "HTTP/2 stream 0: the session refuses its RST_STREAM frame (Protocol error)",
         "GOAWAY PROTOCOL_ERROR sent, last stream 1: RST_STREAM: stream_id == 0"},
        {"a reset of an even stream never opened", rst(4), NGHTTP2_PROTOCOL_ERROR,
         "HTTP/2 stream 4: the session refuses its RST_STREAM frame (Protocol error)",
         "GOAWAY PROTOCOL_ERROR sent, last stream 1: RST_STREAM: stream in idle"},
        {"a reset of 3 bytes of a stream never opened", rst(9, 3), NGHTTP2_FRAME_SIZE_ERROR, "",
         "GOAWAY FRAME_SIZE_ERROR sent, last stream 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawSocket raw(server.port());
        raw.send(korb_test::kH2Preface + hello(1) + c.reset);
        const std::string reply = raw.read_all();
        EXPECT_EQ(reply.find("<timeout>"), std::string::npos);
        EXPECT_EQ(goaway_code(reply), c.code);
        if (!c.refused.empty()) {
            EXPECT_EQ(log.matching(c.refused).size(), 1u) << c.refused;
        }
        EXPECT_EQ(log.matching(c.goaway).size(), 1u) << c.goaway;
    }
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
        << server.server().budget().total();
}

// A stream that nghttp2 resets for its client's fault is gone for its handler from then on, also
// while the reset waits to be written: a handler that starts after the read that broke its stream
// (its HEADERS, then a WINDOW_UPDATE beyond its window or a trailer block that does not end it,
// in one packet) makes nothing of its answer. Its connection goes on.
TEST(TransportLimits, AStreamResetForItsClientsFaultIsGoneForItsHandlerAtOnce) {
    auto obs = std::make_shared<Observations>();
    net::TransportLimits limits;
    limits.publish_step = 0;
    korb_test::TestServer server(make_router(obs), limits);
    struct Case {
        const char* what;
        std::string frames;  // stream 1's
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"a WINDOW_UPDATE beyond its window",
         header_frames(1, request_block("GET", "/reserve"), 1, true, NGHTTP2_FLAG_END_STREAM) +
             window_update_frame(1, 0x7fff'ffff),
         NGHTTP2_FLOW_CONTROL_ERROR},
        {"a trailer block that does not end it",
         header_frames(1, request_block("POST", "/reserve"), 1, true) +
             korb_test::h2_frame(NGHTTP2_DATA, 0, 1, "x") +
             header_frames(1, korb_test::hpack_literal("x-t", "v"), 1, true),
         NGHTTP2_PROTOCOL_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        obs->clear();
        {
            RawSocket raw(server.port());
            raw.send(
                korb_test::kH2Preface + c.frames +
                header_frames(3, request_block("GET", "/hello"), 1, true, NGHTTP2_FLAG_END_STREAM));
            const std::string reply = raw.read_until("hello");
            ASSERT_NE(reply.find("hello"), std::string::npos);
            EXPECT_EQ(error_code(reply, NGHTTP2_RST_STREAM, 1), c.code);
            EXPECT_EQ(obs->count("reserved"), 0u);
        }
        // Nothing waits for a release: all goes with the connection.
        EXPECT_TRUE(
            korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
            << server.server().budget().total();
    }
}

// What a handler counts for its answer before making it (a subscription's picture of the host)
// counts until it hands the answer over or ends, also once its stream has been reset: the agent's
// reset for its client's fault (a WINDOW_UPDATE beyond the stream's window) or the client's own.
TEST(TransportLimits, WhatAHandlerCountedForItsAnswerCountsUntilItEndsWhateverBecomesOfItsStream) {
    auto obs = std::make_shared<Observations>();
    net::TransportLimits limits = answers_only({});
    limits.publish_step = 0;
    korb_test::TestServer server(make_router(obs), limits);
    const auto total = [&] { return server.server().budget().total(); };
    for (const bool by_the_agent : {true, false}) {
        SCOPED_TRACE(by_the_agent ? "reset by the agent" : "reset by its client");
        obs->clear();
        obs->release = false;
        RawSocket raw(server.port());
        raw.send(korb_test::kH2Preface + header_frames(1, request_block("GET", "/reserve-through"),
                                                       1, true, NGHTTP2_FLAG_END_STREAM));
        ASSERT_TRUE(obs->wait_for("reserved"));
        EXPECT_GE(total(), std::size_t{1} << 20);
        raw.send(by_the_agent
                     ? window_update_frame(1, 0x7fff'ffff)
                     : korb_test::h2_frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)));
        // The stream is gone; the handler, at work still, keeps what it counted.
        raw.send(
            header_frames(3, request_block("GET", "/hello"), 1, true, NGHTTP2_FLAG_END_STREAM));
        ASSERT_NE(raw.read_until("hello").find("hello"), std::string::npos);
        EXPECT_GE(total(), std::size_t{1} << 20);
        obs->release = true;
        ASSERT_TRUE(obs->wait_for("made"));
        EXPECT_TRUE(korb_test::eventually([&] { return total() < (1 << 20); }, kLongWait))
            << total();
    }
}

// Nothing more is read from a connection that takes no new work (it holds its limit) while its
// client takes nothing of the socket, nor from one that goes away (the stop) while its client
// takes nothing of the socket, whatever it is in the middle of: the rest of a header block begun
// before stays in the socket.
TEST(TransportLimits, AHeaderBlockIsReadNoFurtherFromAConnectionAtItsLimitOrGoingAway) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    const std::string block_part(8'000, '\0');
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "going away" : "at its limit");
        net::TransportLimits limits;
        limits.publish_step = 0;
        limits.connection_bytes = 1 << 20;
        limits.stop_unread_limit = 2s;
        korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
        // The lines of this connection's (those of the one before are in the log too).
        const auto logged = [&, before = log.lines().size()](const std::string& line) {
            const auto lines = log.lines();
            return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                               [&](const std::string& l) { return l.find(line) != l.npos; });
        };
        RawSocket raw(server.port(), 4096);
        raw.send(korb_test::kH2Preface +
                 settings_frame(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 30) +
                 window_update_frame(0, 1u << 30));
        int agent_end = -1;
        ASSERT_TRUE(korb_test::eventually(
            [&] { return (agent_end = server_end(server.port(), raw.local_port())) >= 0; },
            kLongWait));
        const int send_buffer = 16 * 1024;
        ::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        // 2 MiB of answers, which the client never reads, and, in the same few hundred bytes, the
        // first frame of a block: the agent's write waits, and the connection holds its limit.
        std::string requests;
        for (std::uint32_t id = 1; id <= 15; id += 2) {
            requests += header_frames(id, request_block("POST", "/answer"), 1, true,
                                      NGHTTP2_FLAG_END_STREAM);
        }
        raw.send(requests + header_frames(17, std::string(10, '\0'), 1, false));
        ASSERT_TRUE(korb_test::eventually(
            [&] {
                pollfd p{agent_end, POLLOUT, 0};
                return ::poll(&p, 1, 0) == 0 && unread_by_agent(agent_end) == 0 &&
                       server.server().budget().total() >= limits.connection_bytes;
            },
            kLongWait))
            << unread_by_agent(agent_end) << " unread, " << server.server().budget().total()
            << " held";
        if (stop) {
            server.begin_stop();
            ASSERT_TRUE(
                korb_test::eventually([&] { return logged("goes away after stream"); }, kLongWait));
        }
        const std::string rest = korb_test::h2_frame(NGHTTP2_CONTINUATION, 0, 17, block_part);
        raw.send(rest + rest + rest);
        // The reader holds back, with a block under way (it had begun to before they came, or
        // began as they came), and whatever has come of them stays in the socket.
        EXPECT_TRUE(korb_test::eventually(
            [&] { return logged("nothing more is read from it for now"); }, kLongWait));
        EXPECT_TRUE(korb_test::eventually(
            [&] { return unread_by_agent(agent_end) == 3 * rest.size(); }, kLongWait))
            << unread_by_agent(agent_end);
        // The client takes nothing: the stop ends the connection after its limit.
        server.begin_stop();
        EXPECT_TRUE(server.wait_stopped(kLongWait));
    }
}

// An answer's bytes count from the moment its handler hands them over: those of a write that
// waits for room in its stream's queue (its client gives the answer no window) too, and what the
// handler keeps behind that write (a subscription's queue), until the write gives up with the
// stream.
TEST(TransportLimits, AWriteThatWaitsForRoomCountsWhatItWasHanded) {
    net::TransportLimits limits = answers_only({});
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    H2Client h2(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    // What the connection holds at rest (its session's state and buffers).
    const auto first = h2.request("GET", "/trailers-only");
    ASSERT_TRUE(h2.wait_closed(first));
    ASSERT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() > 0; }, kLongWait));
    const std::size_t rest = server.server().budget().total();
    const auto id = h2.request("GET", "/produce");
    // Four chunks of 16 KiB fill the stream's queue; the fifth waits, and what its handler keeps
    // behind it counts with it.
    ASSERT_TRUE(h2.run_until([&] { return obs->produced == 64 * 1024; }));
    EXPECT_TRUE(korb_test::eventually(
        [&] {
            return server.server().budget().total() >=
                   rest + 5 * 16 * 1024 + limits.waiting_writer_charge;
        },
        kLongWait))
        << server.server().budget().total() << " held, " << rest << " at rest";
    h2.reset(id, NGHTTP2_CANCEL);
    ASSERT_TRUE(obs->wait_for("write failed:cancelled"));
    EXPECT_TRUE(korb_test::eventually(
        [&] { return server.server().budget().total() <= rest + 4096; }, kLongWait))
        << server.server().budget().total() << " held, " << rest << " at rest";
}

// A client that takes nothing of its socket, while its connection takes no new work, is read no
// more: what it sends stays on its side (new streams would only be refused, and their refusals
// could not reach it either), and the agent holds no more beyond the limit than what the code
// lets it: the answer of a handler that went on as the connection reached its limit, the frames
// its session made of what was read meanwhile, gathered behind the write that waits
// (`kAheadBatch`, and a frame begun below it), what the client sent of new streams in the read
// that filled them, kept (a read, `kReadChunk`), and the refusals its session holds
// (`kMostQueuedAtLimit`). Once the client reads again, so does the agent.
TEST(TransportLimits, AClientThatTakesNothingOfItsSocketIsReadNoMoreAtItsLimit) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.connection_bytes = 4 * kAnswer;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    korb_test::H2Crowd crowd(server.port());
    // Windows as large as they go: only the socket holds the answers back.
    const auto c = crowd.connect({.initial_window = 1 << 30,
                                  .connection_window = 1 << 30,
                                  .read_socket = false,
                                  .send_buffer = 16 * 1024});
    const auto body = std::make_shared<const std::string>("request");
    for (int i = 0; i < 20'000; ++i)
        crowd.request(c, "/answer", {}, body);
    // The agent stops reading, and the client cannot hand its requests over.
    const std::string paused = "nothing more is read from it for now";
    ASSERT_TRUE(crowd.run_until([&] { return !log.matching(paused).empty(); }, 30s))
        << "the agent holds " << server.server().budget().total();
    ASSERT_TRUE(crowd.run_until([&] { return crowd.unsent(c) > 64 * 1024; }, 30s))
        << crowd.unsent(c) << " bytes unsent; the agent holds " << server.server().budget().total();
    using Connection = net::Http2Connection;
    EXPECT_LT(server.server().budget().total(),
              limits.connection_bytes + kAnswer + Connection::kAheadBatch + 16 * 1024 +
                  Connection::kReadChunk +
                  Connection::kMostQueuedAtLimit * Connection::kQueuedRefusalBytes);
    EXPECT_FALSE(crowd.ended(c));
    crowd.read_socket(c, true);
    EXPECT_TRUE(crowd.run_until([&] { return crowd.unsent(c) == 0; }, 30s));
    EXPECT_FALSE(crowd.ended(c));
    crowd.close(c);
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().open_connections() == 0; }, kLongWait));
    EXPECT_EQ(server.server().budget().total(), 0u);
}

}  // namespace
