// Units: agent/net/http1.cpp, http1_exchange.cpp, http1_framing.cpp and http1_write.cpp, with the
// limits of agent/net/budget.hpp: what an HTTP/1.1 connection holds for its client and the limits
// it keeps to. The head's deadline, heads and trailers beyond the limits, what a head, a body
// being read and the answers count, and what an idle connection keeps.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "agent/net/http1_framing.hpp"
#include "agent/net/router.hpp"
#include "tests/net/test_server.hpp"
#include "tests/net/transport_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace net = korb_agent::net;
using namespace korb_test::transport;

namespace {

// Once a byte of a request head has arrived, the head must be complete within the header
// timeout, wherever its bytes stop; a connection that has sent nothing of its next head waits.
TEST(TransportLimits, Http1PartialHeadsTimeOutButIdleConnectionsWait) {
    net::TransportLimits limits;
    limits.header_timeout = std::chrono::milliseconds(300);
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    const std::string request = "GET /hello HTTP/1.1\r\nhost: x\r\n\r\n";
    struct Case {
        std::string name;
        std::string answered;  // a keep-alive request answered before the partial head is sent
        std::string partial;
        bool answers_first = false;  // the request ahead of the partial head is answered first
    };
    const std::vector<Case> cases = {
        {"the request line alone", "", "GET /hello HTTP/1.1\r\n"},
        {"a request line cut in the middle", "", "GET /hel"},
        {"a head cut after a field", "", "GET /hello HTTP/1.1\r\nhost: x\r\n"},
        {"the request line after an answered request", request, "GET /hello HTTP/1.1\r\n"},
        {"a request line cut in the middle after an answered request", request, "GE"},
        {"the request line pipelined behind a request", "", request + "GET /hello HTTP/1.1\r\n",
         true},
    };
    RawSocket idle(server.port());
    std::vector<std::unique_ptr<RawSocket>> sockets;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& s = *sockets.emplace_back(std::make_unique<RawSocket>(server.port()));
        if (!c.answered.empty()) {
            s.send(c.answered);
            EXPECT_NE(s.read_until("hello").find("hello"), std::string::npos);
        }
        s.send(c.partial);
    }
    const std::string timed_out =
        "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The answer, then the close (read_all marks a connection left open with "<timeout>").
        std::string reply = sockets[i]->read_all();
        if (!reply.ends_with(timed_out)) {
            ADD_FAILURE() << "no 408 then close: " << reply;
            continue;
        }
        const std::string before = reply.substr(0, reply.size() - timed_out.size());
        if (cases[i].answers_first)
            EXPECT_NE(before.find("hello"), std::string::npos) << reply;
        else
            EXPECT_EQ(before, "") << reply;
    }
    // The connection that sent nothing is still served.
    idle.send("GET /hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    EXPECT_NE(idle.read_all().find("hello"), std::string::npos);
}

