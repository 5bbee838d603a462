// Units: agent/net/server.hpp, connection.hpp (its HTTP/1.1 and HTTP/2 sides, http1*.cpp and
// http2_*.cpp) and http_model.hpp, with the request spans of agent/log.
// The transport through real sockets: curl over HTTP/1.1 and HTTP/2 (prior knowledge) for
// answers that must not depend on the protocol, an nghttp2 client for frame-level cases, raw
// sockets for malformed HTTP/1.1.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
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
#include "tests/support/h2_crowd.hpp"
#include "tests/support/h2_frames.hpp"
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

// Pumps `c` until stream `id` has closed; false once nothing has come from the server for
// kLongWait (a hang): an exchange of megabytes on a loaded machine may take longer in all.
bool wait_closed_while_moving(H2Client& c, std::int32_t id) {
    while (!c.response(id).closed) {
        const std::size_t before = c.received();
        const bool moved =
            c.run_until([&] { return c.response(id).closed || c.received() != before; }, kLongWait);
        if (!moved)
            return false;
    }
    return true;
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
    ASSERT_TRUE(wait_closed_while_moving(c, id)) << "HTTP/2: nothing came for " << kLongWait.count()
                                                 << " s, " << c.received() << " bytes in all";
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

// A connection that ends has `close_linger` to write what it still has, whatever ended it: its
// session failing (a flood of PINGs or of SETTINGS whose acknowledgements cannot go out, a header
// block of more frames than the session takes) or its client closing its side. A client that
// takes nothing of the socket does not keep it open.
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
        if (c.bytes.empty())
            raw.shutdown_write();
        else
            raw.send(c.bytes);
        EXPECT_TRUE(korb_test::eventually([&] { return server.server().open_connections() == 0; },
                                          kLongWait));
        EXPECT_EQ(log.matching("closed at once").size(), closed_before + 1);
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
        const auto until = std::chrono::steady_clock::now() + kLongWait;
        while (!server.wait_stopped(0ms) && std::chrono::steady_clock::now() < until)
            c.go_on();
        EXPECT_TRUE(server.wait_stopped(0ms));
        h2.reset();
        raw.reset();
    }
}

