// Frame-level tests of the call handling and routing, with an nghttp2 client against the real
// transport on a loopback port and a fake Compute behind the gRPC routes.
#include <gtest/gtest.h>

using namespace std::string_literals;

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/log/filter.hpp"
#include "agent/log/log.hpp"
#include "tests/grpc/support.hpp"
#include "tests/log/child.hpp"
#include "tests/net/h2_client.hpp"
#include "tests/support/temp_path.hpp"

namespace korb_test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Sends hand-framed gRPC requests over HTTP/2 and compares the header fields, body bytes and
// trailers that come back, along with what reached the fake Compute. In CallTest, call() sends one
// request, waits for its stream to close and hands back the recorded response; tests that need a
// stream left open use the client directly. The fake counts and records its calls, so a test takes
// the count before a request and compares it afterwards. Calls in one test share a connection, so
// a later success also shows that an earlier failure left it usable.
std::string get_ve(const std::string& uuid) {
    pb::GetVeRequest r;
    r.set_uuid(uuid);
    return r.SerializeAsString();
}

// The date changes with the clock, so it is taken out before comparing. Order and duplicates are
// kept, which makes the comparisons check the order of fields too.
Fields without_date(const Fields& fields) {
    Fields out;
    for (const auto& f : fields) {
        if (f.first != "date") {
            out.push_back(f);
        }
    }
    return out;
}

// The members depend on their order: the server must exist before `fake` refers into it and before
// the client asks for its port, and the client is destroyed before the server. Each test gets a
// new set, so call counts do not carry over.
class CallTest : public ::testing::Test {
  protected:
    GrpcFixtureServer fixture;
    FakeCompute& fake = *fixture.fake;
    H2Client client{fixture.server.port()};

    // The given headers are appended to the two defaults and do not replace them: a test that
    // passes a content-type sends application/grpc first and its own second. A body of nullopt
    // means no body at all, which differs from an empty string or an empty message.
    H2Response& call(const std::string& path, std::optional<std::string> body, Fields headers = {},
                     const std::string& method = "POST", Fields trailers = {}) {
        Fields all = {{"content-type", "application/grpc"}, {"te", "trailers"}};
        all.insert(all.end(), headers.begin(), headers.end());
        const auto id = client.request(method, path, all, std::move(body), std::move(trailers));
        // EXPECT is used here because ASSERT returns without a value and so needs a void function.
        EXPECT_TRUE(client.wait_closed(id)) << path;
        EXPECT_GE(client.response(id).header_blocks, 1) << path << ": " << frames_of(id);
        return client.response(id);
    }

    // The frames received on stream `id`, for failure messages.
    std::string frames_of(std::int32_t id) const {
        std::string out;
        for (const auto& f : client.frames()) {
            if (f.stream_id == id) {
                // A frame recorded with type 3, flags 0 and code 8 comes out as "type 3 flags 0
                // code 8; ".
                out += "type " + std::to_string(f.type) + " flags " + std::to_string(f.flags) +
                       " code " + std::to_string(f.error_code) + "; ";
            }
        }
        return out;
    }
};

// The success answer: one header block with content-type as the call's only field, one frame,
// trailers grpc-status 0 alone.
TEST_F(CallTest, UnarySuccessHasExactFraming) {
    // The message is 5 bytes (tag, length 3, "abc"), and framing puts a zero flag byte and a
    // 4-byte length before it, 10 bytes in all.
    auto& r = call("/protocol.Compute/GetVe", frame(get_ve("abc")));
    EXPECT_EQ(without_date(r.headers),
              (Fields{{":status", "200"}, {"content-type", "application/grpc"}}));
    pb::GetVeResponse expected;
    expected.mutable_ve()->set_uuid("abc");
    // The fake answers with the uuid it was given. Comparing the whole body also rules out a
    // second frame or stray bytes after the first.
    EXPECT_EQ(r.body, frame(expected.SerializeAsString()));
    EXPECT_EQ(r.trailers, (Fields{{"grpc-status", "0"}}));
    EXPECT_EQ(r.close_code, 0u);
    // Asserted so that the next line does not index an empty list.
    ASSERT_EQ(fake.call_count(), 1u);
    EXPECT_EQ(fake.calls()[0].method, "GetVe");
}