// The head's deadline runs from its first byte, not from the start of the wait for it: a
// connection idle for longer than the timeout, whose head then takes most of the timeout to
// arrive, is served. The pauses are the behaviour under test (no condition marks them).
TEST(TransportLimits, Http1HeadDeadlineRunsFromItsFirstByte) {
    net::TransportLimits limits;
    limits.header_timeout = std::chrono::milliseconds(1000);
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    RawSocket s(server.port());
    // A first request, so that the connection is past its opening (whose first bytes the
    // protocol sniffing waits for) and waits for the next head.
    s.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_NE(s.read_until("hello").find("hello"), std::string::npos);
    // Idle for 1.6 timeouts, then a head that is complete 0.6 timeouts after its first byte:
    // a deadline counted from the start of the wait (re-armed each timeout while idle) would
    // have expired 0.4 timeouts after that first byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    const auto first_byte = std::chrono::steady_clock::now();
    s.send("GET /hello HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    s.send("host: x\r\nconnection: close\r\n\r\n");
    // The client's own pause may stretch on a loaded machine: a head that took it the whole
    // timeout to send may be refused, and tells nothing.
    const bool in_time = std::chrono::steady_clock::now() - first_byte < limits.header_timeout;
    const std::string reply = s.read_all();
    EXPECT_EQ(reply.find("<timeout>"), std::string::npos) << reply;
    if (in_time) {
        EXPECT_NE(reply.find("hello"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("408"), std::string::npos) << reply;
    }
}

// A keep-alive connection that has been answered and sends nothing gets nothing, however long
// it stays idle: no 408, no close. Many connections served at once make the socket's readiness
// reports race the reads of the requests; a report that a read has already served must not
// start the next head's deadline. The pause is the behaviour under test.
TEST(TransportLimits, Http1IdleConnectionsGetNothingUntilTheySendAByte) {
    net::TransportLimits limits;
    limits.header_timeout = std::chrono::milliseconds(200);
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // Each connection takes two descriptors of this process (client and server side).
    rlimit fds{};
    ::getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &fds);
    ::getrlimit(RLIMIT_NOFILE, &fds);
    constexpr int kThreads = 8;
    const int per_thread =
        static_cast<int>(std::min<rlim_t>(250, (fds.rlim_cur - 200) / 2 / kThreads));
    std::vector<std::unique_ptr<RawSocket>> sockets(kThreads * per_thread);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = t * per_thread; i < (t + 1) * per_thread; ++i) {
                sockets[i] = std::make_unique<RawSocket>(server.port());
                sockets[i]->send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
            }
            for (int i = t * per_thread; i < (t + 1) * per_thread; ++i) {
                const std::string reply = sockets[i]->read_until("hello");
                if (reply.ends_with("hello"))
                    ++answered;
            }
        });
    }
    for (auto& c : clients)
        c.join();
    ASSERT_EQ(answered, kThreads * per_thread);
    std::this_thread::sleep_for(5 * limits.header_timeout);
    int spoken_to = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Nothing to read, and no end: the poll times out at once.
        const std::string more = sockets[i]->read_all(0);
        if (more != "<timeout>") {
            ++spoken_to;
            ADD_FAILURE() << "idle connection " << i << " got: " << more.substr(0, 200);
        }
    }
    std::printf("idle connections that got anything: %d of %zu\n", spoken_to, sockets.size());
    // Each one is still served.
    sockets[0]->send("GET /hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    EXPECT_TRUE(sockets[0]->read_all().ends_with("hello"));
}

// HTTP/1.1 too: bytes an answer shares with their owner go out as they are (no copy for each
// call) and count once for the server, however many connections write them; bytes an answer owns
// count whole until its write has ended, whatever the socket has taken of them.
TEST(TransportLimits, Http1AnswersCountWhatTheAgentHoldsUntilTheyAreWritten) {
    constexpr std::size_t kAnswer = 256 * 1024;
    net::TransportLimits limits = answers_only({});
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // Clients that take nothing, with little room in their sockets: each answer's write waits.
    std::vector<std::unique_ptr<NarrowConnection>> clients;
    const auto deaf_client = [&](const std::string& request) {
        clients.push_back(std::make_unique<NarrowConnection>(server.port(), 4096));
        return clients.back()->fd >= 0 && clients.back()->send_and_wait_for_room(request);
    };
    const std::string shared =
        "POST /shared-answer HTTP/1.1\r\nhost: x\r\ncontent-length: 7\r\n\r\nrequest";
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(deaf_client(shared)) << i;
    // The one encoding, once; the chunks' framing and the heads, a few hundred bytes each.
    constexpr std::size_t kFraming = 8 * 1024;
    EXPECT_GE(server.server().budget().total(), kAnswer);
    EXPECT_LT(server.server().budget().total(), kAnswer + kFraming);
    ASSERT_TRUE(
        deaf_client("POST /answer HTTP/1.1\r\nhost: x\r\ncontent-length: 7\r\n\r\nrequest"));
    EXPECT_GE(server.server().budget().total(), 2 * kAnswer);
    EXPECT_LT(server.server().budget().total(), 2 * kAnswer + kFraming);
    clients.clear();
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().budget().total() == 0; }, kLongWait))
        << server.server().budget().total();
}

