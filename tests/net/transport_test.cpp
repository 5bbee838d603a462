// Units: agent/net/server.hpp, connection.hpp (its HTTP/1.1 and HTTP/2 sides, http1*.cpp and
// http2_*.cpp) and http_model.hpp, with the request spans of agent/log.
// The transport through real sockets: curl over HTTP/1.1 and HTTP/2 (prior knowledge) for
// answers that must not depend on the protocol, an nghttp2 client for frame-level cases, raw
// sockets for malformed HTTP/1.1. The limits of one connection are tested in
// http2_limits_test.cpp and http1_limits_test.cpp, the server's limit and its rounds in
// rounds_test.cpp, the stop and the end of connections in stop_test.cpp, with what they share
// in transport_fixture.hpp.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/log/field.hpp"
#include "agent/log/filter.hpp"
#include "agent/log/log.hpp"
#include "agent/log/span.hpp"
#include "agent/net/grpc_message.hpp"
#include "agent/net/router.hpp"
#include "agent/runtime/task_local.hpp"
#include "tests/log/child.hpp"
#include "tests/net/h2_client.hpp"
#include "tests/net/test_server.hpp"
#include "tests/net/transport_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/temp_path.hpp"

namespace net = korb_agent::net;
namespace asio = boost::asio;
using korb_test::H2Client;
using net::Awaitable;
using namespace korb_test::transport;

namespace {

std::string pieces_body() {
    const std::string shared = pieces_shared_bytes();
    return "head;" + shared.substr(1) + std::string(2000, 'm') + shared.substr(0, 3) + ";tail";
}

// ---- the same answers over both protocols ----------------------------------------------------

TEST_F(Transport, SameAnswersOverBothProtocols) {
    struct Case {
        std::string method, path, extra;
        unsigned status;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    const std::vector<Case> cases = {
        {"GET",
         "/hello",
         "",
         200,
         "hello",
         {{"content-type", "text/plain"}, {"content-length", "5"}}},
        {"HEAD", "/hello", "", 200, "", {{"content-length", "5"}}},
        {"GET", "/hello?x=1", "", 200, "hello", {}},
        {"PUT", "/hello", "", 405, "", {{"allow", "GET,HEAD"}}},
        {"GET", "/missing", "", 404, "", {}},
        {"GET", "/hello/", "", 404, "", {}},
        {"GET", "/v/a%20b", "", 200, "id=a b", {}},
        {"GET",
         "/v/%FF",
         "",
         400,
         "Invalid URL: Invalid UTF-8 in `id`",
         {{"content-type", "text/plain; charset=utf-8"}}},
        {"GET", "/v/", "", 404, "", {}},
        {"POST", "/echo", "--data-binary 'ping'", 200, "ping", {}},
        {"GET",
         "/trailers-only",
         "",
         200,
         "",
         {{"grpc-status", "12"}, {"content-type", "application/grpc"}}},
        {"GET", "/stream", "", 200, "chunk0;chunk1;chunk2;", {}},
        {"GET", "/noanswer", "", 500, "", {}},
    };
    for (bool h2 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((h2 ? "h2 " : "h1 ") + c.method + " " + c.path);
            auto r = curl(server.port(), h2, c.method, c.path, c.extra);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            for (const auto& [name, value] : c.headers)
                EXPECT_EQ(r.headers[name], value) << name;
        }
    }
}

TEST_F(Transport, LargeBodiesRoundTripOverBothProtocols) {
    // Larger than both HTTP/2 receive windows: only works if reading reopens the windows.
    korb_test::TempFile body_file("big_body");
    const std::string& file = body_file.path();
    std::string data(9 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 23);
    std::ofstream(file, std::ios::binary) << data;
    auto h1 = curl(server.port(), false, "POST", "/echo", "--data-binary @" + file);
    EXPECT_EQ(h1.status, 200u);
    EXPECT_TRUE(h1.body == data) << "HTTP/1.1: size " << h1.body.size();
    // HTTP/2 through the tests' own client. curl 7.88 (Debian 12) uploads a large body over
    // HTTP/2 correctly only while the socket takes everything at once: once a send has waited
    // (the agent reading slowly on a loaded machine), it either gives up ("Failed sending data
    // to the peer") or sends some 64 KiB more than its content-length, and the agent's session
    // rightly resets the malformed request with PROTOCOL_ERROR.
    H2Client c(server.port());
    auto id = c.request("POST", "/echo", {{"content-length", std::to_string(data.size())}}, data);
    // An exchange of megabytes on a loaded machine may take long in all: only a hang fails.
    ASSERT_TRUE(c.run_while_receiving([&] { return c.response(id).closed; }, kLongWait))
        << "HTTP/2: nothing came for " << kLongWait.count() << " s, " << c.received()
        << " bytes in all";
    const auto& h2 = c.response(id);
    EXPECT_EQ(h2.header(":status"), "200");
    EXPECT_EQ(h2.close_code, NGHTTP2_NO_ERROR);
    EXPECT_TRUE(h2.body == data) << "HTTP/2: size " << h2.body.size();
}

// ---- HTTP/2 frames ---------------------------------------------------------------------------

TEST_F(Transport, Http2AdvertisesNoStreamLimit) {
    H2Client c(server.port());
    auto id = c.request("GET", "/hello");
    ASSERT_TRUE(c.wait_closed(id));
    ASSERT_TRUE(c.find_frame(NGHTTP2_SETTINGS).has_value());
    EXPECT_FALSE(c.server_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS).has_value());
    EXPECT_TRUE(c.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE).has_value());
}

