// Unit: agent/net/budget_admission.cpp through real connections, with what the HTTP/2 connection
// reads while it takes no new work (http2_connection.cpp) and what a round takes of it
// (http2_rounds.cpp): the server takes new work again within the bound it states, whatever its
// clients hold; a client is held back by what it holds, not by what others hold; what a
// connection has begun goes on while it takes no new work; a client's GOAWAY ends what it sent
// before it, not sooner; and a round's ask is taken in the order it decided.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/net/router.hpp"
#include "tests/net/h2_client.hpp"
#include "tests/net/test_server.hpp"
#include "tests/net/transport_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/log_capture.hpp"

namespace net = korb_agent::net;
using korb_test::H2Client;
using namespace korb_test::transport;
using namespace std::chrono_literals;

namespace {

// What the client sent that the agent has not read yet.
std::size_t unread_by_agent(int agent_end) {
    int n = 0;
    return ::ioctl(agent_end, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// A GET of /hello on stream `id`, its header block of indexed and literal fields, ending the
// stream.
std::string hello(std::uint32_t id) {
    return header_frames(id, request_block("GET", "/hello"), 1, true, NGHTTP2_FLAG_END_STREAM);
}

// A PRIORITY frame for stream `id`, which depends on stream 0 (RFC 7540's priorities).
std::string priority(std::uint32_t id) {
    return korb_test::h2_frame(NGHTTP2_PRIORITY, 0, id, std::string("\0\0\0\0\x0f", 5));
}

// A client connection of raw frames, and the agent's end of it.
struct RawH2 {
    explicit RawH2(korb_test::TestServer& server, int receive_buffer = 0)
        : raw(server.port(), receive_buffer) {
        raw.send(korb_test::kH2Preface + korb_test::h2_frame(NGHTTP2_SETTINGS, 0, 0, ""));
        EXPECT_TRUE(korb_test::eventually(
            [&] { return (agent_end = server_end(server.port(), raw.local_port())) >= 0; },
            kLongWait));
    }
    // The agent has read all that was sent.
    bool all_read() const { return unread_by_agent(agent_end) == 0; }

    RawSocket raw;
    int agent_end = -1;
};

// A connection at rest holds its own state and no more, whatever its client sent: the PRIORITY
// frames of RFC 7540 for idle streams leave no record of them in its session (the agent takes no
// priorities), which a round could not take back.
TEST(Admission, AConnectionAtRestHoldsItsOwnStateWhateverItsClientSent) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // What one connection holds at rest once it has served a call.
    RawH2 plain(server);
    plain.raw.send(hello(1));
    ASSERT_NE(plain.raw.read_until("hello").find("hello"), std::string::npos);
    ASSERT_TRUE(
        korb_test::eventually([&] { return server.server().budget().idle() == 1; }, kLongWait));
    const std::size_t one = server.server().budget().total();
    EXPECT_LE(one, limits.connection_charge + limits.at_rest_beyond_charge);
    RawH2 priorities(server);
    std::string frames;
    for (std::uint32_t id = 1; id < 4000; id += 2)
        frames += priority(id);
    priorities.raw.send(frames);
    priorities.raw.send(hello(4001));
    EXPECT_NE(priorities.raw.read_until("hello").find("hello"), std::string::npos);
    EXPECT_TRUE(korb_test::eventually(
        [&] { return server.server().budget().total() < 2 * one + 4096; }, kLongWait))
        << server.server().budget().total() << " for two connections, one of them " << one;
}

// Connections holding only what a round could not take back before (their own state, records of
// idle streams, calls kept while the server took no new work) hold the server's limit together
// once the ballast that held it has gone: the server takes new work again within the bound it
// states (what is kept is refused, unprocessed, as far as the round needs), and a newcomer is
// served.
TEST(Admission, TheServerTakesNewWorkAgainWithinItsBoundWhateverItsClientsHold) {
    korb_test::LogCapture log("http_server=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 1 << 20;
    limits.connection_charge = 40 << 10;  // twelve places, the ballast's among them
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    std::optional<Ballast> ballast;
    ballast.emplace(server, limits, limits.server_bytes);
    // Each sends a few KB of PRIORITY frames for idle streams, then calls beyond what is kept
    // of them while the server takes no new work.
    std::vector<std::unique_ptr<RawH2>> clients;
    constexpr int kClients = 11;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<RawH2>(server));
        std::string frames;
        for (std::uint32_t id = 100'001; id < 100'401; id += 2)
            frames += priority(id);
        for (std::uint32_t id = 1; id < 3000; id += 2)
            frames += hello(id);
        clients.back()->raw.send(frames);
    }
    const std::string kept = "what its client sends of new streams waits to be taken";
    ASSERT_TRUE(
        korb_test::eventually([&] { return log.matching(kept).size() >= kClients; }, kLongWait))
        << log.matching(kept).size() << " connections keep their new work";
    const auto gone = std::chrono::steady_clock::now();
    ballast.reset();
    // A newcomer over HTTP/1.1.
    const auto answer = curl(server.port(), false, "GET", "/hello");
    const auto waited = std::chrono::steady_clock::now() - gone;
    EXPECT_EQ(answer.body, "hello") << answer.error;
    EXPECT_LE(waited, limits.admission_bound() + kScheduleSlack)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_TRUE(korb_test::eventually(
        [&] { return server.server().budget().total() < limits.server_bytes; }, kLongWait))
        << server.server().budget().total();
}

// While the connections hold more than the rounds' target together, a connection holding less
// than its fair share takes new calls until they hold the limit: it is not held back by what the
// others hold. (From the limit, one holding more than its share waits for the sum to come down to
// the target: budget_test.cpp.)
TEST(Admission, AConnectionHoldingLessThanItsShareIsServedWhileOthersHoldTheServer) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 << 20;
    limits.held_up_after = 60s;  // no client is judged within the test
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    H2Client reader(server.port());
    const auto first = reader.request("GET", "/hello");
    ASSERT_TRUE(reader.wait_closed(first));
    // Others hold the limit: nothing is taken in.
    Ballast ballast(server, limits, limits.server_bytes, Ballast::Told::AtWork);
    // They let go of a tenth of it: still above the target.
    ballast.let_go(limits.server_bytes / 10);
    ASSERT_GT(server.server().budget().total(), limits.server_bytes - limits.server_bytes / 8);
    for (int i = 0; i < 20; ++i) {
        const auto id = reader.request("GET", "/hello");
        ASSERT_TRUE(reader.wait_closed(id)) << i;
        EXPECT_EQ(reader.response(id).body, "hello");
    }
}