// While the server holds its limit, a client that holds something up gets no new calls, and the
// verdict follows what it holds up now: a request it could send more of and has not for
// `held_up_after` holds it up; a request whose window the agent itself keeps shut (its handler
// reads none of it) does not; once the client has sent the rest of what it held up, the calls
// that follow it in the same read are served; and a client that opens an answer's window a few
// bytes at a time holds it up. The pauses are the behaviour under test.
TEST(TransportLimits, WhileTheServerHoldsItsLimitNewCallsFollowWhatTheirClientHoldsUpNow) {
    net::TransportLimits limits;
    limits.server_bytes = 8 << 20;
    limits.held_up_after = std::chrono::milliseconds(100);
    auto obs = std::make_shared<Observations>();
    korb_test::TestServer server(make_router(obs), limits);
    Ballast ballast(server, limits, limits.server_bytes);
    const auto ready = [](H2Client& c) {
        return c.run_until(
            [&] { return c.server_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE).has_value(); });
    };
    const auto a_while = [&] { std::this_thread::sleep_for(3 * limits.held_up_after); };
    const auto refused = [](H2Client& c, std::int32_t id) {
        return c.wait_closed(id) && c.response(id).header_blocks == 0 &&
               c.response(id).close_code == NGHTTP2_REFUSED_STREAM;
    };
    const auto served = [](H2Client& c, std::int32_t id) {
        return c.wait_closed(id) && c.response(id).body == "hello";
    };
    {
        SCOPED_TRACE("a request its client sends no more of");
        H2Client c(server.port());
        ASSERT_TRUE(ready(c));
        (void)c.request("POST", "/upload", {}, std::string(1000, 'u'), {}, false);
        ASSERT_TRUE(c.run_until([&] { return obs->count("read:1000") == 1; }));
        a_while();
        EXPECT_TRUE(refused(c, c.request("GET", "/hello")));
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
        EXPECT_TRUE(served(c, c.request("GET", "/hello")));
    }
    {
        SCOPED_TRACE("the rest of a request held up, then calls, in one read");
        H2Client c(server.port());
        ASSERT_TRUE(ready(c));
        const auto upload = c.request("POST", "/upload", {}, std::string(1000, 'v'), {}, false);
        ASSERT_TRUE(c.run_until([&] { return obs->count("read:1000") == 2; }));
        a_while();
        c.hold_output();
        const auto before = c.request("GET", "/hello");
        c.send_body(upload, "rest", true);
        const auto after = c.request("GET", "/hello");
        c.release_output();
        EXPECT_TRUE(refused(c, before));
        EXPECT_TRUE(served(c, after));
        ASSERT_TRUE(c.wait_closed(upload));
        EXPECT_EQ(c.response(upload).body, "1004");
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
        EXPECT_TRUE(refused(c, c.request("GET", "/hello")));
        EXPECT_FALSE(c.response(answer).closed);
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
// connection holding the most: an answer that waits on its client, not held up yet, on a
// connection holding little, is not taken back before a connection at work holding many times
// more.
TEST(TransportLimits, WhenTheRestComesDownAConnectionHoldingLittleIsNotTakenFrom) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server=warn");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 4 << 20;
    // Nothing is held up within the test; what has waited 1 s on its client has waited a while.
    limits.held_up_after = 4s;
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    // An answer whose client gives it 16 bytes of window: it waits on its client.
    H2Client waiting(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16}}, true);
    nghttp2_submit_window_update(waiting.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
    const auto answer = waiting.request("POST", "/answer", {}, std::string("request"));
    ASSERT_TRUE(waiting.run_until([&] { return waiting.response(answer).body.size() == 16; }));
    // The pause is the behaviour under test: the answer has waited a while, not long enough to
    // be held up.
    std::this_thread::sleep_for(limits.lagging_after() + 1s);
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
        // As many as there are places (a twenty-first for the call at work).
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
// down from two connections holding alike, its calls go before a reader's calls at work that hold
// as much each.
TEST(TransportLimits, ASlowClientsWaitingCallsGoBeforeAReadersCallsBeforeItIsJudged) {
    using namespace std::chrono_literals;
    korb_test::LogCapture log("http_server=warn");
    net::TransportLimits limits;
    limits.publish_step = 0;
    limits.server_bytes = 24 << 20;
    limits.held_up_after = 60s;  // never judged within the test
    korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
    H2Client slow(server.port(), {}, false, 4096);
    int agent_end = -1;
    ASSERT_TRUE(korb_test::eventually(
        [&] { return (agent_end = server_end(server.port(), slow.local_port())) >= 0; },
        kLongWait));
    const int send_buffer = 16 * 1024;
    ASSERT_EQ(::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    slow.open_largest_windows();
    // 2,000 answers of 400 bytes, each keeping its stream (some 4.5 KiB): at 20,000 bytes a
    // second, some 6 minutes to take what they keep.
    for (int i = 0; i < 2000; ++i)
        slow.request("POST", "/echo", {}, std::string(400, 'e'));
    const auto pause = [](std::chrono::milliseconds interval) {
        std::this_thread::sleep_for(interval);
    };
    slow.read_slowly(1s, 20'000, pause);
    const std::size_t total = server.server().budget().total();
    ASSERT_GT(total, 5u << 20);
    ASSERT_LT(total, 9u << 20);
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
    EXPECT_EQ(at_work.asked(), 0u);
    for (const auto& other : others)
        EXPECT_EQ(other->asked(), 0u);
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
        const auto call = [&] {
            if (http2) {
                h2.emplace(server.port());
                (void)h2->request("GET", "/reserve");
            } else {
                h1.emplace(server.port());
                h1->send("GET /reserve HTTP/1.1\r\nhost: x\r\n\r\n");
            }
        };
        call();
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
        {
            // The server at its limit: the handler waits, counting nothing.
            Ballast ballast(server, limits, limits.server_bytes);
            const std::size_t before = total();
            const std::size_t waits = log.matching("waits for room").size();
            call();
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
    limits.connection_charge = limits.server_bytes / 4;  // two places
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

// ---- graceful stop ---------------------------------------------------------------------------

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
    EXPECT_TRUE(server.wait_stopped(kLongWait));
    EXPECT_EQ(server.server().open_connections(), 0u);
}

}  // namespace

namespace {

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
        std::function<void(korb_test::TestServer&, const std::function<void()>& stop)> client;
    };
    const std::vector<Case> cases = {
        {"an HTTP/2 client that reads to the end and closes", 10min,
         [](korb_test::TestServer& server, const std::function<void()>& stop) {
             H2Client h2(server.port());
             auto id = h2.request("GET", "/hello");
             ASSERT_TRUE(h2.wait_closed(id));
             EXPECT_EQ(h2.response(id).body, "hello");
             stop();
             EXPECT_TRUE(h2.wait_eof());
             h2.close();
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"an HTTP/2 client that acknowledges the closing PING and stays connected", 10min,
         [](korb_test::TestServer& server, const std::function<void()>& stop) {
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
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"an HTTP/1.1 client that has read its answer and keeps its socket", 10min,
         [](korb_test::TestServer& server, const std::function<void()>& stop) {
             RawSocket s(server.port());
             s.send("GET /hello HTTP/1.1\r\nhost: x\r\n\r\n");
             EXPECT_NE(s.read_until("hello").find("hello"), std::string::npos);
             stop();
             EXPECT_EQ(s.read_all(30'000), "");
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"an HTTP/2 client that stops reading and never closes", 200ms,
         [](korb_test::TestServer& server, const std::function<void()>& stop) {
             H2Client h2(server.port());
             auto id = h2.request("GET", "/hello");
             ASSERT_TRUE(h2.wait_closed(id));
             stop();
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::TransportLimits limits;
        limits.close_linger = c.linger;
        korb_test::TestServer server(make_router(std::make_shared<Observations>()), limits);
        c.client(server, [&] { server.begin_stop(); });
        EXPECT_TRUE(server.wait_stopped(60s));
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
        std::function<void(korb_test::TestServer&, Observations&)> client;
    };
    const std::vector<Case> cases = {
        {"a stream window of 0, the client reading every frame", 10min,
         [](korb_test::TestServer& server, Observations& obs) {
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
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"a stream window of 0, the socket never read", 300ms,
         [](korb_test::TestServer& server, Observations& obs) {
             H2Client h2(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true);
             h2.request("GET", "/produce");
             ASSERT_TRUE(obs.wait_for("producing"));
             server.begin_stop();
             EXPECT_TRUE(obs.wait_for("write failed:cancelled", 60s));
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"open windows, the socket never read", 10min,
         [](korb_test::TestServer& server, Observations& obs) {
             H2Client h2(server.port(), {}, true);
             h2.open_largest_windows();
             h2.request("GET", "/produce");
             ASSERT_TRUE(obs.wait_for("producing"));
             // The answer has no end: it fills the socket buffers of both sides, and then the
             // agent's writes block.
             server.begin_stop();
             EXPECT_TRUE(obs.wait_for("write failed:lost", 60s));
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"open windows, the socket read slowly, then never", 10min,
         [](korb_test::TestServer& server, Observations& obs) {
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
             EXPECT_TRUE(obs.wait_for("write failed:lost", 60s));
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"HTTP/1.1, the socket never read", 10min,
         [](korb_test::TestServer& server, Observations& obs) {
             RawSocket s(server.port());
             s.send("GET /produce HTTP/1.1\r\nhost: x\r\n\r\n");
             ASSERT_TRUE(obs.wait_for("producing"));
             // The answer has no end: once both sides' socket buffers are full, the server's
             // writes block.
             server.begin_stop();
             EXPECT_TRUE(obs.wait_for("write failed:lost", 60s));
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"HTTP/1.1, the socket read slowly, then never", 10min,
         [](korb_test::TestServer& server, Observations& obs) {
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
             EXPECT_TRUE(obs.wait_for("write failed:lost", 60s));
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        {"a request still being sent", 10min,
         [](korb_test::TestServer& server, Observations& obs) {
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
             EXPECT_TRUE(server.wait_stopped(60s));
         }},
        // Two answers reach the limit of what the connection holds for its client (a test limit
        // of 512 KiB); a handler then waits to read the rest of its request.
        {"a request held back for answers not taken, the client reading every frame", 10min,
         [](korb_test::TestServer& server, Observations&) {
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
             EXPECT_TRUE(server.wait_stopped(60s));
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
        c.client(server, *obs);
        EXPECT_TRUE(server.wait_stopped(60s));
        EXPECT_EQ(server.server().open_connections(), 0u);
        std::printf("%s: %lld ms\n", c.name.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count()));
    }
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
        io.run_for(kLongWait);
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
    io.run_for(kLongWait);
    EXPECT_TRUE(ended) << "the connection did not end after its answer";
    socket.close();
    const std::string reply = korb_test::read_all(fds[1]);
    ::close(fds[1]);
    EXPECT_NE(reply.find("released"), std::string::npos) << reply;
    EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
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
