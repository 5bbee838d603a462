// The HTTP handlers on a store of our making: JSON shape, VNC answers and their log lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/http_api.hpp"
#include "agent/log/log.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_writer.hpp"

namespace app = korb_agent::app;
namespace net = korb_agent::net;
namespace proto = korb_common::proto;
using namespace std::chrono;

namespace {

// Fraction digits come in groups of three: 120 ms prints as .120 and not .12, while a single
// nanosecond needs all nine digits.
TEST(HttpApi, Rfc3339UsesTheFewestExactFractionDigits) {
    const auto base = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
    struct Case {
        nanoseconds fraction;
        std::string text;
    };
    const std::vector<Case> cases = {
        {nanoseconds{0}, "2025-01-02T03:04:05+00:00"},
        {milliseconds{120}, "2025-01-02T03:04:05.120+00:00"},
        {microseconds{123456}, "2025-01-02T03:04:05.123456+00:00"},
        {nanoseconds{123456789}, "2025-01-02T03:04:05.123456789+00:00"},
        {nanoseconds{1}, "2025-01-02T03:04:05.000000001+00:00"},
    };
    for (const auto& c : cases) {
        // The cast truncates to the system clock's tick, so the nine-digit cases need a clock that
        // counts nanoseconds, as libstdc++'s does.
        EXPECT_EQ(app::rfc3339(system_clock::time_point(
                      duration_cast<system_clock::duration>(base.time_since_epoch() + c.fraction))),
                  c.text);
    }
}

// Walks one store through three states: empty, host only, then host and server. The host alone
// leaves "connected" false; setting the server turns it true.
TEST(HttpApi, ServerJsonIsSortedCompactAndComplete) {
    korb_agent::compute::AppState state{std::nullopt, korb_agent::compute::make_store()};
    {
        auto store = state.store->lock();
        EXPECT_EQ(app::server_info_json(*store),
                  R"({"connected":false,"host":null,"server":null})");
        proto::Host host;
        host.set_uuid("h-1");
        // The two escaped bytes are one UTF-8 letter, expected unchanged in the JSON, while the
        // quotes must come out escaped.
        host.set_hostname("h\xc3\xb6st \"q\"");
        store->host = host;
        EXPECT_EQ(app::server_info_json(*store),
                  "{\"connected\":false,\"host\":{\"hostname\":\"h\xc3\xb6st \\\"q\\\"\",\"uuid\":"
                  "\"h-1\"},\"server\":null}");
        proto::Server server;
        server.set_hostname("srv");
        // The expected text has no key for guest systems, so this entry shows that they are left
        // out. Unset fields still appear, as 0, "" or [].
        server.add_guest_oses();
        store->server = server;
        EXPECT_EQ(app::server_info_json(*store),
                  "{\"connected\":true,\"host\":{\"hostname\":\"h\xc3\xb6st \\\"q\\\"\",\"uuid\":"
                  "\"h-1\"},\"server\":{\"cdroms\":[],\"cpu_count\":0,\"cpu_model\":\"\","
                  "\"cpu_speed\":0,\"disks\":[],\"hostname\":\"srv\",\"ifaces\":[],"
                  "\"os_name\":\"\",\"pcis\":[],\"ram_mb\":0}}");
        // The picture is a copy: written after the lock is gone, it shows the state it was
        // taken from.
        const auto taken = app::server_info(*store);
        const auto text = app::server_info_json(*store);
        store->host.reset();
        store->server.reset();
        EXPECT_EQ(app::server_info_text(taken), text);
    }
}

TEST(HttpApi, VncAnswersAndLogLines) {
    korb_agent::compute::AppState state{std::nullopt, korb_agent::compute::make_store()};
    // The store lock is a temporary that ends with the statement, so it is free again when the
    // handler under test needs the store.
    auto add_ve = [&](const std::string& uuid, std::uint32_t port, proto::VeState ve_state) {
        proto::Ve ve;
        ve.set_uuid(uuid);
        ve.set_vnc_ws_port(port);
        ve.set_state(ve_state);
        state.store->lock()->ves.insert_or_assign(uuid, korb_agent::compute::StoredVe(ve));
    };
    add_ve("running", 6001, proto::RUNNING);
    add_ve("stopped-no-port", 0, proto::STOPPED);
    add_ve("paused", 6002, proto::PAUSED);
    struct Case {
        std::string id;
        unsigned status;
        std::string url;
        std::string log;
    };
    // Ids match exactly, so a change of case or added braces gives 404. The port is checked before
    // the state: the stopped VE with port 0 gets the port's 404, while the paused one has a port
    // and reaches the state check, which answers 400.
    const std::vector<Case> cases = {
        {"running", 200, "http://127.0.0.1:6001",
         "API: Returning VNC websocket URL: http://127.0.0.1:6001"},
        {"RUNNING", 404, "", "API: VE not found: RUNNING"},
        {"{running}", 404, "", "API: VE not found: {running}"},
        {"stopped-no-port", 404, "",
         "API: VNC websocket port not configured for VE: stopped-no-port"},
        {"paused", 400, "",
         "API: VE state is not Running (state: 5) for VNC websocket request: paused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh capture for each case keeps the line count below to this one request.
        korb_test::LogCapture log("info");
        korb_test::RecordingWriter w;
        korb_test::block_on(app::get_vnc_websocket(state, c.id, w));
        EXPECT_EQ(w.status, c.status);
        // An absent header reads as empty, so the same comparison proves that error answers carry
        // no URL.
        EXPECT_EQ(w.headers.get("x-vnc-websocket-url").value_or(""), c.url);
        EXPECT_TRUE(w.body.empty());
        auto text = log.text();
        auto request_line = text.find("API: VNC websocket request for VE: " + c.id);
        auto outcome_line = text.find(c.log);
        EXPECT_NE(request_line, std::string::npos) << text;
        EXPECT_NE(outcome_line, std::string::npos) << text;
        EXPECT_LT(request_line, outcome_line);
        // Exactly two lines: the request and its outcome, with nothing else logged at this level.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    }
}

}  // namespace
