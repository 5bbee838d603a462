/*
 * Answers the agent's plain HTTP requests, mostly from the shared store. The handlers that need
 * the store read it in a block of its own, carry plain values out, and await the client only after
 * that block has ended. The CORS layer goes around the routes: it answers OPTIONS itself, and for
 * other methods runs the route's handler against a wrapping writer that adds its headers as the
 * response head passes through.
 */
#include "agent/app/http_api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <utility>

#include "agent/app/log_target.hpp"
#include "agent/log/log.hpp"
#include "common/proto/hardware_json.hpp"

namespace korb_agent::app {

namespace proto = korb_common::proto;
using net::Awaitable;

namespace {

constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Adds the CORS headers to whatever the inner handler answers.
class CorsWriter final : public net::ResponseWriter {
  public:
    // Holds `inner` by reference and keeps no state of its own, so the wrapped writer must outlive
    // it; `cors_pass` sees to that by awaiting the handler.
    explicit CorsWriter(net::ResponseWriter& inner) : inner_(inner) {}

    Awaitable<net::StreamResult<void>> send_head(net::ResponseHead head, bool end_stream) override {
        // The headers have to go in here: once the head is passed on, the later calls carry only
        // body data and trailers.
        head.headers.set("access-control-allow-origin", "*");
        head.headers.set("vary", kVary);
        head.headers.set("access-control-expose-headers", "*");
        return inner_.send_head(std::move(head), end_stream);
    }
    Awaitable<net::StreamResult<void>> write(std::string data) override {
        return inner_.write(std::move(data));
    }
    Awaitable<net::StreamResult<void>> finish(net::Headers trailers) override {
        return inner_.finish(std::move(trailers));
    }
    bool head_sent() const override { return inner_.head_sent(); }
    bool complete() const override { return inner_.complete(); }
    std::optional<net::StreamError> gone() const override { return inner_.gone(); }
    Awaitable<net::StreamError> wait_gone() override { return inner_.wait_gone(); }