TEST_F(Transport, Http2TrailersOnlyIsOneHeaderBlockEndingTheStream) {
    H2Client c(server.port());
    auto id = c.request("POST", "/trailers-only", {{"content-type", "application/grpc"}},
                        std::string(10, 'x'));
    ASSERT_TRUE(c.wait_closed(id));
    auto& r = c.response(id);
    EXPECT_EQ(r.header_blocks, 1);
    EXPECT_EQ(r.header("grpc-status"), "12");
    EXPECT_TRUE(r.body.empty());
    auto headers = c.find_frame(NGHTTP2_HEADERS, id);
    ASSERT_TRUE(headers);
    EXPECT_TRUE(headers->flags & NGHTTP2_FLAG_END_STREAM);
    EXPECT_FALSE(c.find_frame(NGHTTP2_DATA, id));
}

TEST_F(Transport, Http2AnswerBeforeTheBodyEndsIsCompleteThenReset) {
    struct Case {
        std::string method, path;
        int header_blocks;
        std::string body;
    };
    for (const auto& k : std::vector<Case>{{"POST", "/trailers-only", 1, ""},
                                           {"GET", "/stream", 2, "chunk0;chunk1;chunk2;"}}) {
        SCOPED_TRACE(k.path);
        // A 10-byte stream window holds the end of a body answer back until the handler has
        // returned.
        H2Client c(server.port(),
                   std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 10}},
                   true);
        // The client sends part of its body and keeps its side of the stream open.
        auto id = c.request(k.method, k.path, {{"content-type", "application/grpc"}},
                            std::string(1000, 'x'), {}, false);
        c.run_until([] { return false; }, std::chrono::milliseconds(300));
        nghttp2_submit_window_update(c.session(), NGHTTP2_FLAG_NONE, id, 1000);
        ASSERT_TRUE(c.wait_closed(id));
        auto& r = c.response(id);
        EXPECT_EQ(r.header_blocks, k.header_blocks);
        EXPECT_EQ(r.body, k.body);
        EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
        // The frame ending the answer comes first, the reset after it.
        std::vector<korb_test::H2Frame> ours;
        for (const auto& f : c.frames()) {
            if (f.stream_id == id)
                ours.push_back(f);
        }
        ASSERT_GE(ours.size(), 2u);
        EXPECT_EQ(ours.back().type, NGHTTP2_RST_STREAM);
        EXPECT_EQ(ours.back().error_code, NGHTTP2_NO_ERROR);
        const auto& end = ours[ours.size() - 2];
        EXPECT_EQ(end.type, NGHTTP2_HEADERS);
        EXPECT_TRUE(end.flags & NGHTTP2_FLAG_END_STREAM);
    }
}

