#include "tests/support/holding_clients.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "grpc/reflection/v1/reflection.pb.h"
#include "protocol.pb.h"
#include "tests/support/grpc_frame.hpp"

namespace korb_test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kReflectionPath = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

std::shared_ptr<const std::string> framed(const google::protobuf::Message& message) {
    return std::make_shared<const std::string>(frame(message.SerializeAsString()));
}

// A reflection request naming a symbol of nearly 4 MiB: its answer echoes the request and names
// the symbol again in its error text.
std::shared_ptr<const std::string> large_reflection_request() {
    grpc::reflection::v1::ServerReflectionRequest request;
    request.set_file_containing_symbol(std::string(4 * 1024 * 1024 - 64, 's'));
    return framed(request);
}

// An HTTP/1.1 GetVe whose message carries a uuid of nearly 4 MiB, without its last 1 KiB.
std::string http1_body_cut_short() {
    protocol::GetVeRequest request;
    request.set_uuid(std::string(4 * 1024 * 1024 - 64, 'u'));
    const std::string body = frame(request.SerializeAsString());
    const std::string whole =
        "POST /protocol.Compute/GetVe HTTP/1.1\r\nhost: x\r\n"
        "content-type: application/grpc\r\nte: trailers\r\n"
        "content-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    return whole.substr(0, whole.size() - 1024);
}

}  // namespace

const char* HoldingLoad::name() const {
    switch (kind) {
        case Holding::ListVes:
            return "ListVes answers never taken";
        case Holding::GetVe:
            return "GetVe answers never taken";
        case Holding::OpenGetVe:
            return "GetVe requests never ended";
        case Holding::Reflection:
            return "4 MiB reflection answers never taken";
        case Holding::OpenReflection:
            return "4 MiB reflection requests never ended";
        case Holding::Http1Body:
            return "HTTP/1.1 4 MiB bodies cut short";
        case Holding::Subscriptions:
            return "subscriptions reset after their first event";
    }
    return "?";
}

