// Unit: agent/net/http2_frames.hpp, the header block gate: what a client sends goes to the
// session in order, a header block only once its last frame has come, and what a block in
// progress holds counts in the connection's budget.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <vector>

#include "agent/net/budget.hpp"
#include "agent/net/http2_frames.hpp"
#include "tests/support/h2_frames.hpp"

namespace net = korb_agent::net;

namespace {

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

const std::string kSettings = korb_test::h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
const std::string kData = korb_test::h2_frame(NGHTTP2_DATA, 0, 1, std::string(300, 'd'));
const std::string kHeaders =
    korb_test::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "HHHH");
const std::string kOpen = korb_test::h2_frame(NGHTTP2_HEADERS, 0, 3, std::string(1000, 'a'));
const std::string kMore = korb_test::h2_frame(NGHTTP2_CONTINUATION, 0, 3, std::string(1000, 'b'));
const std::string kEnd =
    korb_test::h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 3, "cc");

net::TransportLimits counting_only() {
    net::TransportLimits limits;
    limits.connection_charge = 0;
    limits.publish_step = 0;
    return limits;
}

class Gate : public ::testing::Test {
  protected:
    net::TransportLimits limits_ = counting_only();
    boost::asio::io_context io_;
    net::ServerBudget server_{limits_, boost::asio::make_strand(io_)};
    net::ConnectionBudget budget_{server_, limits_, boost::asio::make_strand(io_)};
};

// Each read, and what has gone to the session once it is taken.
struct Read {
    std::string bytes;
    std::string passed;  // in all, so far
    bool in_progress;
};

TEST_F(Gate, BlocksGoToTheSessionWholeAndEverythingElseAsItComes) {
    const std::string open_head = kOpen.substr(0, 9);
    struct Case {
        const char* what;
        std::vector<Read> reads;
    };
    const std::vector<Case> cases = {
        {"a block within one read passes at once",
         {{kPreface + kSettings + kHeaders + kData, kPreface + kSettings + kHeaders + kData,
           false}}},
        {"a block of three frames within one read passes at once",
         {{kPreface + kOpen + kMore + kEnd, kPreface + kOpen + kMore + kEnd, false}}},
        {"a block whose last frame comes later is held from its payload on",
         {{kPreface + kSettings + kOpen + kMore, kPreface + kSettings + open_head, true},
          {kEnd + kData, kPreface + kSettings + kOpen + kMore + kEnd + kData, false}}},
        {"a block cut within a payload, and within a frame's header",
         {{kPreface + kOpen.substr(0, 500), kPreface + open_head, true},
          {kOpen.substr(500) + kMore + kEnd.substr(0, 4), kPreface + open_head, true},
          {kEnd.substr(4), kPreface + kOpen + kMore + kEnd, false}}},
        {"a frame's header cut before its kind is known",
         {{kPreface + kData + kOpen.substr(0, 4), kPreface + kData + kOpen.substr(0, 4), false},
          {kOpen.substr(4) + kEnd, kPreface + kData + kOpen + kEnd, false}}},
        {"data passes as it comes",
         {{kPreface + kData.substr(0, 100), kPreface + kData.substr(0, 100), false},
          {kData.substr(100), kPreface + kData, false}}},
        {"a frame that cannot continue the block lets what was held go first, in order",
         {{kPreface + kOpen, kPreface + open_head, true},
          {kData, kPreface + kOpen + kData, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::HeaderBlockGate gate(64 * 1024, budget_);
        std::string passed;
        for (const auto& read : c.reads) {
            const auto taken = gate.take(read.bytes, [&](std::string_view part) {
                passed.append(part);
                return true;
            });
            EXPECT_EQ(taken, net::HeaderBlockGate::Taken::Passed);
            EXPECT_EQ(passed, read.passed);
            EXPECT_EQ(gate.in_progress(), read.in_progress);
            // What it holds counts, and only while it holds it.
            if (read.in_progress) {
                EXPECT_GE(gate.held(), 1u);
                EXPECT_GE(budget_.held(), gate.held());
            } else {
                EXPECT_EQ(budget_.held(), 0u);
            }
        }
    }
    EXPECT_EQ(server_.total(), 0u);
}

// A block that carries more than the gate takes is refused as its frame's header comes, before
// any of its payload is held; whatever came before it has gone on.
TEST_F(Gate, ABlockBeyondItsLimitIsRefused) {
    net::HeaderBlockGate gate(1500, budget_);
    std::string passed;
    const auto pass = [&](std::string_view part) {
        passed.append(part);
        return true;
    };
    EXPECT_EQ(gate.take(kPreface + kData + kOpen, pass), net::HeaderBlockGate::Taken::Passed);
    EXPECT_EQ(gate.take(kMore.substr(0, 9), pass), net::HeaderBlockGate::Taken::TooLarge);
    EXPECT_EQ(passed, kPreface + kData + kOpen.substr(0, 9));
    // A single frame larger than a frame may be is the session's to refuse: it passes.
    net::HeaderBlockGate other(1500, budget_);
    passed.clear();
    const std::string huge = korb_test::h2_frame(NGHTTP2_HEADERS, 0, 1, std::string(20'000, 'h'));
    EXPECT_EQ(other.take(kPreface + huge.substr(0, 5000), pass),
              net::HeaderBlockGate::Taken::Passed);
    EXPECT_EQ(passed, kPreface + huge.substr(0, 5000));
    EXPECT_FALSE(other.in_progress());
}

// The session failing on what it was given stops the gate.
TEST_F(Gate, WhatTheSessionRefusesStopsIt) {
    net::HeaderBlockGate gate(64 * 1024, budget_);
    int calls = 0;
    const auto refuse = [&](std::string_view) {
        ++calls;
        return false;
    };
    EXPECT_EQ(gate.take(kPreface + kOpen.substr(0, 20), refuse),
              net::HeaderBlockGate::Taken::Stopped);
    EXPECT_EQ(calls, 1);
}

}  // namespace
