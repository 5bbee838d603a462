// Route matching, merging, layers and the percent-decoding helpers.
#include <gtest/gtest.h>

#include "agent/net/router.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/recording_writer.hpp"

namespace net = korb_agent::net;
using korb_test::RecordingWriter;
using net::Awaitable;

namespace {

// Builds a handler that answers 200 with the text, then each captured parameter as " name=value"
// in the order the router stored them. One body thus shows both which route won and what it
// captured: "/a/1/b/2" gives "ab x=1 y=2".
net::Handler answer(std::string text) {
    return [text](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
        // Appends to a copy, since the captured text is const here and the same handler serves
        // many requests.
        std::string body = text;
        for (const auto& [name, value] : r.params)
            body += " " + name + "=" + value;
        net::Response response{200, {}, body};
        co_await net::respond(w, std::move(response));
    };
}

RecordingWriter run(const net::Router& router, std::string method, std::string path) {
    net::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    RecordingWriter writer;
    // Blocks until the handler has finished, because the coroutine holds references to the two
    // locals above.
    korb_test::block_on(router.handle(request, writer));
    return writer;
}

TEST(Router, MatchesExactPatternAndPrefixRoutes) {
    net::Router router;
    router.route("/health", net::MethodRoute().get(answer("health")));
    router.route("/v1/vnc/{ve_id}", net::MethodRoute().get(answer("vnc")));
    router.route("/a/{x}/b/{y}", net::MethodRoute().get(answer("ab")));
    router.route_prefix("/svc/", answer("svc"));
    router.route_prefix("/svc/inner/", answer("inner"));
    router.fallback(answer("fallback"));

    // Rows that leave out the status expect 200, which the fallback handler also returns, so only
    // the body tells a fallback from a match.
    struct Case {
        std::string method, path, body;
        unsigned status = 200;
    };
    // An encoded slash stays within one segment ("a%2Fb" is captured as "a/b"), while a literal
    // one adds a segment and misses the pattern. A parameter needs at least one character, and so
    // does the rest after a prefix: "/svc/" falls back. Where two prefixes fit, the longer wins.
    const std::vector<Case> cases = {
        {"GET", "/health", "health"},
        {"HEAD", "/health", "health"},
        {"GET", "/health/", "fallback"},
        {"GET", "/Health", "fallback"},
        {"GET", "/v1/vnc/abc", "vnc ve_id=abc"},
        {"GET", "/v1/vnc/%7Babc%7D", "vnc ve_id={abc}"},
        {"GET", "/v1/vnc/a%2Fb", "vnc ve_id=a/b"},
        {"GET", "/v1/vnc/", "fallback"},
        {"GET", "/v1/vnc", "fallback"},
        {"GET", "/v1/vnc/a/b", "fallback"},
        {"GET", "/a/1/b/2", "ab x=1 y=2"},
        {"POST", "/svc/Method", "svc"},
        {"GET", "/svc/inner/x", "inner"},
        {"GET", "/svc/", "fallback"},
        {"GET", "/svc", "fallback"},
        {"POST", "/health", "", 405},
        {"GET", "/v1/vnc/%FF", "Invalid URL: Invalid UTF-8 in `ve_id`", 400},
        {"GET", "/v1/vnc/%C0%AF", "Invalid URL: Invalid UTF-8 in `ve_id`", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto w = run(router, c.method, c.path);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.body);
        // HEAD is listed though only GET was registered, as the GET handler serves both.
        if (c.status == 405) {
            EXPECT_EQ(w.headers.get("allow"), "GET,HEAD");
        }
    }
}

TEST(Router, DefaultFallbackIs404) {
    net::Router router;
    EXPECT_EQ(run(router, "GET", "/x").status, 404u);
}

TEST(Router, LayerCoversOnlyEarlierRoutesAndMergeKeepsIt) {
    // Adds its parameter before calling the inner handler, so a wrapped answer() shows
    // "layered=yes" in its body.
    net::Layer tag = [](net::Handler inner) -> net::Handler {
        return [inner](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
            r.params.emplace_back("layered", "yes");
            co_await inner(r, w);
        };
    };
    net::Router http;
    http.route("/h", net::MethodRoute().get(answer("h")));
    // The position matters: "/h" is already registered and gets wrapped, while the routes and the
    // fallback merged below stay untagged.
    http.layer(tag);
    net::Router grpc;
    grpc.route_prefix("/g/", answer("g"));
    grpc.fallback(answer("fb"));
    http.merge(std::move(grpc));

    EXPECT_EQ(run(http, "GET", "/h").body, "h layered=yes");
    EXPECT_EQ(run(http, "POST", "/g/M").body, "g");
    EXPECT_EQ(run(http, "GET", "/other").body, "fb");
    // The layer also wraps the 405 answer of a layered route.
    net::Router with_405;
    with_405.route("/h", net::MethodRoute().get(answer("h")));
    with_405.layer([](net::Handler inner) -> net::Handler {
        return [inner](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
            co_await inner(r, w);
            // The cast holds because run() always passes a RecordingWriter. The header is added
            // after the inner handler has completed.
            static_cast<RecordingWriter&>(w).headers.add("x-layer", "1");
        };
    });
    auto w = run(with_405, "DELETE", "/h");
    EXPECT_EQ(w.status, 405u);
    EXPECT_EQ(w.headers.get("x-layer"), "1");
}

TEST(Router, ConflictsAreRefused) {
    // Each expectation starts from a fresh router, so a refused call cannot influence the next
    // one.
    auto make = [] {
        net::Router r;
        r.route("/x", net::MethodRoute().get(answer("x")));
        r.route("/p/{id}", net::MethodRoute().get(answer("p")));
        r.route_prefix("/s/", answer("s"));
        r.fallback(answer("f"));
        return r;
    };
    // The MethodRoute is empty, so the repeated path alone is the conflict, not an overlapping
    // method.
    EXPECT_THROW(make().route("/x", net::MethodRoute()), std::logic_error);
    EXPECT_THROW(make().route("/p/{id}", net::MethodRoute()), std::logic_error);
    EXPECT_THROW(make().route("/q/{id", net::MethodRoute()), std::logic_error);
    EXPECT_THROW(make().route_prefix("/s/", answer("s")), std::logic_error);
    EXPECT_THROW(make().merge(make()), std::logic_error);
    net::Router no_fallback;
    no_fallback.route("/y", net::MethodRoute().get(answer("y")));
    // Merging succeeds when the paths are disjoint and only one side has a fallback.
    EXPECT_NO_THROW(make().merge(std::move(no_fallback)));
}

TEST(Router, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The overlong pair would decode to 0x2F, a slash; the surrogate to U+D800; F4 90 80 80 to
    // U+110000, one past the limit.
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"gr\xc3\xbc\xc3\x9f", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // truncated
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    // Malformed escapes are kept literally: "%zz" has no hex digits and "%4" ends one digit short.
    EXPECT_EQ(net::percent_decode("a%20b%zz%4"), "a b%zz%4");
}

}  // namespace