TEST_F(Transport, BodyPiecesArriveInOrderAndTheirSharedBytesAreLetGo) {
    auto shared_released = [&] {
        std::lock_guard lock(obs->mutex);
        return obs->shared_piece.expired();
    };
    // HTTP/1.1 copies the pieces out.
    auto h1 = curl(server.port(), false, "GET", "/pieces");
    EXPECT_EQ(h1.status, 200u);
    EXPECT_TRUE(h1.body == pieces_body()) << h1.body.size();
    EXPECT_TRUE(korb_test::eventually(shared_released, kLongWait));
    // HTTP/2 sends them as they are, in frames the client's windows allow: 5000 bytes per
    // stream, reopened as the client reads.
    H2Client c(server.port(),
               std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 5000}});
    auto id = c.request("GET", "/pieces");
    ASSERT_TRUE(c.wait_closed(id));
    auto& r = c.response(id);
    EXPECT_TRUE(r.body == pieces_body()) << r.body.size();
    ASSERT_EQ(r.trailers.size(), 1u);
    EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
    std::size_t data_bytes = 0;
    for (const auto& f : c.frames()) {
        if (f.stream_id != id || f.type != NGHTTP2_DATA)
            continue;
        EXPECT_LE(f.length, 5000u);
        data_bytes += f.length;
    }
    EXPECT_EQ(data_bytes, pieces_body().size());
    // Written and done with: the transport holds none of the shared bytes.
    EXPECT_TRUE(korb_test::eventually(shared_released, kLongWait));
}

TEST_F(Transport, Http2StreamsBodyThenTrailers) {
    H2Client c(server.port());
    auto id = c.request("GET", "/stream");
    ASSERT_TRUE(c.wait_closed(id));
    auto& r = c.response(id);
    EXPECT_EQ(r.header(":status"), "200");
    EXPECT_EQ(r.body, "chunk0;chunk1;chunk2;");
    ASSERT_EQ(r.trailers.size(), 1u);
    EXPECT_EQ(r.trailers[0], (std::pair<std::string, std::string>{"grpc-status", "0"}));
    EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
}

TEST_F(Transport, Http2RequestTrailersReachTheHandler) {
    H2Client c(server.port());
    auto id = c.request("POST", "/echo", {}, std::string("body"), {{"x-t", "42"}});
    ASSERT_TRUE(c.wait_closed(id));
    EXPECT_EQ(c.response(id).body, "trailer=42");
}

TEST_F(Transport, Http2ResetTellsTheHandlerWhyAndKeepsTheConnection) {
    struct Case {
        std::uint32_t code;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{NGHTTP2_CANCEL, "gone:cancelled"},
                                           {NGHTTP2_INTERNAL_ERROR, "gone:reset:2"}}) {
        obs->clear();
        H2Client client(server.port());
        auto id = client.request("GET", "/wait-gone");
        ASSERT_TRUE(obs->wait_for("waiting"));
        client.reset(id, c.code);
        EXPECT_TRUE(obs->wait_for(c.expected)) << c.expected;
        auto next = client.request("GET", "/hello");
        ASSERT_TRUE(client.wait_closed(next));
        EXPECT_EQ(client.response(next).body, "hello");
    }
}

TEST_F(Transport, Http2SlowReaderHoldsTheProducer) {
    // The client grants 1000 bytes of stream window and never reopens it.
    std::optional<H2Client> c;
    c.emplace(server.port(),
              std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}},
              true);
    c->request("GET", "/produce");
    // The producer goes on while its queue is below the mark: once it has produced more than the
    // mark and the 1000 bytes the client may take, its queue holds more than the mark for good.
    ASSERT_TRUE(
        c->run_until([&] { return obs->produced > net::ResponseWriter::kWriteHighWater + 1000; }));
    std::size_t produced = obs->produced;
    EXPECT_LE(produced, net::ResponseWriter::kWriteHighWater + 16 * 1024 + 1000);
    // The producer stays parked, and learns that the client went away.
    c->run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(obs->produced, produced);
    c.reset();
    EXPECT_TRUE(obs->wait_for("write failed:lost"));
}

TEST_F(Transport, Http2UnreadBodiesDoNotStarveTheConnection) {
    H2Client c(server.port());
    // Answered without reading 3 MiB each: the connection window must be given back.
    for (int i = 0; i < 4; ++i) {
        auto id = c.request("POST", "/trailers-only", {}, std::string(3 << 20, 'x'));
        ASSERT_TRUE(c.wait_closed(id)) << i;
    }
    auto id = c.request("POST", "/echo", {}, std::string(3 << 20, 'y'));
    ASSERT_TRUE(c.wait_closed(id));
    EXPECT_EQ(c.response(id).body.size(), std::size_t(3 << 20));
}