LoadOutcome run_holding_load(H2Crowd& crowd, const HoldingLoad& load, int step,
                             const std::function<void()>& between, std::chrono::seconds stall,
                             const std::string& ve_uuid, std::chrono::milliseconds quiet) {
    const auto began = Clock::now();
    LoadOutcome outcome;

    std::shared_ptr<const std::string> body;
    std::string path;
    bool end_stream = true;
    switch (load.kind) {
        case Holding::ListVes:
            path = "/protocol.Compute/ListVes";
            body = framed(protocol::ListVesRequest());
            break;
        case Holding::GetVe:
        case Holding::OpenGetVe: {
            protocol::GetVeRequest request;
            request.set_uuid(ve_uuid);
            path = "/protocol.Compute/GetVe";
            body = framed(request);
            end_stream = load.kind == Holding::GetVe;
            break;
        }
        case Holding::Reflection:
        case Holding::OpenReflection:
            path = kReflectionPath;
            body = large_reflection_request();
            end_stream = load.kind == Holding::Reflection;
            break;
        case Holding::Subscriptions: {
            protocol::StateEventSubscription request;
            request.set_subscriber_id("left-behind");
            path = "/protocol.Compute/StateEvents";
            body = framed(request);
            break;
        }
        case Holding::Http1Body:
            break;
    }

    // The connections of this load, and the streams each has opened.
    std::vector<std::size_t> conns;
    std::vector<std::vector<std::int32_t>> ids(static_cast<std::size_t>(load.connections));
    for (int c = 0; c < load.connections; ++c) {
        CrowdOptions options;
        if (load.kind == Holding::Http1Body) {
            options.http2 = false;
        } else if (load.kind != Holding::Subscriptions) {
            options.initial_window = 0;
            options.auto_window = false;
        }
        conns.push_back(crowd.connect(options));
    }

    // Each wait lasts as long as the load moves; once one has found it stalled, the others
    // wait no more.
    bool moving = true;
    const auto wait = [&](const std::function<bool()>& done) {
        moving = moving && crowd.run_while_progressing(conns, done, stall);
        return moving;
    };
    // Subscriptions whose first event has begun to come are reset.
    const auto reset_subscriptions = [&] {
        if (load.kind != Holding::Subscriptions)
            return;
        for (std::size_t k = 0; k < conns.size(); ++k) {
            for (auto id : ids[k]) {
                const auto& s = crowd.stream(conns[k], id);
                if (s.end == StreamEnd::Open && s.data > 0)
                    crowd.reset(conns[k], id, NGHTTP2_CANCEL);
            }
        }
    };

    if (load.kind == Holding::Http1Body) {
        const std::string request = http1_body_cut_short();
        for (auto c : conns)
            crowd.send(c, request);
    } else {
        for (int sent = 0; sent < load.streams; sent += step) {
            const int n = std::min(step, load.streams - sent);
            for (std::size_t k = 0; k < conns.size(); ++k) {
                if (crowd.ended(conns[k]))
                    continue;
                for (int i = 0; i < n; ++i)
                    ids[k].push_back(crowd.request(conns[k], path, kGrpcFields, body, end_stream));
            }
            // The step goes out before the next one is queued.
            (void)wait([&] {
                reset_subscriptions();
                return std::all_of(conns.begin(), conns.end(), [&](std::size_t c) {
                    return crowd.ended(c) || crowd.unsent(c) == 0;
                });
            });
            if (between)
                between();
        }
    }

    // Where each kind of load leaves its streams.
    const auto every_stream = [&](auto done) {
        for (std::size_t k = 0; k < conns.size(); ++k) {
            if (crowd.ended(conns[k]))
                continue;
            for (auto id : ids[k]) {
                const auto& s = crowd.stream(conns[k], id);
                if (s.end == StreamEnd::Open && !done(conns[k], id, s))
                    return false;
            }
        }
        return true;
    };
    switch (load.kind) {
        case Holding::ListVes:
        case Holding::GetVe:
        case Holding::OpenGetVe: {
            // Their handlers may wait for room, so that no answer comes: a last, whole request on
            // each connection, once answered or refused, shows that the agent has taken in every
            // stream before it (it reads a connection's frames in order).
            protocol::GetVeRequest request;
            request.set_uuid(ve_uuid);
            const auto whole = framed(request);
            std::vector<std::int32_t> barriers;
            for (auto c : conns) {
                barriers.push_back(crowd.ended(c) ? 0
                                                  : crowd.request(c, "/protocol.Compute/GetVe",
                                                                  kGrpcFields, whole));
            }
            outcome.complete = wait([&] {
                for (std::size_t k = 0; k < conns.size(); ++k) {
                    const auto& s = crowd.stream(conns[k], barriers[k]);
                    if (barriers[k] != 0 && !crowd.ended(conns[k]) && !s.head &&
                        s.end == StreamEnd::Open)
                        return false;
                }
                return true;
            });
            break;
        }
        case Holding::Reflection:
        case Holding::OpenReflection:
            // The answer's head comes as the call begins; the request is the load.
            outcome.complete = wait([&] {
                return every_stream([&](std::size_t c, std::int32_t id, const CrowdStream& s) {
                    return s.head && crowd.request_sent(c, id);
                });
            });
            break;
        case Holding::Http1Body:
            outcome.complete = wait([&] {
                return std::all_of(conns.begin(), conns.end(), [&](std::size_t c) {
                    return crowd.ended(c) || crowd.untaken(c) == 0;
                });
            });
            break;
        case Holding::Subscriptions:
            outcome.complete = wait([&] {
                reset_subscriptions();
                return every_stream(
                    [](std::size_t, std::int32_t, const CrowdStream&) { return false; });
            });
            break;
    }
    // What the agent does with what it has received: given `quiet` to take it in, as long as
    // something still changes (for `stall` at most).
    if (outcome.complete && quiet.count() > 0)
        (void)crowd.run_until_quiet(conns, quiet, stall);
    if (between)
        between();
    for (auto c : conns) {
        outcome.tally += crowd.tally(c);
        outcome.connections_ended += crowd.ended(c) ? 1 : 0;
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return outcome;
}

}  // namespace korb_test
