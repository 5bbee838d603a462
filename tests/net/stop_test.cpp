// Units: agent/net/http2_end.cpp (how an HTTP/2 connection ends), server.hpp and connection.hpp
// (the stop), and the end of an HTTP/1.1 connection (http1*.cpp): the stop and the end of
// connections. The stop's limit, its stall and unread limits for streams whose client takes
// nothing, `close_linger`, the close that waits for the client to see the end, and the HTTP/1.1
// answers under way as the stop came.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/net/connection.hpp"
#include "agent/net/router.hpp"
#include "tests/log/child.hpp"
#include "tests/net/h2_client.hpp"
#include "tests/net/test_server.hpp"
#include "tests/net/transport_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/log_capture.hpp"

namespace net = korb_agent::net;
namespace asio = boost::asio;
using korb_test::H2Client;
using net::Awaitable;
using namespace korb_test::transport;

namespace {

// A connection that ends has `close_linger` to write what it still has, whatever ended it: its
// session failing (a flood of PINGs or of SETTINGS whose acknowledgements cannot go out, a header
// block of more frames than the session takes), its session ending itself (a connection error
// that nghttp2 answers with a GOAWAY of its own, which waits behind the write like the rest; each
// such end logged) or its client closing its side. A client that takes nothing of the socket does
// not keep it open.
TEST(TransportLimits, AConnectionThatEndsWhileItsWriteWaitsClosesWithinTheLinger) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server::http2=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.close_linger = 500ms;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    std::string pings;
    std::string settings;
    for (int i = 0; i < 1100; ++i) {
        pings += korb_test::h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
        settings += korb_test::h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
    }
    struct Case {
        const char* what;
        std::string bytes;  // sent once the agent's write waits; empty: the client's side ends
    };
    const std::vector<Case> cases = {
        {"PINGs", pings},
        {"SETTINGS", settings},
        {"a header block of more frames than the session takes",
         header_frames(1001, "", 20, false)},
        // Connection errors that nghttp2 answers with a GOAWAY of its own, its reading going on.
        {"a DATA frame on stream 0", korb_test::h2_frame(NGHTTP2_DATA, 0, 0, std::string(8, 'd'))},
        {"a WINDOW_UPDATE of 0 on stream 0", window_update_frame(0, 0)},
        {"the client's end", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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
        // 16 MiB of answers, which the client never reads: the agent's write waits.
        std::string requests;
        for (std::uint32_t id = 1; id <= 127; id += 2) {
            requests += header_frames(id, request_block("POST", "/answer"), 1, true,
                                      NGHTTP2_FLAG_END_STREAM);
        }
        raw.send(requests);
        ASSERT_TRUE(korb_test::eventually(
            [&] {
                pollfd p{agent_end, POLLOUT, 0};
                return ::poll(&p, 1, 0) == 0;
            },
            kLongWait));
        const std::size_t closed_before = log.matching("closed at once").size();
        const std::size_t session_ends_before =
            log.matching("its session has ended with a GOAWAY of its own").size();
        const auto sent = std::chrono::steady_clock::now();
        if (c.bytes.empty())
            raw.shutdown_write();
        else
            raw.send(c.bytes);
        // Closed within the linger of the end those bytes make (and what a loaded machine adds),
        // counted from their sending.
        ASSERT_TRUE(korb_test::eventually([&] { return server.server().open_connections() == 0; },
                                          kLongWait));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        std::printf("%s: closed %lld ms after the bytes that end it\n", c.what,
                    static_cast<long long>(took.count()));
        EXPECT_LE(took, limits.close_linger + kScheduleSlack) << took.count() << " ms";
        EXPECT_EQ(log.matching("closed at once").size(), closed_before + 1);
        if (std::string_view(c.what).ends_with("on stream 0")) {
            EXPECT_EQ(log.matching("its session has ended with a GOAWAY of its own").size(),
                      session_ends_before + 1);
        }
        EXPECT_TRUE(
            korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
            << server.server().budget().total();
    }
}

// The stop gives every connection `stop_limit` to finish what it has begun, whatever it is in the
// middle of: a request whose body never ends (HTTP/2 and HTTP/1.1), a header block never
// finished, an answer its client takes a few bytes at a time (HTTP/2 and HTTP/1.1). Then its
// streams are reset (its HTTP/1.1 connection closed), and the stop ends.
TEST(TransportLimits, TheStopEndsEveryConnectionWithinItsLimit) {
    using namespace std::chrono_literals;
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.stop_limit = 1s;
    limits.close_linger = 500ms;
    // Only the stop's own limit ends these clients.
    limits.stop_stall_limit = 120s;
    limits.stop_unread_limit = 120s;
    limits.header_timeout = 120s;
    struct Case {
        const char* what;
        // Begins what the client leaves unfinished; then, until the stop has ended, keeps the
        // client going.
        std::function<void(std::uint16_t port)> begin;
        std::function<void()> go_on;
    };
    std::unique_ptr<H2Client> h2;
    std::unique_ptr<RawSocket> raw;
    std::int32_t answer = 0;
    auto obs = std::make_shared<Observations>();
    const std::vector<Case> cases = {
        {"an HTTP/2 request whose body never ends",
         [&](std::uint16_t port) {
             h2 = std::make_unique<H2Client>(port);
             (void)h2->request("POST", "/upload", {}, std::string(1000, 'u'), {}, false);
             ASSERT_TRUE(obs->wait_for("read:1000"));
         },
         [&] { (void)h2->run_until([] { return false; }, 50ms); }},
        {"an HTTP/1.1 request whose body never ends",
         [&](std::uint16_t port) {
             raw = std::make_unique<RawSocket>(port);
             raw->send("POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n\r\n" +
                       std::string(10, 'u'));
             ASSERT_TRUE(obs->wait_for("read:10"));
         },
         [] { std::this_thread::sleep_for(50ms); }},
        {"a header block never finished",
         [&](std::uint16_t port) {
             raw = std::make_unique<RawSocket>(port);
             raw->send(korb_test::kH2Preface + header_frames(1, std::string(100, '\0'), 1, false));
         },
         [] { std::this_thread::sleep_for(50ms); }},
        {"an HTTP/2 answer taken 16 bytes at a time",
         [&](std::uint16_t port) {
             h2 = std::make_unique<H2Client>(
                 port,
                 std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16}},
                 true);
             nghttp2_submit_window_update(h2->session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
             answer = h2->request("POST", "/answer", {}, std::string("request"));
             ASSERT_TRUE(h2->run_until([&] { return h2->response(answer).body.size() == 16; }));
         },
         [&] {
             nghttp2_submit_window_update(h2->session(), NGHTTP2_FLAG_NONE, answer, 16);
             (void)h2->run_until([] { return false; }, 50ms);
         }},
        {"an HTTP/1.1 answer taken a little at a time",
         [&](std::uint16_t port) {
             raw = std::make_unique<RawSocket>(port, 4096);
             raw->send("GET /large HTTP/1.1\r\nhost: x\r\n\r\n");
             (void)raw->read_until("HTTP/1.1 200");
         },
         [&] {
             std::this_thread::sleep_for(50ms);
             char buf[64];
             (void)::recv(raw->fd(), buf, sizeof buf, MSG_DONTWAIT);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        obs->clear();
        korb_test::TestServer server(make_router(obs), limits);
        c.begin(server.port());
        if (::testing::Test::HasFatalFailure())
            return;
        server.begin_stop();
        const auto until = std::chrono::steady_clock::now() + stop_bound(limits);
        while (!server.wait_stopped(0ms) && std::chrono::steady_clock::now() < until)
            c.go_on();
        EXPECT_TRUE(server.wait_stopped(0ms));
        h2.reset();
        raw.reset();
    }
}

TEST_F(Transport, StopDrainsOpenConnections) {
    H2Client h2(server.port());
    auto id = h2.request("GET", "/hold");
    ASSERT_TRUE(obs->wait_for("holding"));
    RawSocket idle_h1(server.port());  // keep-alive connection with no request in flight
    idle_h1.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_NE(idle_h1.read_until("hello").find("hello"), std::string::npos);

    server.begin_stop();
    // The HTTP/2 client is told to stop, the idle HTTP/1.1 connection is closed.
    EXPECT_TRUE(h2.run_until([&] { return h2.find_frame(NGHTTP2_GOAWAY).has_value(); }));
    EXPECT_EQ(idle_h1.read_all(), "");
    // The request in progress holds the stop until it has finished.
    EXPECT_FALSE(server.wait_stopped(std::chrono::milliseconds(300)));
    obs->release = true;
    ASSERT_TRUE(h2.wait_closed(id));
    EXPECT_EQ(h2.response(id).body, "released");
    // The client reads the end and closes, as an HTTP/2 client does once its session is over.
    EXPECT_TRUE(h2.wait_eof());
    h2.close();
    EXPECT_TRUE(server.wait_stopped(stop_bound({})));
    EXPECT_EQ(server.server().open_connections(), 0u);
}

struct RawFrame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::string payload;
};

// The frames of what an HTTP/2 server sent; nullopt when `bytes` ends inside a frame.
std::optional<std::vector<RawFrame>> split_frames(std::string_view bytes) {
    std::vector<RawFrame> frames;
    while (!bytes.empty()) {
        if (bytes.size() < 9)
            return std::nullopt;
        const auto* h = reinterpret_cast<const std::uint8_t*>(bytes.data());
        std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
        if (bytes.size() < 9 + length)
            return std::nullopt;
        frames.push_back({h[3], h[4], std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return frames;
}

// At the stop, each connection closes once its client has seen the end: it has closed its
// side, acknowledged the PING that comes last, or (HTTP/1.1) its kernel has received every
// byte; a client that does none of these holds the close only for `close_linger`.
TEST(TransportLimits, TheCloseWaitsForTheClientToSeeTheEndButNoLongerThanTheLinger) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::chrono::milliseconds linger;
        // Runs the client; `stop` starts the server's stop, the client's answer is checked
        // inside; the client stays connected until the server has stopped.
        std::function<void(korb_test::TestServer&, const std::function<void()>& stop,
                           const net::TransportLimits&)>
            client;
    };
    const std::vector<Case> cases = {
        {"an HTTP/2 client that reads to the end and closes", 1min,
         [](korb_test::TestServer& server, const std::function<void()>& stop,
            const net::TransportLimits& limits) {
             H2Client h2(server.port());
             auto id = h2.request("GET", "/hello");
             ASSERT_TRUE(h2.wait_closed(id));
             EXPECT_EQ(h2.response(id).body, "hello");
             stop();
             EXPECT_TRUE(h2.wait_eof());
             h2.close();
             EXPECT_TRUE(server.wait_stopped(limits.close_linger / 2));
         }},
        {"an HTTP/2 client that acknowledges the closing PING and stays connected", 1min,
         [](korb_test::TestServer& server, const std::function<void()>& stop,
            const net::TransportLimits& limits) {
             RawSocket s(server.port());
             s.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                    std::string("\0\0\0\x04\0\0\0\0\0", 9));
             // The server's SETTINGS: the connection is HTTP/2 before the stop.
             std::string received = s.read_until(std::string("\x04\0\0\0\0\0", 6));
             ASSERT_NE(received.find(std::string("\x04\0\0\0\0\0", 6)), std::string::npos);
             stop();
             received += s.read_all(30'000);
             auto frames = split_frames(received);
             ASSERT_TRUE(frames.has_value()) << received.size();
             ASSERT_FALSE(frames->empty());
             // GOAWAY, then the PING last.
             EXPECT_NE(std::find_if(frames->begin(), frames->end(),
                                    [](const RawFrame& f) { return f.type == NGHTTP2_GOAWAY; }),
                       frames->end());
             const RawFrame& last = frames->back();
             ASSERT_EQ(last.type, NGHTTP2_PING);
             ASSERT_EQ(last.flags & NGHTTP2_FLAG_ACK, 0);
             ASSERT_EQ(last.payload.size(), 8u);
             // The acknowledgement, sent in two pieces.
             std::string ack = std::string("\0\0\x08\x06\x01\0\0\0\0", 9) + last.payload;
             s.send(ack.substr(0, 5));
             s.send(ack.substr(5));
             EXPECT_TRUE(server.wait_stopped(limits.close_linger / 2));
         }},
        {"an HTTP/1.1 client that has read its answer and keeps its socket", 1min,
         [](korb_test::TestServer& server, const std::function<void()>& stop,
            const net::TransportLimits& limits) {
             RawSocket s(server.port());
             s.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
             EXPECT_NE(s.read_until("hello").find("hello"), std::string::npos);
             stop();
             EXPECT_EQ(s.read_all(30'000), "");
             EXPECT_TRUE(server.wait_stopped(limits.close_linger / 2));
         }},
        {"an HTTP/2 client that stops reading and never closes", 200ms,
         [](korb_test::TestServer& server, const std::function<void()>& stop,
            const net::TransportLimits& limits) {
             H2Client h2(server.port());
             auto id = h2.request("GET", "/hello");
             ASSERT_TRUE(h2.wait_closed(id));
             stop();
             EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::TransportLimits limits;
        limits.close_linger = c.linger;
        korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
        c.client(
            server, [&] { server.begin_stop(); }, limits);
        EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
        EXPECT_EQ(server.server().open_connections(), 0u);
    }
}

// Once the stop has begun, a stream whose answer the client takes none of is reset after
// `stop_stall_limit` (`stop_unread_limit` while its socket holds bytes the client has not
// taken), and a connection whose socket takes nothing is closed, so that the stop ends however
// the client behaves; a client that still sends its request, or that takes its answer slowly,
// is left alone. The linger of the close is long here: only a client that reads the end may end
// it early.
TEST(TransportLimits, TheStopResetsStreamsThatTheClientTakesNothingOf) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::chrono::milliseconds linger;
        std::function<void(korb_test::TestServer&, Observations&, const net::TransportLimits&)>
            client;
    };
    const std::vector<Case> cases = {
        {"a stream window of 0, the client reading every frame", 1min,
         [](korb_test::TestServer& server, Observations& obs, const net::TransportLimits& limits) {
             H2Client h2(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
             auto id = h2.request("GET", "/produce");
             ASSERT_TRUE(h2.run_until([&] { return obs.produced > 0; }));
             server.begin_stop();
             ASSERT_TRUE(h2.wait_closed(id));
             EXPECT_EQ(h2.response(id).close_code, NGHTTP2_CANCEL);
             EXPECT_TRUE(obs.wait_for("write failed:cancelled"));
             // The connection ends in order: the client reads the end and closes.
             EXPECT_TRUE(h2.wait_eof());
             h2.close();
             EXPECT_TRUE(server.wait_stopped(limits.close_linger / 2));
         }},
        {"a stream window of 0, the socket never read", 300ms,
         [](korb_test::TestServer& server, Observations& obs, const net::TransportLimits& limits) {
             H2Client h2(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
             h2.request("GET", "/produce");
             ASSERT_TRUE(obs.wait_for("producing"));
             server.begin_stop();
             EXPECT_TRUE(
                 obs.wait_for("write failed:cancelled", limits.stop_unread_limit + kScheduleSlack));
             EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
         }},
        {"open windows, the socket never read", 1min,
         [](korb_test::TestServer& server, Observations& obs, const net::TransportLimits& limits) {
             H2Client h2(server.port(), {}, true);
             h2.open_largest_windows();
             h2.request("GET", "/produce");
             ASSERT_TRUE(obs.wait_for("producing"));
             // The answer has no end: it fills the socket buffers of both sides, and then the
             // agent's writes block.
             server.begin_stop();
             EXPECT_TRUE(
                 obs.wait_for("write failed:lost", limits.stop_unread_limit + kScheduleSlack));
             EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
         }},
        {"open windows, the socket read slowly, then never", 1min,
         [](korb_test::TestServer& server, Observations& obs, const net::TransportLimits& limits) {
             H2Client h2(server.port(), {}, true);
             h2.open_largest_windows();
             h2.request("GET", "/produce");
             ASSERT_TRUE(obs.wait_for("producing"));
             server.begin_stop();
             // Both limits pass several times while the client takes some 500 KB/s. The
             // server's writes are held up all along (its socket reports room only once a
             // third of its buffer, some 1.3 MB, is free), but the client's taking shows.
             const auto pause = [&](std::chrono::milliseconds interval) {
                 (void)obs.wait_for("write failed:lost", interval);  // pacing of the reads
             };
             h2.read_slowly(3s, 500 * 1024, pause);
             EXPECT_FALSE(obs.wait_for("write failed:lost", 0ms));
             EXPECT_FALSE(obs.wait_for("write failed:cancelled", 0ms));
             EXPECT_FALSE(server.wait_stopped(0ms));
             // Then it takes nothing any more.
             EXPECT_TRUE(
                 obs.wait_for("write failed:lost", limits.stop_unread_limit + kScheduleSlack));
             EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
         }},
        {"HTTP/1.1, the socket never read", 1min,
         [](korb_test::TestServer& server, Observations& obs, const net::TransportLimits& limits) {
             RawSocket s(server.port());
             s.send("GET /produce HTTP/1.1\r\nhost: x\r\n\r\n");
             ASSERT_TRUE(obs.wait_for("producing"));
             // The answer has no end: once both sides' socket buffers are full, the server's
             // writes block.
             server.begin_stop();
             EXPECT_TRUE(
                 obs.wait_for("write failed:lost", limits.stop_unread_limit + kScheduleSlack));
             EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
         }},
        {"HTTP/1.1, the socket read slowly, then never", 1min,
         [](korb_test::TestServer& server, Observations& obs, const net::TransportLimits& limits) {
             RawSocket s(server.port());
             s.send("GET /produce HTTP/1.1\r\nhost: x\r\n\r\n");
             ASSERT_TRUE(obs.wait_for("producing"));
             server.begin_stop();
             // The limit passes several times while the client takes some 500 KB/s.
             const auto pause = [&](std::chrono::milliseconds interval) {
                 (void)obs.wait_for("write failed:lost", interval);  // pacing of the reads
             };
             s.read_slowly(3s, 500 * 1024, pause);
             EXPECT_FALSE(obs.wait_for("write failed:lost", 0ms));
             EXPECT_FALSE(server.wait_stopped(0ms));
             // Then it takes nothing any more.
             EXPECT_TRUE(
                 obs.wait_for("write failed:lost", limits.stop_unread_limit + kScheduleSlack));
             EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
         }},
        {"a request still being sent", 1min,
         [](korb_test::TestServer& server, Observations& obs, const net::TransportLimits& limits) {
             H2Client h2(server.port());
             auto id = h2.request("POST", "/upload", {}, std::string(1000, 'x'), {}, false);
             ASSERT_TRUE(obs.wait_for("read:1000"));
             server.begin_stop();
             // Several stall limits pass while the client goes on sending.
             for (int i = 2; i <= 5; ++i) {
                 EXPECT_FALSE(server.wait_stopped(300ms));
                 h2.send_body(id, std::string(1000, 'x'), false);
                 ASSERT_TRUE(obs.wait_for("read:" + std::to_string(1000 * i)));
             }
             h2.send_body(id, "", true);
             ASSERT_TRUE(h2.wait_closed(id));
             EXPECT_EQ(h2.response(id).body, "5000");
             EXPECT_EQ(h2.response(id).close_code, NGHTTP2_NO_ERROR);
             EXPECT_TRUE(h2.wait_eof());
             h2.close();
             EXPECT_TRUE(server.wait_stopped(limits.close_linger / 2));
         }},
        // Two answers reach the limit of what the connection holds for its client (a test limit
        // of 512 KiB); a handler then waits to read the rest of its request.
        {"a request held back for answers not taken, the client reading every frame", 1min,
         [](korb_test::TestServer& server, Observations&, const net::TransportLimits& limits) {
             H2Client h2(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
             const auto waiting = h2.request("POST", "/answer", {}, std::string("req"), {}, false);
             const auto first = h2.request("POST", "/answer", {}, std::string("request"));
             const auto second = h2.request("POST", "/answer", {}, std::string("request"));
             ASSERT_TRUE(h2.run_until([&] {
                 return h2.response(first).header_blocks > 0 &&
                        h2.response(second).header_blocks > 0;
             }));
             h2.send_body(waiting, "uest", true);
             // Refused: it comes after the rest of the waiting request, which is held back.
             const auto refused = h2.request("POST", "/answer", {}, std::string("request"));
             ASSERT_TRUE(h2.wait_closed(refused));
             ASSERT_EQ(h2.response(refused).close_code, NGHTTP2_REFUSED_STREAM);
             server.begin_stop();
             ASSERT_TRUE(h2.wait_closed(waiting));
             EXPECT_EQ(h2.response(waiting).close_code, NGHTTP2_CANCEL);
             EXPECT_TRUE(h2.wait_eof());
             h2.close();
             EXPECT_TRUE(server.wait_stopped(limits.close_linger / 2));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::TransportLimits limits;
        limits.close_linger = c.linger;
        limits.stop_stall_limit = 200ms;
        limits.stop_unread_limit = 1s;
        limits.connection_bytes = 512 * 1024;
        auto obs = std::make_shared<Observations>();
        korb_test::TestServer server(make_router(obs), limits);
        const auto began = std::chrono::steady_clock::now();
        c.client(server, *obs, limits);
        EXPECT_TRUE(server.wait_stopped(stop_bound(limits)));
        EXPECT_EQ(server.server().open_connections(), 0u);
        std::printf("%s: %lld ms\n", c.name.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count()));
    }
}

// At the stop, an answer being written is watched whenever the stop came: also when it came just
// as the parser completed the next head from its buffer (a pipelined request), while the
// connection still looked idle. The first request's handler asks for the stop a few turns of the
// connection's executor after its answer, one more each time, so that one of these lands in that
// moment; the client never reads the second answer, and each connection ends by the stop's limit.
TEST(TransportLimits, Http1AnAnswerBegunAsTheStopCameIsWatched) {
    using namespace std::chrono_literals;
    net::TransportLimits limits;
    limits.stop_stall_limit = 400ms;  // looked at every 50 ms
    limits.stop_unread_limit = 300ms;
    for (int turns = 0; turns < 6; ++turns) {
        SCOPED_TRACE("the stop " + std::to_string(turns) + " turns after the first answer");
        asio::io_context io;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 16 * 1024;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        net::Socket socket(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
        auto control = std::make_shared<net::ConnectionControl>(io.get_executor());
        std::function<void(int)> stop_after = [&](int left) {
            if (left == 0) {
                control->request_stop();
                return;
            }
            asio::post(io, [&, left] { stop_after(left - 1); });
        };
        net::Router router;
        router.route("/first", net::MethodRoute().get(
                                   [&](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                                       net::Response response{200, {}, "first"};
                                       co_await net::respond(w, std::move(response));
                                       stop_after(turns);
                                   }));
        router.route("/big", net::MethodRoute().get(
                                 [](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                                     net::Response response{200, {}, std::string(4 << 20, 'b')};
                                     co_await net::respond(w, std::move(response));
                                 }));
        // Both heads arrive at once: the second is in the parser's buffer when the first ends.
        std::string pipelined =
            "GET /first HTTP/1.1\r\nhost: x\r\n\r\nGET /big HTTP/1.1\r\nhost: x\r\n\r\n";
        net::ServerBudget server_budget(limits, io.get_executor());
        net::ConnectionBudget budget(server_budget, limits, io.get_executor());
        bool ended = false;
        asio::co_spawn(io, net::serve_http1(socket, std::move(pipelined), router, *control, budget),
                       [&](std::exception_ptr) { ended = true; });
        io.run_for(stop_bound(limits));
        EXPECT_TRUE(ended) << "the connection did not end at the stop";
        ::close(fds[1]);
        if (!ended)
            break;
    }
}

// An answer completed after the stop came, while its handler was at work, is the connection's
// last: it says so, and the connection ends after it. The handler asks for the stop and answers
// on its next turn, when the stop (posted to the connection's executor before that turn) has
// reached the connection.
TEST(TransportLimits, Http1AnswerCompletedDuringTheStopClosesTheConnection) {
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::Socket socket(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    auto control = std::make_shared<net::ConnectionControl>(io.get_executor());
    net::Router router;
    router.route("/hold", net::MethodRoute().get(
                              [&](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                                  control->request_stop();
                                  auto ex = co_await asio::this_coro::executor;
                                  co_await asio::post(ex, asio::use_awaitable);
                                  net::Response response{200, {}, "released"};
                                  co_await net::respond(w, std::move(response));
                              }));
    net::TransportLimits limits;
    net::ServerBudget server_budget(limits, io.get_executor());
    net::ConnectionBudget budget(server_budget, limits, io.get_executor());
    std::string request = "GET /hold HTTP/1.1\r\nhost: x\r\n\r\n";
    bool ended = false;
    asio::co_spawn(io, net::serve_http1(socket, std::move(request), router, *control, budget),
                   [&](std::exception_ptr) { ended = true; });
    io.run_for(stop_bound(limits));
    EXPECT_TRUE(ended) << "the connection did not end after its answer";
    socket.close();
    const std::string reply = korb_test::read_all(fds[1]);
    ::close(fds[1]);
    EXPECT_NE(reply.find("released"), std::string::npos) << reply;
    EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
}

}  // namespace
