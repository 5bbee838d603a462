// Clients that make the agent hold memory for them: connections that take nothing of their
// answers (a receive window of 0), requests that never end, request bodies that stop short,
// subscriptions left behind. Each load opens its connections on an `H2Crowd` and sends its
// requests in steps, so that the agent meets them as a stream of work and not as one burst; a
// test or a benchmark calls its ordinary client between the steps and measures the agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "tests/support/h2_crowd.hpp"

namespace korb_test {

enum class Holding {
    ListVes,         // ListVes answers (one encoding shared by every call), never taken
    GetVe,           // GetVe answers (each its own), never taken
    OpenGetVe,       // GetVe requests whose stream never ends (HEADERS and the message, no end)
    Reflection,      // reflection requests of 4 MiB, their answers (some 8 MiB) never taken
    OpenReflection,  // the same, the request stream never ended
    Http1Body,       // HTTP/1.1 GetVe requests of 4 MiB, sent but for their last 1 KiB
    Subscriptions,   // StateEvents subscriptions, reset once their first event has begun to come
};

struct HoldingLoad {
    Holding kind;
    int connections;
    int streams;  // per connection (Http1Body: 1)
    const char* name() const;
};

struct LoadOutcome {
    CrowdTally tally;
    std::size_t connections_ended = 0;  // by the agent
    double seconds = 0;
    // Every stream came to what the load waits for, the load never standing still for the
    // stall given.
    bool complete = false;
};

// Runs `load` against the agent behind `crowd`: its connections are added to the crowd, their
// requests sent `step` at a time on each connection, `between()` called after every step and at
// the end. Returns once every stream has come where the load leaves it: the agent has taken in
// every stream (a last, whole request on each connection is answered or refused after them); a
// reflection request has gone out whole and its answer begun; a body that stops short has reached
// the agent's socket; a subscription was reset after its first bytes. It takes as long as the
// machine needs, and gives up (not `complete`) only once nothing has come, been taken or ended
// on the load's connections for `stall`. Then, when `quiet` is not 0, until nothing has changed
// for that long (for what the agent still does with what it has received; `stall` at most). The
// crowd keeps the connections open.
LoadOutcome run_holding_load(H2Crowd& crowd, const HoldingLoad& load, int step,
                             const std::function<void()>& between, std::chrono::seconds stall,
                             const std::string& ve_uuid,
                             std::chrono::milliseconds quiet = std::chrono::milliseconds(0));

}  // namespace korb_test