  private:
    net::ResponseWriter& inner_;
};

// The head ends the stream, so the answer has no body, and the route's handler does not run.
Awaitable<void> cors_preflight(net::ResponseWriter& writer) {
    net::ResponseHead head;
    head.status = 200;
    head.headers.add("access-control-allow-origin", "*");
    head.headers.add("vary", kVary);
    head.headers.add("access-control-allow-methods", "*");
    head.headers.add("access-control-allow-headers", "*");
    (void)co_await writer.send_head(std::move(head), true);
}

// A coroutine of its own so that `cors` lives in its frame until the handler has finished. `inner`
// is taken by value for the same reason: the handler's coroutine may still use what the handler
// captured.
Awaitable<void> cors_pass(net::Handler inner, net::Request& request, net::ResponseWriter& writer) {
    CorsWriter cors(writer);
    co_await inner(request, cors);
}

Awaitable<void> send_empty(net::ResponseWriter& writer, unsigned status,
                           net::Headers headers = {}) {
    net::ResponseHead head;
    head.status = status;
    head.headers = std::move(headers);
    (void)co_await writer.send_head(std::move(head), true);
}

nlohmann::json json_list(const auto& items) {
    // Starting from an array makes an empty list come out as [] rather than null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items)
        out.push_back(proto::to_json(item));
    return out;
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ns_since_epoch = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    auto secs = ns_since_epoch / 1'000'000'000;
    auto nanos = ns_since_epoch % 1'000'000'000;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder;
    // borrowing a second makes it positive. One nanosecond before the epoch gives secs 0 and nanos
    // -1, which become -1 and 999999999: 1969-12-31T23:59:59.999999999+00:00.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Fills the caller's `tm`; plain gmtime would share one static buffer between the worker
    // threads.
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Zero padding keeps the digits in their decimal places: 120000000 ns gives ".120", 1500000 ns
    // gives ".001500" and 1 ns gives ".000000001". A whole second gets no fraction.
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

net::Handler cors_layer(net::Handler inner) {
    return [inner = std::move(inner)](net::Request& request, net::ResponseWriter& writer) {
        // Taken before the inner handler is reached, so OPTIONS never gets that handler's own
        // answer.
        if (request.method == "OPTIONS")
            return cors_preflight(writer);
        return cors_pass(inner, request, writer);
    };
}

Awaitable<void> health_check(net::ResponseWriter& writer) {
    // Built by hand: exactly two members, "status" before "timestamp".
    std::string body = R"({"status":"healthy","timestamp":")";
    // Needs no JSON escaping: the text holds only digits, signs, colons, a "T" and perhaps a
    // point.
    body += rfc3339(std::chrono::system_clock::now());
    body += "\"}";
    net::Response response;
    response.headers.add("content-type", "application/json");
    response.body = std::move(body);
    (void)co_await net::respond(writer, std::move(response));
}

nlohmann::json server_info(const compute::ComputeStore& store) {
    // Both "host" and "server" are present in the body even when the store lacks them; the missing
    // one stays null.
    nlohmann::json host = nullptr;
    if (store.host) {
        host = nlohmann::json::object();
        host["uuid"] = store.host->uuid();
        host["hostname"] = store.host->hostname();
    }
    nlohmann::json server = nullptr;
    if (store.server) {
        const auto& s = *store.server;
        server = nlohmann::json::object();
        server["os_name"] = s.os_name();
        server["hostname"] = s.hostname();
        server["cpu_model"] = s.cpu_model();
        server["cpu_count"] = s.cpu_count();
        server["cpu_speed"] = s.cpu_speed();
        server["ram_mb"] = s.ram_mb();
        server["disks"] = json_list(s.disks());
        server["cdroms"] = json_list(s.cdroms());
        server["ifaces"] = json_list(s.ifaces());
        server["pcis"] = json_list(s.pcis());
    }
    nlohmann::json body = nlohmann::json::object();
    body["host"] = std::move(host);
    body["server"] = std::move(server);
    body["connected"] = store.is_connected();
    KORB_INFO(kLogTarget, "API: Retrieved server information");
    return body;
}

// A string that is not valid UTF-8 comes out with U+FFFD for the bad bytes; the library's default
// handler would throw instead.
std::string server_info_text(const nlohmann::json& info) {
    // Compact, UTF-8 passed through unchanged; nlohmann keeps object members sorted by name.
    return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string server_info_json(const compute::ComputeStore& store) {
    return server_info_text(server_info(store));
}

Awaitable<void> get_server_info(compute::AppState state, net::ResponseWriter& writer) {
    nlohmann::json info;
    {
        // Sending may suspend for as long as the client is slow, so the lock must end with this
        // block; `info` is declared outside to outlive it.
        auto store = state.store->read();
        info = server_info(*store);
    }
    std::string body = server_info_text(info);
    net::Response response;
    response.headers.add("content-type", "application/json");
    response.body = std::move(body);
    (void)co_await net::respond(writer, std::move(response));
}

Awaitable<void> get_vnc_websocket(compute::AppState state, std::string ve_id,
                                  net::ResponseWriter& writer) {
    KORB_INFO(kLogTarget, "API: VNC websocket request for VE: {}", log::escaped(ve_id));
    unsigned status = 200;
    net::Headers headers;
    {
        // `it` is valid only under this lock; just `status` and `headers` leave the block.
        auto store = state.store->read();
        auto it = store->ves.find(ve_id);
        if (it == store->ves.end()) {
            KORB_WARN(kLogTarget, "API: VE not found: {}", log::escaped(ve_id));
            status = 404;
        } else if (it->second.ve().vnc_ws_port() == 0) {
            KORB_WARN(kLogTarget, "API: VNC websocket port not configured for VE: {}",
                      log::escaped(ve_id));
            status = 404;
        } else if (it->second.ve().state() != proto::VeState::RUNNING) {
            KORB_WARN(kLogTarget,
                      "API: VE state is not Running (state: {}) for VNC websocket request: {}",
                      static_cast<std::int32_t>(it->second.ve().state()), log::escaped(ve_id));
            status = 400;
        } else {
            std::string url = fmt::format("http://127.0.0.1:{}", it->second.ve().vnc_ws_port());
            KORB_INFO(kLogTarget, "API: Returning VNC websocket URL: {}", url);
            headers.add("x-vnc-websocket-url", std::move(url));
        }
    }
    co_await send_empty(writer, status, std::move(headers));
}

net::Router create_router(compute::AppState state) {
    // Both store routes hold this one state, which therefore lives as long as either handler does.
    auto shared = std::make_shared<const compute::AppState>(std::move(state));
    net::Router router;
    router.route("/health", net::MethodRoute().get([](net::Request&, net::ResponseWriter& w) {
        return health_check(w);
    }));
    router.route("/server", net::MethodRoute().get([shared](net::Request&, net::ResponseWriter& w) {
        // Each request gets its own copy of the state.
        return get_server_info(*shared, w);
    }));
    router.route("/v1/vnc/{ve_id}",
                 net::MethodRoute().get([shared](net::Request& r, net::ResponseWriter& w) {
                     // The name must match the placeholder in the pattern above, since the result
                     // is dereferenced unchecked.
                     return get_vnc_websocket(*shared, *r.param("ve_id"), w);
                 }));
    // Applied once the three routes are in; routes merged by the caller later stay outside the
    // layer.
    router.layer(&cors_layer);
    return router;
}

}  // namespace korb_agent::app