// An HTTP/1.1 request body counts once its handler has read it; the connection the server asks
// to let go closes, its handler ends, and another client is served.
TEST(TransportLimits, Http1ABodyBeingReadCountsAndItsConnectionClosesWhenTheServerNeedsRoom) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 1 << 20;
    limits.connection_charge = 4 * 1024;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    RawSocket s(server.port());
    s.send("POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 4194304\r\n\r\n" +
           std::string(2 << 20, 'u'));
    ASSERT_TRUE(obs->wait_for("upload ended"));
    // Closed, with no answer.
    EXPECT_EQ(s.read_all(), "");
    EXPECT_GE(server.server().budget().streams_shed(), 1u);
    EXPECT_EQ(curl(server.port(), false, "GET", "/hello").body, "hello");
    EXPECT_TRUE(korb_test::eventually([&] { return server.server().open_connections() == 0; }));
    EXPECT_EQ(server.server().budget().total(), 0u);
}

// A request body whose client sends a byte at a time counts what waits for it: the chunk its read
// waits to fill (`kBodyChunk`) beside the buffer it reads through and what the handler has read,
// from the moment the read waits.
TEST(TransportLimits, Http1ABodyWaitingForItsClientCountsTheChunkItsReadFills) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.connection_charge = 0;
    limits.stream_charge = 0;
    limits.handler_charge = 0;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    RawSocket s(server.port());
    s.send("POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 4194304\r\n\r\nu");
    ASSERT_TRUE(obs->wait_for("read:1"));
    // The next read waits for the client, its chunk counted.
    EXPECT_TRUE(korb_test::eventually(
        [&] { return server.server().budget().total() >= 2 * net::http1::kBodyChunk + 1; },
        kLongWait))
        << server.server().budget().total();
    s.send("u");
    ASSERT_TRUE(obs->wait_for("read:2"));
}

// What Beast makes of an HTTP/1.1 request counts beside the agent's own copies: while the
// handler works, a head of many fields counts its fields twice (the parser's copy and the
// request's), and all of it goes once the exchange has ended.
TEST(TransportLimits, Http1AHeadCountsTheParsersCopyOfItsFieldsWhileItsExchangeRuns) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    const auto& budget = server.server().budget();
    RawSocket s(server.port());
    // What the connection holds while /hold holds a request of `fields` fields of `value` bytes
    // (beside its host); then /hold answers, and the connection is left with its charge alone.
    const auto held_while_holding = [&](std::size_t fields, std::size_t value) {
        obs->clear();
        obs->release = false;
        std::string head = "GET /hold HTTP/1.1\r\nhost: x\r\n";
        for (std::size_t i = 0; i < fields; ++i)
            head += "x-f-" + std::to_string(100 + i) + ": " + std::string(value, 'v') + "\r\n";
        s.send(head + "\r\n");
        EXPECT_TRUE(obs->wait_for("holding"));
        const std::size_t held = budget.total();
        obs->release = true;
        EXPECT_TRUE(s.read_until("released").ends_with("released"));
        EXPECT_TRUE(korb_test::eventually(
            [&] { return budget.total() == limits.connection_charge; }, kLongWait))
            << budget.total();
        return held;
    };
    constexpr std::size_t kFields = 90;
    constexpr std::size_t kValue = 600;
    const std::size_t small = held_while_holding(1, 1);
    const std::size_t large = held_while_holding(kFields, kValue);
    std::printf(
        "held while the handler works: %zu bytes for a head of 2 fields, %zu for one of "
        "%zu fields of %zu bytes\n",
        small, large, kFields + 1, kValue);
    EXPECT_GE(large - small, 2 * kFields * kValue);
}