// What a connection has begun goes on while it takes no new work and its write waits for its
// client: the window update an answer in progress needs is read, not left behind the write.
TEST(Admission, AWindowUpdateForAnAnswerInProgressIsReadWhileTheWriteWaits) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 32 << 20;
    limits.held_up_after = 60s;  // no client is judged within the test
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    RawH2 client(server, 4096);
    const int send_buffer = 16 * 1024;
    ::setsockopt(client.agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    // 16 MiB, of which the default windows let 64 KiB go: more than the client's socket takes.
    client.raw.send(
        header_frames(1, request_block("GET", "/large"), 1, true, NGHTTP2_FLAG_END_STREAM));
    ASSERT_TRUE(korb_test::eventually(
        [&] {
            pollfd p{client.agent_end, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 0 && client.all_read();
        },
        kLongWait));
    // The server takes no new work; the client grants more window.
    Ballast ballast(server, limits, limits.server_bytes);
    client.raw.send(window_update_frame(1, 1 << 20) + window_update_frame(0, 1 << 20));
    EXPECT_TRUE(korb_test::eventually([&] { return client.all_read(); }, kLongWait))
        << unread_by_agent(client.agent_end) << " bytes of the client's not read";
}

// A client's GOAWAY ends what it sent before it: a call it made just before, kept while the
// server takes no new work, is answered once it does, then the connection ends.
TEST(Admission, AClientsGoawayWaitsBehindTheCallsItSentBefore) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 << 20;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    std::optional<Ballast> ballast;
    ballast.emplace(server, limits, limits.server_bytes);
    RawH2 client(server);
    client.raw.send(hello(1) + korb_test::h2_frame(NGHTTP2_GOAWAY, 0, 0, std::string(8, '\0')));
    ASSERT_TRUE(korb_test::eventually([&] { return client.all_read(); }, kLongWait));
    ballast.reset();
    const std::string reply = client.raw.read_all();
    EXPECT_NE(reply.find("hello"), std::string::npos) << reply.size() << " bytes came";
    EXPECT_EQ(reply.find("<timeout>"), std::string::npos);
}

// A round's ask is taken inside a connection in the order the round decided: what its client has
// left unfinished a while first (here an upload stalled part-way), then the rest; not its own
// order, which would have a larger answer waiting for its client go first.
TEST(Admission, ARoundsAskIsTakenInsideAConnectionInTheOrderItDecided) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 1 << 20;
    limits.held_up_after = 4s;  // lagging after 1 s; nothing held up within the test
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    // Windows of 100 bytes: the answer goes out a little at a time.
    H2Client client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 100}});
    const auto answer = client.request("POST", "/answer", {}, std::string("request"));
    const auto upload =
        client.request("POST", "/upload", {}, std::string(200 * 1024, 'u'), {}, false);
    ASSERT_TRUE(client.run_until([&] {
        return client.response(answer).body.size() >= 100 && obs->count("read:204800") == 1;
    }));
    // The upload lags once it has waited on its client a while: the pause is the behaviour under
    // test.
    std::this_thread::sleep_for(limits.lagging_after() + 200ms);
    // Work elsewhere brings the sum to the limit: some 128 KiB are to come down, which the
    // upload covers.
    Ballast ballast(server, limits, limits.server_bytes - server.server().budget().total(),
                    Ballast::Told::AtWork);
    ASSERT_TRUE(client.run_until([&] { return client.response(upload).closed; }, kLongWait));
    EXPECT_EQ(client.response(upload).close_code,
              static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_FALSE(client.response(answer).closed);
}

}  // namespace