// One request and the answer it must get. `status` is the gRPC code as text, for example "12" for
// UNIMPLEMENTED. An empty `message` means that no grpc-message field is expected. `extra` belongs
// between content-type and grpc-status, since the comparison depends on order.
struct FailureCase {
    const char* name;
    std::string path;
    std::optional<std::string> body;
    Fields headers;
    std::string method;
    std::string status;
    std::optional<std::string> message;  // as sent, percent-encoded
    Fields extra;                        // further fields expected in the answer
};

// Every failure of the call handling is one trailers-only header block and the operation is
// never called.
TEST_F(CallTest, FailuresAreTrailersOnlyAndSkipTheOperation) {
    // The limit is 4 * 1024 * 1024 = 4194304 bytes and the cases declare one byte more. In the
    // encoded text a space is %20 and a backtick %60, while commas, colons and apostrophes stay as
    // they are.
    const std::string too_big =
        "Error,%20decoded%20message%20length%20too%20large:%20found%204194305%20bytes,"
        "%20the%20limit%20is:%204194304%20bytes";
    const std::string eof = "Unexpected%20EOF%20decoding%20stream.";
    const std::string missing = "Missing%20request%20message.";
    const std::string compressed =
        "protocol%20error:%20received%20message%20with%20compressed-flag%20but%20no%20"
        "grpc-encoding%20was%20specified";
    const std::string gzip =
        "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported";
    // Expected with each refused encoding, telling the client what it may send instead.
    const Fields accept = {{"grpc-accept-encoding", "identity"}};
    // Encoding names match exactly, so "Identity" and an empty value are refused, and a
    // 20,000-character name is echoed as 1024 characters plus "...". A declared length over the
    // limit is refused from the prefix alone. A whole prefix with nothing after it counts as a
    // missing message, but 1 or 4 bytes of a prefix, or 3 of 10 message bytes, are an unexpected
    // end. The last three cases start with a good message and must still fail, so the rest of the
    // body is examined before the operation runs.
    const std::vector<FailureCase> cases = {
        {"gzip",
         "/protocol.Compute/GetVe",
         frame(get_ve("a")),
         {{"grpc-encoding", "gzip"}},
         "POST",
         "12",
         gzip,
         accept},
        {"Identity",
         "/protocol.Compute/GetVe",
         frame(get_ve("a")),
         {{"grpc-encoding", "Identity"}},
         "POST",
         "12",
         "Content%20is%20compressed%20with%20%60Identity%60%20which%20isn't%20supported",
         accept},
        {"long encoding",
         "/protocol.Compute/GetVe",
         frame(get_ve("a")),
         {{"grpc-encoding", std::string(20'000, 'z')}},
         "POST",
         "12",
         "Content%20is%20compressed%20with%20%60" + std::string(1024, 'z') +
             "...%60%20which%20isn't%20supported",
         accept},
        {"empty encoding",
         "/protocol.Compute/GetVe",
         frame(get_ve("a")),
         {{"grpc-encoding", ""}},
         "POST",
         "12",
         "Content%20is%20compressed%20with%20%60%60%20which%20isn't%20supported",
         accept},
        {"flag 1", "/protocol.Compute/GetVe", frame("", 1), {}, "POST", "13", compressed, {}},
        {"flag 1 with identity",
         "/protocol.Compute/GetVe",
         frame("", 1),
         {{"grpc-encoding", "identity"}},
         "POST",
         "13",
         compressed,
         {}},
        {"flag 2",
         "/protocol.Compute/GetVe",
         frame("", 2),
         {},
         "POST",
         "13",
         "protocol%20error:%20received%20message%20with%20invalid%20compression%20flag:%202%20"
         "(valid%20flags%20are%200%20and%201),%20while%20sending%20request",
         {}},
        {"too large, prefix only",
         "/protocol.Compute/GetVe",
         prefix(4194305),
         {},
         "POST",
         "11",
         too_big,
         {}},
        {"too large, bytes follow",
         "/protocol.Compute/GetVe",
         prefix(4194305) + std::string(100000, 'x'),
         {},
         "POST",
         "11",
         too_big,
         {}},
        {"no body", "/protocol.Compute/GetVe", std::nullopt, {}, "POST", "13", missing, {}},
        {"no body, GET", "/protocol.Compute/ListVes", std::nullopt, {}, "GET", "13", missing, {}},
        {"prefix without its bytes",
         "/protocol.Compute/GetVe",
         prefix(10),
         {},
         "POST",
         "13",
         missing,
         {}},
        {"1 byte", "/protocol.Compute/GetVe", std::string(1, '\0'), {}, "POST", "13", eof, {}},
        {"4 bytes", "/protocol.Compute/GetVe", std::string(4, '\0'), {}, "POST", "13", eof, {}},
        {"truncated message",
         "/protocol.Compute/GetVe",
         prefix(10) + "abc",
         {},
         "POST",
         "13",
         eof,
         {}},
        {"undecodable",
         "/protocol.Compute/GetVe",
         frame(std::string(1, '\0')),
         {},
         "POST",
         "13",
         "failed%20to%20decode%20Protobuf%20message:%20invalid%20tag%20value:%200",
         {}},
        {"second message undecodable",
         "/protocol.Compute/GetVe",
         frame(get_ve("a")) + frame(std::string(1, '\0')),
         {},
         "POST",
         "13",
         "failed%20to%20decode%20Protobuf%20message:%20invalid%20tag%20value:%200",
         {}},
        {"second message too large",
         "/protocol.Compute/GetVe",
         frame(get_ve("a")) + prefix(4194305),
         {},
         "POST",
         "11",
         too_big,
         {}},
        {"second message truncated",
         "/protocol.Compute/GetVe",
         frame(get_ve("a")) + "\0\0"s,
         {},
         "POST",
         "13",
         eof,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = fake.call_count();
        auto& r = call(c.path, c.body, c.headers, c.method);
        Fields expected = {{":status", "200"}, {"content-type", "application/grpc"}};
        // These pushes build the one accepted order: :status, content-type, the extra fields,
        // grpc-status, then grpc-message if there is one.
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        expected.push_back({"grpc-status", c.status});
        if (c.message) {
            expected.push_back({"grpc-message", *c.message});
        }
        EXPECT_EQ(without_date(r.headers), expected);
        // A single block with no body is what makes the answer trailers-only: the status sits in
        // the first headers.
        EXPECT_EQ(r.header_blocks, 1);
        EXPECT_TRUE(r.body.empty());
        // Compared with the count before this case, because the same fake serves the whole table.
        EXPECT_EQ(fake.call_count(), before);
    }
}

// `expected_uuid` is the text the fake's answer carries. For the huge uuid that is "length " and
// the number of characters, not the text itself, so the check below treats that prefix specially.
struct AcceptCase {
    const char* name;
    std::string body;
    Fields headers;
    std::string path;
    std::string expected_uuid;  // what the operation decoded
};

// Bodies and headers that are served: the operation sees the first message only.
TEST_F(CallTest, AcceptedRequestsReachTheOperationWithTheFirstMessage) {
    // A length of 4194299 lies between 2^21 and 2^28, so its varint takes 4 bytes: 1 + 4 + 4194299
    // = 4194304, exactly the limit. Another text length could change the size of the varint, hence
    // the check that follows.
    const std::string limit_uuid(4194304 - 5, 'u');  // tag, 4-byte length, text: 4,194,304 bytes
    ASSERT_EQ(get_ve(limit_uuid).size(), 4194304u);
    // An empty message is a frame with length 0 and is served, unlike a request without a body. A
    // second message that is well formed is ignored, and the query is cut from the path before
    // routing.
    const std::vector<AcceptCase> cases = {
        {"empty message", frame(""), {}, "/protocol.Compute/GetVe", ""},
        {"exactly the limit, split over DATA frames",
         frame(get_ve(limit_uuid)),
         {},
         "/protocol.Compute/GetVe",
         "length 4194299"},
        {"two messages",
         frame(get_ve("first")) + frame(get_ve("second")),
         {},
         "/protocol.Compute/GetVe",
         "first"},
        {"identity",
         frame(get_ve("i")),
         {{"grpc-encoding", "identity"}},
         "/protocol.Compute/GetVe",
         "i"},
        {"json content type",
         frame(get_ve("j")),
         {{"content-type", "application/json"}},
         "/protocol.Compute/GetVe",
         "j"},
        {"query ignored", frame(get_ve("q")), {}, "/protocol.Compute/GetVe?x=1&y", "q"},
        {"accept-encoding gzip",
         frame(get_ve("g")),
         {{"grpc-accept-encoding", "gzip"}},
         "/protocol.Compute/GetVe",
         "g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& r = call(c.path, c.body, c.headers);
        // Holds for the client that accepts gzip too: the answer is sent without compression.
        EXPECT_EQ(r.header("grpc-encoding"), std::nullopt);
        EXPECT_EQ(r.trailers, (Fields{{"grpc-status", "0"}}));
        pb::GetVeResponse expected;
        expected.mutable_ve()->set_uuid(c.expected_uuid);
        EXPECT_TRUE(r.body == frame(expected.SerializeAsString()));
        ASSERT_GE(fake.call_count(), 1u);
        pb::GetVeRequest seen;
        // Parses the request the fake recorded, so the check covers what the operation received
        // and not just what it answered.
        ASSERT_TRUE(seen.ParseFromString(fake.calls().back().request));
        const bool long_text = c.expected_uuid.starts_with("length ");
        // A plain truth check keeps a mismatch from printing a text of about 4 MiB, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(seen.uuid() == (long_text ? limit_uuid : c.expected_uuid));
    }
}

// Metadata: every request header as received, trailers replacing fields of the same name.
TEST_F(CallTest, TrailersAreMergedIntoTheMetadata) {
    // x-task-id is sent in both places, x-keep only as a header and x-late only as a trailer, each
    // of the last two twice.
    auto& r = call("/protocol.Compute/StartVe", frame(""),
                   {{"x-task-id", "from-header"}, {"x-keep", "1"}, {"x-keep", "2"}}, "POST",
                   {{"x-task-id", "from-trailer"}, {"x-late", "a"}, {"x-late", "b"}});
    EXPECT_EQ(r.trailers, (Fields{{"grpc-status", "0"}}));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& md = calls[0].metadata;
    Fields got;
    for (const auto& f : md) {
        // Leaves out content-type, te and whatever else was sent with the request, so only the
        // test's own fields are compared.
        if (f.name.starts_with("x-")) {
            got.push_back({f.name, f.value});
        }
    }
    // The header's x-task-id is gone and the trailer's stands after the remaining headers.
    // Trailers do not replace each other, so both x-late values survive.
    EXPECT_EQ(got, (Fields{{"x-keep", "1"},
                           {"x-keep", "2"},
                           {"x-task-id", "from-trailer"},
                           {"x-late", "a"},
                           {"x-late", "b"}}));
    // A header that no trailer names is left alone by the merge.
    EXPECT_EQ(md.get("content-type"), "application/grpc");
}

// An operation's status travels trailers-only, its message percent-encoded.
TEST_F(CallTest, OperationStatusIsPercentEncoded) {
    // The message mixes characters that must be escaped with ones that must not. "50% `x`" becomes
    // 50%25%20%60x%60, the newline %0A, and é its two UTF-8 bytes %C3%A9, while the apostrophes
    // pass unchanged.
    fake.configure(
        {.fail_with = kg::Status{kg::Code::NotFound, "VE '50% `x`\n{\"é\"}' not found"}});
    auto& r = call("/protocol.Compute/GetVe", frame(get_ve("x")));
    EXPECT_EQ(
        without_date(r.headers),
        (Fields{{":status", "200"},
                {"content-type", "application/grpc"},
                {"grpc-status", "5"},
                {"grpc-message", "VE%20'50%25%20%60x%60%0A%7B%22%C3%A9%22%7D'%20not%20found"}}));
}

// The outcome selects both the body that is sent and the checks made: Served gets an empty
// message, the other two get the large body.
struct RouteCase {
    std::string path;
    std::string method;
    enum { Served, Unmatched, Fallback } outcome;
};

// Exact paths only: anything else under the service prefix gets the unmatched-method answer
// (grpc-status first), anything outside it the router's fallback (content-type first); neither
// has a message or a body, and neither reads the body.
TEST_F(CallTest, RoutingIsByExactPath) {
    // The HTTP method plays no part, so GET and DELETE are served as well. Case matters, a
    // trailing slash is not trimmed, and escapes are not decoded: Get%56e would be GetVe if they
    // were. With nothing after the service's slash, the path goes to the fallback.
    const std::vector<RouteCase> cases = {
        {"/protocol.Compute/GetVe", "POST", RouteCase::Served},
        {"/protocol.Compute/GetVe", "GET", RouteCase::Served},
        {"/protocol.Compute/GetVe", "DELETE", RouteCase::Served},
        {"/protocol.Compute/ResetVe", "POST", RouteCase::Served},
        {"/protocol.Compute/getve", "POST", RouteCase::Unmatched},
        {"/protocol.Compute/GETVE", "POST", RouteCase::Unmatched},
        {"/protocol.Compute/GetVe/", "POST", RouteCase::Unmatched},
        {"/protocol.Compute/%56GetVe", "POST", RouteCase::Unmatched},
        {"/protocol.Compute/Get%56e", "POST", RouteCase::Unmatched},
        {"/protocol.Compute/UpdateVnConfig", "POST", RouteCase::Unmatched},
        {"/grpc.reflection.v1.ServerReflection/Other", "POST", RouteCase::Unmatched},
        {"/protocol.Compute/", "POST", RouteCase::Fallback},
        {"/protocol.Compute", "POST", RouteCase::Fallback},
        {"/Protocol.Compute/GetVe", "POST", RouteCase::Fallback},
        {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "POST",
         RouteCase::Fallback},
        {"/", "GET", RouteCase::Fallback},
    };
    // A large body: an unmatched path is answered without reading it.
    const std::string body = frame(get_ve("r")) + std::string(3 << 20, 'z');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto before = fake.call_count();
        // The large body is a valid frame followed by 3 << 20 = 3145728 filler bytes. The stream
        // must still close, or call() reports it.
        auto& r = call(c.path, c.outcome == RouteCase::Served ? frame("") : body, {}, c.method);
        // Unmatched and Fallback answers hold the same three fields and differ only in order, so
        // the comparison must not sort them.
        switch (c.outcome) {
            case RouteCase::Served:
                EXPECT_EQ(fake.call_count(), before + 1);
                break;
            case RouteCase::Unmatched:
                EXPECT_EQ(without_date(r.headers), (Fields{{":status", "200"},
                                                           {"grpc-status", "12"},
                                                           {"content-type", "application/grpc"}}));
                break;
            case RouteCase::Fallback:
                EXPECT_EQ(without_date(r.headers), (Fields{{":status", "200"},
                                                           {"content-type", "application/grpc"},
                                                           {"grpc-status", "12"}}));
                break;
        }
        if (c.outcome != RouteCase::Served) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_EQ(r.header_blocks, 1);
            EXPECT_EQ(fake.call_count(), before);
        }
    }
}

// The operation runs only once the request stream has ended. A CANCEL reset ends the body, so
// the message already read still reaches the operation; another code fails the body and the
// operation is never called. Either way the connection serves its next call.
TEST_F(CallTest, ClientResetsMidBody) {
    // `code` is the reset the client sends, and `calls` is how many further calls the fake must
    // see because of it.
    struct Case {
        std::uint32_t code;
        std::size_t calls;
    };
    for (const auto& c : {Case{NGHTTP2_CANCEL, 1}, Case{NGHTTP2_INTERNAL_ERROR, 0},
                          Case{NGHTTP2_PROTOCOL_ERROR, 0}}) {
        SCOPED_TRACE(c.code);
        const auto before = fake.call_count();
        // The message is complete but the stream is left open, so the server has all the operation
        // needs except the end of the body.
        const auto id = client.request("POST", "/protocol.Compute/GetVe", {}, frame(get_ve("held")),
                                       {}, /*end_stream=*/false);
        // The condition is never true, so this just runs the client for 200 ms, time in which a
        // call made too early would show.
        client.run_until([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(client.response(id).closed);
        EXPECT_EQ(fake.call_count(), before);
        client.reset(id, c.code);
        if (c.calls > 0) {
            // The call follows the reset at some later moment, so the count is waited for and not
            // read at once.
            EXPECT_TRUE(fake.wait_calls(before + c.calls));
        } else {
            // There is no event to wait for when nothing should happen, so a short pause gives a
            // wrong call the chance to appear.
            client.run_until([] { return false; }, std::chrono::milliseconds(100));
            EXPECT_EQ(fake.call_count(), before);
        }
        auto& next = call("/protocol.Compute/GetVe", frame(get_ve("next")));
        EXPECT_EQ(next.trailers, (Fields{{"grpc-status", "0"}}));
    }
}

// StateEvents: headers at once, one frame per event, trailers at the end; a status item ends
// the body with that status after the events before it.
TEST_F(CallTest, StreamingAnswerFraming) {
    // The events come first and the status after them. Aborted is gRPC code 10, the value expected
    // in the trailers.
    fake.configure({.events = 3, .end_status = kg::Status{kg::Code::Aborted, "gone away"}});
    auto& r = call("/protocol.Compute/StateEvents", frame(""));
    EXPECT_EQ(without_date(r.headers),
              (Fields{{":status", "200"}, {"content-type", "application/grpc"}}));
    std::string expected;
    // The frames are joined in order because the client gathers the body as one string; how the
    // bytes were split over DATA frames does not matter here.
    for (std::size_t i = 0; i < 3; ++i) {
        expected += frame(FakeCompute::event(i).SerializeAsString());
    }
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.trailers, (Fields{{"grpc-status", "10"}, {"grpc-message", "gone%20away"}}));
}

// A reflection stream fed garbage ends with a status in its trailers; one fed a compressed
// request is refused before anything is read; the connection serves on.
TEST_F(CallTest, ReflectionStreamFedGarbage) {
    const std::string path = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
    // The frame itself is well formed but its three bytes do not decode as a message. The usual
    // headers still come first, so the failure has to travel in the trailers.
    auto& bad = call(path, frame("\xff\xff\xff"));
    EXPECT_EQ(without_date(bad.headers),
              (Fields{{":status", "200"}, {"content-type", "application/grpc"}}));
    EXPECT_EQ(bad.body, "");
    ASSERT_FALSE(bad.trailers.empty());
    EXPECT_EQ(bad.trailers[0], (std::pair<std::string, std::string>{"grpc-status", "13"}));

    auto& truncated = call(path, prefix(10) + "ab");
    ASSERT_FALSE(truncated.trailers.empty());
    // The second trailer is the grpc-message that follows grpc-status.
    EXPECT_EQ(truncated.trailers[1].second, "Unexpected%20EOF%20decoding%20stream.");

    // Refused before the stream starts, so the status is looked up in the headers and not in the
    // trailers.
    auto& gzip = call(path, frame(""), {{"grpc-encoding", "gzip"}});
    EXPECT_EQ(gzip.header("grpc-status"), "12");

    // No request at all is a normal end for a stream and gives status 0, whereas a unary call
    // without a body fails with 13.
    auto& empty = call(path, std::nullopt);
    EXPECT_EQ(empty.trailers, (Fields{{"grpc-status", "0"}}));

    auto& next = call("/protocol.Compute/GetVe", frame(get_ve("after")));
    EXPECT_EQ(next.trailers, (Fields{{"grpc-status", "0"}}));
}

// libprotobuf's complaint about a reflection request whose string is not UTF-8 goes into the
// log under its own target, never to standard error; the stream is answered as broken.
TEST_F(CallTest, ProtobufDiagnosticsGoToTheLog) {
    int log_pipe[2];
    ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
    std::vector<std::string> complaints;
    // Sends the log to the pipe and lets only errors of the protobuf target through, so other log
    // lines do not mix with the ones counted below.
    korb_agent::log::install_for_testing(
        korb_agent::log::Filter::parse("protobuf=error", complaints), log_pipe[1]);
    std::string log_text;
    // The pipe is drained while the calls run, since a full pipe would block the writer. The
    // thread ends when the write end is closed.
    std::thread log_reader([&] { log_text = read_all(log_pipe[0]); });
    const korb_test::TempFile stderr_path("korb_stderr");
    const int stderr_file = ::open(stderr_path.path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(stderr_file, 0);
    // Keeps the real standard error so it can be put back once the calls are done; until then
    // descriptor 2 leads to the temporary file.
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(stderr_file, STDERR_FILENO);

    // ServerReflectionRequest.file_by_filename (field 3) holding the bytes FF FE.
    const std::string path = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
    std::vector<std::string> statuses;
    // Three equal requests must give three complaints, which shows that repeats are not swallowed.
    for (int i = 0; i < 3; ++i) {
        // 0x1a is 3 * 8 + 2, field 3 with a length-delimited value, and the next byte gives the
        // length 2.
        auto& r = call(path, frame("\x1a\x02\xff\xfe"s));
        // A response without trailers is stored as an empty text, so it fails the comparison below
        // instead of being indexed.
        statuses.push_back(r.trailers.empty() ? "" : r.trailers[0].second);
    }

    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    // The order matters: the log is turned away from the pipe before the write end is closed,
    // closing it gives the reader its end of file, and only then can the join return. log_text
    // must not be read before that.
    korb_agent::log::install_for_testing(korb_agent::log::Filter::parse("off", complaints), -1);
    ::close(log_pipe[1]);
    log_reader.join();
    ::close(log_pipe[0]);
    ::lseek(stderr_file, 0, SEEK_SET);
    // The duplicated descriptor shares its file offset with this one, so the seek back to the
    // start is needed to read what was written.
    const std::string errors = read_all(stderr_file);
    ::close(stderr_file);

    EXPECT_EQ(statuses, (std::vector<std::string>(3, "13")));
    EXPECT_EQ(errors, "");
    std::size_t lines = 0;
    // Counts occurrences of the phrase, moving on one character after each hit.
    for (std::size_t at = log_text.find("invalid UTF-8"); at != std::string::npos;
         at = log_text.find("invalid UTF-8", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 3u) << log_text;
}

// The adapter lets go of the implementation as soon as the operation's result is there: an
// open StateEvents stream holds no reference to it.
TEST_F(CallTest, OpenStreamHoldsNoReferenceToTheImplementation) {
    // Taken before the request, as the count that must be restored while the stream is still open.
    const auto idle = fixture.fake.use_count();
    fake.configure({.events = 1, .hold_open = true});
    const auto id = client.request("POST", "/protocol.Compute/StateEvents",
                                   {{"content-type", "application/grpc"}}, frame(""));
    // A first event in the body proves that the operation has returned its stream, so its
    // reference should already be gone.
    ASSERT_TRUE(client.run_until([&] { return !client.response(id).body.empty(); }));
    EXPECT_EQ(fixture.fake.use_count(), idle);
    // Shows that the stream was still running when the count was taken; otherwise a released
    // reference would prove nothing.
    EXPECT_FALSE(fake.producer_done.load());
    client.reset(id, NGHTTP2_CANCEL);
    // The producer notices the reset some time after the client sends it, so the flag is polled
    // for up to 5 seconds.
    EXPECT_TRUE(
        eventually([&] { return fake.producer_saw_close.load(); }, std::chrono::seconds(5)));
}

// A unary adapter gives up its reference with the operation's result, while the caller still
// has the adapter object.
TEST(Adapters, UnaryAdapterReleasesTheImplementationWithTheResult) {
    auto fake = std::make_shared<FakeCompute>();
    kg::GetVeSvc svc(fake);
    // One reference is held by the local variable and one by the adapter.
    EXPECT_EQ(fake.use_count(), 2);
    boost::asio::io_context context;
    long with_result = 0;
    bool answered = false;
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // named variable that outlives context.run().
    auto call = [&]() -> korb_agent::net::Awaitable<void> {
        kg::GrpcRequest<pb::GetVeRequest> request{pb::GetVeRequest(), {}, {}};
        // The adapter is called as an rvalue but `svc` itself stays alive to the end of the test.
        // A count of 1 therefore means the call took the reference out of it, not that the adapter
        // was destroyed.
        auto result = co_await std::move(svc)(std::move(request));
        answered = result.has_value();
        // Read inside the coroutine right after the result arrives, before anything else can
        // change the count.
        with_result = fake.use_count();
    };
    boost::asio::co_spawn(context, call(), boost::asio::detached);
    // Returns once the coroutine has finished and no work is left, so the two results can be read
    // without waiting.
    context.run();
    EXPECT_TRUE(answered);
    EXPECT_EQ(with_result, 1);
}

// A client that stops reading holds the producer (bounded memory); when it resets the stream
// the producer learns of it at once.
TEST(CallBackPressure, StalledClientHoldsTheProducer) {
    GrpcFixtureServer fixture;
    auto& fake = *fixture.fake;
    fake.configure({.events = 1'000'000});
    // A window of 0 lets the headers through but no DATA, since HTTP/2 flow control covers DATA
    // alone. The manual window keeps the client from opening it by itself.
    H2Client client(fixture.server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}},
                    /*manual_window=*/true);
    const auto id = client.request("POST", "/protocol.Compute/StateEvents",
                                   {{"content-type", "application/grpc"}}, frame(""));
    ASSERT_TRUE(client.run_until([&] { return client.response(id).header_blocks == 1; }));
    // Gives the producer 300 ms to fill whatever room there is before the count is taken.
    client.run_until([] { return false; }, std::chrono::milliseconds(300));
    const auto sent = fake.events_sent.load();
    // What is held: the stream's queue, one gathered chunk and the transport's queue.
    EXPECT_LT(sent, 10'000u);
    // Confirms that the producer is waiting with events left, so the reset below has something to
    // interrupt.
    EXPECT_FALSE(fake.producer_done.load());
    client.reset(id, NGHTTP2_CANCEL);
    EXPECT_TRUE(
        eventually([&] { return fake.producer_saw_close.load(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace korb_test