TEST_F(Transport, Http2ProtocolErrorsEndTheConnectionWithGoaway) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // A DATA frame on stream 0.
        {"data on stream 0", std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10)},
        // A frame larger than the default SETTINGS_MAX_FRAME_SIZE.
        {"oversized frame",
         std::string("\x01\x00\x00\x01\x04\x00\x00\x00\x01", 9) + std::string(65536, 'a')},
        // HEADERS with a broken header block.
        {"bad hpack", std::string("\x00\x00\x03\x01\x05\x00\x00\x00\x01\xff\xff\xff", 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Client client(server.port());
        client.run_until([&] { return client.find_frame(NGHTTP2_SETTINGS).has_value(); });
        client.send_raw(c.bytes);
        EXPECT_TRUE(client.wait_eof());
        auto goaway = client.find_frame(NGHTTP2_GOAWAY);
        ASSERT_TRUE(goaway);
        EXPECT_NE(goaway->error_code, NGHTTP2_NO_ERROR);
    }
    // Other connections are unaffected.
    EXPECT_EQ(curl(server.port(), true, "GET", "/hello").body, "hello");
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// `n` small header fields: x-f-0: v, x-f-1: v, ...
Fields small_fields(std::size_t n) {
    Fields fields;
    for (std::size_t i = 0; i < n; ++i)
        fields.emplace_back("x-f-" + std::to_string(i), "v");
    return fields;
}

// What the fields of an H2Client request hold against `max_header_bytes`: its pseudo-headers and
// `fields`, each its name, its value and 32 bytes.
std::size_t list_bytes(const std::string& method, const std::string& path, const Fields& fields) {
    std::size_t n = (7 + method.size()) + (7 + 4) + (10 + 9) + (5 + path.size()) + 4 * 32;
    for (const auto& [name, value] : fields)
        n += name.size() + value.size() + 32;
    return n;
}

// A request whose header fields go beyond a limit, or whose trailer fields take them there, is
// answered by the transport, no handler running: 431 with an empty body, or a gRPC call's
// trailers-only RESOURCE_EXHAUSTED in the words a gRPC server uses for metadata beyond its own
// limits, with what the whole block holds (the fields beyond the limit counted, the content-type
// that makes it a gRPC call among them). A body that its client goes on sending is stopped once
// the answer is out. Trailer fields beyond the limits that come once the handler has begun fail
// its read of the body's end, and a handler that then gives no answer gets the transport's.
// Requests at the limits are served, on the same connection. Each refusal is logged at DEBUG.
TEST_F(Transport, Http2RequestsBeyondTheHeaderLimitsAreAnsweredNotReset) {
    korb_test::LogCapture log("http_server::http2=debug");
    const auto with = [](Fields a, const Fields& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Fields grpc = {{"content-type", "application/grpc"}};
    const std::string at_limit(65'536 - list_bytes("GET", "/hello", {{"x-big", ""}}), 'a');
    const Fields large_grpc = with(grpc, {{"x-big", std::string(70'000, 'a')}});
    struct Case {
        std::string name;
        std::string method, path;
        Fields headers;
        std::optional<std::string> body;
        Fields trailers;
        bool end_stream;
        std::string status;        // of the answer
        std::string grpc_message;  // of a gRPC refusal
        std::string logged;        // the refusal's line, after "refused, "
    };
    const std::vector<Case> cases = {
        {"100 fields", "GET", "/hello", small_fields(100), {}, {}, true, "200", "", ""},
        {"101 fields",
         "GET",
         "/hello",
         small_fields(101),
         {},
         {},
         true,
         "431",
         "",
         "its header fields number 101, the limit is 100"},
        {"fields of 65,536 bytes",
         "GET",
         "/hello",
         {{"x-big", at_limit}},
         {},
         {},
         true,
         "200",
         "",
         ""},
        {"a byte more",
         "GET",
         "/hello",
         {{"x-big", at_limit + "a"}},
         {},
         {},
         true,
         "431",
         "",
         "its header fields hold 65537 bytes, the limit is 65536"},
        {"a gRPC call of 101 fields, its content-type the last, its body not ended",
         "POST",
         "/upload",
         with(small_fields(100), grpc),
         std::string(1000, 'x'),
         {},
         false,
         "200",
         "received metadata field count exceeds limit (101 vs. 100)",
         "its header fields number 101, the limit is 100"},
        {"a gRPC call of a 70,000-byte field",
         "POST",
         "/upload",
         large_grpc,
         {},
         {},
         true,
         "200",
         "received metadata size exceeds hard limit (" +
             std::to_string(list_bytes("POST", "/upload", large_grpc)) + " vs. 65536)",
         "its header fields hold " + std::to_string(list_bytes("POST", "/upload", large_grpc)) +
             " bytes, the limit is 65536"},
        {"trailer fields beyond the limit, no DATA before them",
         "POST",
         "/upload",
         grpc,
         {},
         small_fields(100),
         true,
         "200",
         "received metadata field count exceeds limit (101 vs. 100)",
         "its header and trailer fields number 101, the limit is 100"},
        {"trailer fields beyond the limit once the handler has begun", "POST", "/answer", grpc, "x",
         small_fields(100), true, "200",
         "received metadata field count exceeds limit (101 vs. 100)",
         "its header and trailer fields number 101, the limit is 100"},
        {"the same, not a gRPC call",
         "POST",
         "/answer",
         {},
         "x",
         small_fields(101),
         true,
         "431",
         "",
         "its header and trailer fields number 101, the limit is 100"},
        {"the next request", "GET", "/hello", {}, {}, {}, true, "200", "", ""},
    };
    H2Client c(server.port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto id =
            k.body || k.trailers.empty()
                ? c.request(k.method, k.path, k.headers, k.body, k.trailers, k.end_stream)
                : c.request_then_trailers(k.method, k.path, k.headers, k.trailers);
        ASSERT_TRUE(c.wait_closed(id));
        const auto& r = c.response(id);
        EXPECT_EQ(r.header(":status"), k.status);
        EXPECT_EQ(r.close_code, NGHTTP2_NO_ERROR);
        const auto line = log.matching("HTTP/2 stream " + std::to_string(id) + ": refused, ");
        if (k.logged.empty()) {
            EXPECT_EQ(r.body, "hello");
            EXPECT_TRUE(line.empty()) << line.front();
            continue;
        }
        EXPECT_EQ(r.header_blocks, 1);
        EXPECT_EQ(r.body, "");
        if (k.grpc_message.empty()) {
            EXPECT_EQ(r.header("content-length"), "0");
        } else {
            EXPECT_EQ(r.header("content-type"), "application/grpc");
            EXPECT_EQ(r.header("grpc-status"), "8");
            EXPECT_EQ(r.header("grpc-message"), net::percent_encode_message(k.grpc_message));
        }
        ASSERT_EQ(line.size(), 1u);
        EXPECT_TRUE(line.front().ends_with("refused, " + k.logged)) << line.front();
        // A body not ended is stopped once the answer, which ends the stream, is out.
        std::vector<korb_test::H2Frame> ours;
        for (const auto& f : c.frames()) {
            if (f.stream_id == id)
                ours.push_back(f);
        }
        ASSERT_FALSE(ours.empty());
        if (!k.end_stream) {
            ASSERT_GE(ours.size(), 2u);
            EXPECT_EQ(ours.back().type, NGHTTP2_RST_STREAM);
            EXPECT_EQ(ours.back().error_code, NGHTTP2_NO_ERROR);
            ours.pop_back();
        }
        EXPECT_EQ(ours.back().type, NGHTTP2_HEADERS);
        EXPECT_TRUE(ours.back().flags & NGHTTP2_FLAG_END_STREAM);
    }
    // No handler ran for a request refused before its handler began.
    EXPECT_EQ(obs->count("upload ended"), 0u);
}

// An answer whose header block cannot be sent ends its stream with INTERNAL_ERROR, so the
// client sees the call end; the connection goes on, and the stop is not held by it.
TEST_F(Transport, Http2AnswerWhoseHeaderBlockCannotBeSentIsReset) {
    struct Case {
        std::string path;
        int header_blocks;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/huge-head", 0, ""},
        {"/huge-head-body", 0, ""},
        {"/huge-trailers", 1, "body"},
    };
    H2Client c(server.port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto id = c.request("GET", k.path);
        ASSERT_TRUE(c.wait_closed(id));
        const auto& r = c.response(id);
        EXPECT_EQ(r.close_code, NGHTTP2_INTERNAL_ERROR);
        EXPECT_EQ(r.header_blocks, k.header_blocks);
        EXPECT_EQ(r.body, k.body);
        const auto reset = c.find_frame(NGHTTP2_RST_STREAM, id);
        ASSERT_TRUE(reset.has_value());
        EXPECT_EQ(reset->error_code, NGHTTP2_INTERNAL_ERROR);
        auto next = c.request("GET", "/hello");
        ASSERT_TRUE(c.wait_closed(next));
        EXPECT_EQ(c.response(next).body, "hello");
    }
    // The handler still waiting on its stream learns that it is gone.
    EXPECT_TRUE(obs->wait_for("huge-head-body gone:reset:2"));
    server.begin_stop();
    EXPECT_TRUE(c.wait_eof());
    c.close();
    EXPECT_TRUE(server.wait_stopped(kLongWait));
}

TEST_F(Transport, FailingHandlerGetsNoAnswer) {
    H2Client c(server.port());
    auto id = c.request("GET", "/throw");
    ASSERT_TRUE(c.wait_closed(id));
    EXPECT_EQ(c.response(id).close_code, NGHTTP2_INTERNAL_ERROR);
    EXPECT_EQ(c.response(id).header_blocks, 0);
    // The connection closes without a response: curl's "Empty reply from server".
    auto r = curl_exchange(server.port(), false, "GET", "/throw");
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.exit_status, 52) << r.error;
}

// ---- HTTP/1.1 on raw sockets -------------------------------------------------------------------

TEST_F(Transport, ClientGoneCancelsTheHandlersWait) {
    for (bool h2 : {false, true}) {
        obs->clear();
        if (h2) {
            H2Client c(server.port());
            c.request("GET", "/wait-timer");
            ASSERT_TRUE(obs->wait_for("waiting"));
            c.reset(1, NGHTTP2_CANCEL);
            EXPECT_TRUE(obs->wait_for("aborted"));
        } else {
            std::optional<RawSocket> s(server.port());
            s->send("GET /wait-timer HTTP/1.1\r\nhost: x\r\n\r\n");
            ASSERT_TRUE(obs->wait_for("waiting"));
            s.reset();
            EXPECT_TRUE(obs->wait_for("aborted"));
        }
    }
}

TEST_F(Transport, Http1BadInputGetsAnErrorAndAClose) {
    struct Case {
        std::string name, input, status_line;
    };
    const std::vector<Case> cases = {
        {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad header", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"oversized headers",
         "GET / HTTP/1.1\r\nx-big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // The handler learns of the broken body and answers; the connection then closes.
        {"bad chunk size",
         "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"half a request", "GET /hello HTTP/1.1\r\nhost: x\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket s(server.port());
        s.send(c.input);
        s.shutdown_write();
        std::string reply = s.read_all();
        EXPECT_EQ(reply.find("<timeout>"), std::string::npos) << reply;
        if (c.status_line.empty()) {
            EXPECT_EQ(reply.find("200 OK"), std::string::npos);
        } else {
            EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line);
        }
    }
    EXPECT_EQ(curl(server.port(), false, "GET", "/hello").body, "hello");
}

// A handler's task name holds the method and the path, cut after 200 bytes at a character
// boundary and marked.
TEST(RequestTaskName, LongPathsAreCutAtACharacterAndMarked) {
    struct Case {
        std::string path;
        std::string name;
    };
    const std::string a198(198, 'a');
    const std::vector<Case> cases = {
        {"/v1/vnc/x", "request GET /v1/vnc/x"},
        {"/" + std::string(300, 'p'), "request GET /" + std::string(195, 'p') + "..."},
        // "GET /" and 193 bytes, then a two-byte character across the 200th byte.
        {"/" + a198.substr(0, 194) + "\xc3\xa9z", "request GET /" + a198.substr(0, 194) + "..."},
        {"/" + a198.substr(0, 193) + "\xc3\xa9z",
         "request GET /" + a198.substr(0, 193) + "\xc3\xa9..."},
    };
    for (const auto& c : cases) {
        net::Request request;
        request.method = "GET";
        request.path = c.path;
        EXPECT_EQ(net::request_task_name(request), c.name) << c.path.size();
    }
}

TEST_F(Transport, Http1PipelinedRequestsAreAnsweredInOrder) {
    RawSocket s(server.port());
    s.send(
        "GET /hello HTTP/1.1\r\nhost: x\r\n\r\nGET /v/abc HTTP/1.1\r\nhost: x\r\nconnection: "
        "close\r\n\r\n");
    std::string reply = s.read_all();
    auto first = reply.find("hello");
    auto second = reply.find("id=abc");
    ASSERT_NE(first, std::string::npos) << reply;
    ASSERT_NE(second, std::string::npos) << reply;
    EXPECT_LT(first, second);
}

TEST_F(Transport, Http1ChunkedRequestWithTrailers) {
    RawSocket s(server.port());
    s.send(
        "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
        "4\r\nbody\r\n0\r\nx-t: 7\r\n\r\n");
    std::string reply = s.read_all();
    EXPECT_NE(reply.find("trailer=7"), std::string::npos) << reply;
}

TEST_F(Transport, Http1ChunkedResponseCarriesTrailers) {
    RawSocket s(server.port());
    s.send("GET /stream HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    std::string reply = s.read_all();
    EXPECT_NE(reply.find("transfer-encoding: chunked"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n0\r\ngrpc-status: 0\r\n\r\n"), std::string::npos) << reply;
}

}  // namespace

namespace {

TEST_F(Transport, Http1AbsoluteFormTargetsAreRoutedByTheirPath) {
    struct Case {
        std::string target, expected;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1/hello", "HTTP/1.1 200 OK"},
        {"http://example.com:5123/v/abc?x=1", "id=abc"},
        {"HTTP://example.com/hello", "hello"},
        {"http://example.com", "HTTP/1.1 404 Not Found"},
        {"http://example.com?x=1", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawSocket s(server.port());
        s.send("GET " + c.target + " HTTP/1.1\r\nhost: other\r\nconnection: close\r\n\r\n");
        std::string reply = s.read_all();
        EXPECT_NE(reply.find(c.expected), std::string::npos) << reply;
    }
}

// An answer given without reading the request body keeps the connection when the whole body
// has already arrived; the next request on it is answered.
TEST_F(Transport, Http1EarlyAnswerKeepsTheConnectionWhenTheBodyHasArrived) {
    struct Case {
        std::string name, request, status_line;
    };
    const std::vector<Case> cases = {
        {"answered without reading",
         "POST /trailers-only HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n0123456789",
         "HTTP/1.1 200 OK"},
        {"unmatched path", "POST /missing HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nbody",
         "HTTP/1.1 404"},
        {"chunked body",
         "POST /trailers-only HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
         "4\r\nbody\r\n0\r\nx-t: 1\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"large body",
         "POST /trailers-only HTTP/1.1\r\nhost: x\r\ncontent-length: 30000\r\n\r\n" +
             std::string(30000, 'b'),
         "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket s(server.port());
        s.send(c.request);
        std::string first = s.read_until("\r\n\r\n");
        EXPECT_EQ(first.substr(0, c.status_line.size()), c.status_line) << first;
        EXPECT_EQ(first.find("connection: close"), std::string::npos) << first;
        s.send("GET /hello HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
        EXPECT_NE(s.read_all().find("hello"), std::string::npos);
    }
    // A body that has not fully arrived when the answer goes out: the connection closes.
    RawSocket s(server.port());
    s.send("POST /trailers-only HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n01234");
    std::string reply = s.read_all();
    EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("<timeout>"), std::string::npos) << reply;
}

// Clients that close right after their answers, while the handlers are still at work: the end
// that the socket reports is seen once, and each connection ends with it instead of waiting for
// a report that never comes again.
TEST_F(Transport, Http1ConnectionsEndWhenTheirClientsCloseRightAfterTheAnswer) {
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawSocket>(server.port()));
        clients.back()->send("GET /answer-then-hold HTTP/1.1\r\nhost: x\r\n\r\n");
    }
    for (auto& client : clients) {
        EXPECT_TRUE(client->read_until("\r\n\r\ndone").ends_with("done"));
        client.reset();
    }
    obs->release = true;
    EXPECT_TRUE(
        korb_test::eventually([&] { return server.server().open_connections() == 0; }, kLongWait))
        << server.server().open_connections() << " of " << kClients << " connections left open";
}

}  // namespace

namespace {

// Two streams of one HTTP/2 connection meet inside their handlers: each enters a span of its
// own, waits there until the other has entered its own, and logs. Each handler is a task of its
// own, so each line carries its own span only.
TEST(RequestTasks, ConcurrentStreamsKeepTheirOwnSpans) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> complaints;
    korb_agent::log::install_for_testing(
        korb_agent::log::Filter::parse("korb_agent=info", complaints), fds[1]);
    std::string raw;
    std::thread reader([&] { raw = korb_test::read_all(fds[0]); });

    struct Meeting {
        std::mutex mutex;
        int arrived = 0;
        asio::steady_timer* first = nullptr;
        std::vector<std::string> task_names;
    };
    auto meeting = std::make_shared<Meeting>();
    net::Router router;
    router.route(
        "/meet/{name}",
        net::MethodRoute().get(
            [meeting](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
                const std::string name = *r.param("name");
                auto span = KORB_SPAN(korb_agent::log::Level::Info, "korb_agent", "call",
                                      (korb_agent::log::text("name", name)));
                auto entered = span.enter();
                asio::steady_timer wait(co_await asio::this_coro::executor,
                                        asio::steady_timer::time_point::max());
                bool second = false;
                {
                    std::lock_guard lock(meeting->mutex);
                    meeting->task_names.push_back(korb_agent::runtime::current_task_local().name);
                    second = ++meeting->arrived == 2;
                    if (second) {
                        meeting->first->cancel();
                    } else {
                        meeting->first = &wait;
                    }
                }
                if (second) {
                    // Let the first one run inside its span before this one goes on.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                } else {
                    (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                KORB_INFO("korb_agent", "inside {}", name);
                net::Response response{200, {}, name};
                co_await net::respond(w, std::move(response));
            }));
    {
        korb_test::TestServer server(std::move(router));
        H2Client c(server.port());
        auto a = c.request("GET", "/meet/a");
        auto b = c.request("GET", "/meet/b");
        ASSERT_TRUE(c.wait_closed(a));
        ASSERT_TRUE(c.wait_closed(b));
        EXPECT_EQ(c.response(a).body, "a");
        EXPECT_EQ(c.response(b).body, "b");
    }
    korb_agent::log::install_for_testing(korb_agent::log::Filter::parse("off", complaints), -1);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    const auto text = korb_test::without_styling(raw);
    int lines = 0;
    for (const std::string name : {"a", "b"}) {
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            const auto line = text.substr(at, end - at);
            at = end + 1;
            if (line.find("inside " + name) == std::string::npos)
                continue;
            ++lines;
            const std::string own = "call{name=\"" + name + "\"}";
            EXPECT_NE(line.find(" " + own + ": "), std::string::npos) << line;
            EXPECT_EQ(line.find("call{", line.find(own) + own.size()), std::string::npos) << line;
            EXPECT_EQ(line.find("call{"), line.find(own)) << line;
        }
    }
    EXPECT_EQ(lines, 2) << text;
    std::lock_guard lock(meeting->mutex);
    EXPECT_EQ(meeting->task_names,
              (std::vector<std::string>{"request GET /meet/a", "request GET /meet/b"}));
}

}  // namespace

namespace {

// Subscriptions that never end are open streams: one connection holds thousands of them, each
// for a few KiB (server and client side together, as both live in this process).
TEST(RequestTasks, ThousandsOfOpenStreamsOnOneConnection) {
    constexpr int kWarmUp = 200;
    constexpr int kStreams = 5000;
    auto parked = std::make_shared<std::atomic<int>>(0);
    net::Router router;
    router.route(
        "/park",
        net::MethodRoute().get([parked](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
            net::ResponseHead head{200, {{"content-type", "application/grpc"}}};
            (void)co_await w.send_head(std::move(head), false);
            ++*parked;
            (void)co_await w.wait_gone();
            --*parked;
        }));
    korb_test::TestServer server(std::move(router));
    std::optional<H2Client> c;
    c.emplace(server.port());
    ASSERT_TRUE(c->run_until([&] { return c->find_frame(NGHTTP2_SETTINGS).has_value(); }));
    auto open = [&](int n, int total) {
        for (int i = 0; i < n; ++i)
            c->request("GET", "/park");
        return c->run_until([&] { return *parked == total; }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(open(kWarmUp, kWarmUp));
    const std::size_t before = heap_in_use();
    ASSERT_TRUE(open(kStreams, kWarmUp + kStreams)) << *parked;
    const std::size_t after = heap_in_use();
    const double per_stream = (static_cast<double>(after) - static_cast<double>(before)) / kStreams;
    std::printf("%d open streams on one connection: %.0f bytes each (server and client)\n",
                kWarmUp + kStreams, per_stream);
    EXPECT_LT(per_stream, 16 * 1024);
    // The client goes away: every handler learns of it and ends, and the server can stop.
    c.reset();
    server.stop();
    EXPECT_EQ(*parked, 0);
}

}  // namespace