// A request of more header fields than the limit is answered 431 and its connection closes,
// whatever its size in bytes, as one whose head or trailer section holds more bytes than the
// limit is; a chunked body's trailer fields count towards the same limit. The request after each
// on the connection is answered only when the first was. Each refusal is logged at DEBUG.
TEST(TransportLimits, Http1HeadsAndTrailersBeyondTheLimitsAreRefused) {
    korb_test::LogCapture log("http_server::http1=debug");
    net::TransportLimits limits;
    ASSERT_EQ(limits.max_header_fields, 100u);
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    const auto fields = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += "x-f-" + std::to_string(i) + ": v\r\n";
        return out;
    };
    std::string empty_fields;
    while (empty_fields.size() < 64'000)
        empty_fields += "a:\r\n";
    // /answer reads its whole request before answering, and gives no answer to one it could
    // not read.
    const std::string chunked =
        "POST /answer HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n" + fields(48) +
        "\r\n5\r\nhello\r\n0\r\n";
    const std::string large(70'000, 'l');
    struct Case {
        std::string name;
        std::string request;
        std::string logged;  // the refusal's line, after "refused, "; empty: served
    };
    const std::vector<Case> cases = {
        {"a head of as many fields as the limit",
         "GET /hello HTTP/1.1\r\nhost: x\r\n" + fields(99) + "\r\n", ""},
        {"a head of a field more", "GET /hello HTTP/1.1\r\nhost: x\r\n" + fields(100) + "\r\n",
         "its request head holds 101 header fields, the limit is 100"},
        {"16,000 empty fields within the byte limit",
         "GET /hello HTTP/1.1\r\n" + empty_fields + "\r\n",
         "its request head holds 16000 header fields, the limit is 100"},
        {"a head beyond the byte limit",
         "GET /hello HTTP/1.1\r\nhost: x\r\nx-l: " + large + "\r\n\r\n",
         "its request head goes beyond the limit of 65536 bytes"},
        {"head and trailer fields as many as the limit", chunked + fields(50) + "\r\n", ""},
        {"a trailer field more", chunked + fields(51) + "\r\n",
         "its request's header and trailer fields number 101, the limit is 100"},
        {"a trailer section beyond the byte limit", chunked + "x-l: " + large + "\r\n\r\n",
         "its request's trailer section goes beyond the limit of 65536 bytes"},
    };
    const std::string next = "GET /hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto logged_before = log.matching("HTTP/1.1 connection: refused, ").size();
        RawSocket s(server.port());
        s.send(c.request + next);
        // Everything until the agent closes the connection: it does, after the refusal or after
        // the answer to the request behind.
        const std::string reply = s.read_all();
        const auto refusals = log.matching("HTTP/1.1 connection: refused, ");
        if (c.logged.empty()) {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
            EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << reply.substr(0, 200);
            EXPECT_EQ(refusals.size(), logged_before);
        } else {
            EXPECT_EQ(reply,
                      "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: "
                      "0\r\nconnection: close\r\n\r\n");
            ASSERT_EQ(refusals.size(), logged_before + 1);
            EXPECT_TRUE(refusals.back().ends_with("refused, " + c.logged)) << refusals.back();
        }
    }
}

// A keep-alive connection waiting for its next request holds its charge alone, whatever head it
// read last: the read buffer that took a head of 60 KiB gives its memory back once the request
// is over, and holds none while the connection waits.
TEST(TransportLimits, Http1AnIdleConnectionHoldsNoMoreAfterALargeHeadThanAfterASmallOne) {
    net::TransportLimits limits;
    limits.publish_step = 0;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    const auto& budget = server.server().budget();
    constexpr std::size_t kConnections = 32;
    std::vector<std::unique_ptr<RawSocket>> sockets;
    // The heap that `kConnections` more connections take (the agent's side and the test's),
    // each answered once after a head with a field of `value` bytes, then idle.
    const auto idle_after = [&](std::size_t value) {
        const std::string request =
            "GET /hello HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(value, 'v') + "\r\n\r\n";
        const std::size_t before = heap_in_use();
        for (std::size_t i = 0; i < kConnections; ++i) {
            auto& s = *sockets.emplace_back(std::make_unique<RawSocket>(server.port()));
            s.send(request);
            EXPECT_TRUE(s.read_until("hello").ends_with("hello"));
        }
        EXPECT_TRUE(
            korb_test::eventually([&] { return budget.idle() == sockets.size(); }, kLongWait))
            << budget.idle() << " of " << sockets.size() << " idle";
        EXPECT_EQ(budget.total(), sockets.size() * limits.connection_charge);
        return static_cast<long>(heap_in_use()) - static_cast<long>(before);
    };
    (void)idle_after(10);  // what the first connections set up once
    const long small = idle_after(10);
    const long large = idle_after(60 * 1024);
    std::printf(
        "heap of an idle connection: %ld bytes after a small head, %ld after one of "
        "60 KiB\n",
        small / static_cast<long>(kConnections), large / static_cast<long>(kConnections));
    EXPECT_LT(large, small + static_cast<long>(kConnections) * 8 * 1024);
}

// Idle keep-alive connections re-arm the head deadline at every expiry; with a deadline of one
// millisecond, clients that close at random moments make the expiry and the end of the
// connection land on the strand together, again and again.
TEST(TransportLimits, Http1HeadDeadlineNeverOutlivesItsConnection) {
    net::TransportLimits limits;
    limits.header_timeout = std::chrono::milliseconds(1);
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    constexpr int kThreads = 4;
    constexpr int kConnections = 300;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kConnections; ++i) {
                RawSocket s(server.port());
                switch ((i + t) % 3) {
                    case 0:  // one request, then idle until the close
                        s.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
                        if (s.read_until("hello").find("hello") != std::string::npos)
                            ++answered;
                        break;
                    case 1:  // half a head: the deadline answers 408 or the close comes first
                        s.send("GET /hello HTTP/1.1\r\n");
                        break;
                    default:  // nothing at all
                        break;
                }
                // Spread the closes over the deadline's period.
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::microseconds((i * 97 + t * 31) % 1500);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        });
    }
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(answered, kThreads * kConnections / 3);
    server.stop();
    EXPECT_EQ(server.server().open_connections(), 0u);
}

// While the server takes no new work, an HTTP/1.1 connection reads no new request: it waits in
// the socket (or pipelined, in the buffer) and is answered once the server takes new work again.
// The stop ends the wait.
TEST(TransportLimits, Http1NoRequestIsReadWhileTheServerTakesNoNewWork) {
    korb_test::LogCapture log("http_server=debug");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 8 << 20;
    limits.held_up_after = std::chrono::seconds(60);
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    const std::string get = "GET /hello HTTP/1.1\r\nhost: x\r\n\r\n";
    RawSocket c(server.port());
    c.send(get);
    EXPECT_NE(c.read_until("hello").find("hello"), std::string::npos);
    std::optional<Ballast> held_up;
    held_up.emplace(server, limits, limits.server_bytes);
    const std::string waits = "no new work until the server has room";
    const std::size_t before = log.matching(waits).size();
    c.send(get + get);
    ASSERT_TRUE(
        korb_test::eventually([&] { return log.matching(waits).size() > before; }, kLongWait));
    EXPECT_EQ(c.read_until("hello", 0), "");
    held_up.reset();
    std::string answers = c.read_until("hello");
    while (answers.find("hello") == answers.rfind("hello"))
        answers += c.read_until("hello");
    EXPECT_NE(answers.find("hello"), answers.rfind("hello"));  // both
    // The stop ends a connection that waits.
    held_up.emplace(server, limits, limits.server_bytes);
    const std::size_t again = log.matching(waits).size();
    c.send(get);
    ASSERT_TRUE(
        korb_test::eventually([&] { return log.matching(waits).size() > again; }, kLongWait));
    server.begin_stop();
    EXPECT_TRUE(server.wait_stopped(kLongWait));
    EXPECT_EQ(c.read_all().find("hello"), std::string::npos);
}

}  // namespace
