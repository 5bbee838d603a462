// Unit: agent/net/http2_frames.hpp: the header block gate (what a client sends goes to the
// session in order, a header block only once its last frame has come, and what a block in
// progress holds counts in the connection's budget), and the marks that tell the answers a client
// has taken from the bytes it has taken.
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
            const auto taken = gate.receive(read.bytes, [&](std::string_view part) {
                passed.append(part);
                return true;
            });
            EXPECT_EQ(taken, net::HeaderBlockGate::Outcome::Passed);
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
    EXPECT_EQ(gate.receive(kPreface + kData + kOpen, pass), net::HeaderBlockGate::Outcome::Passed);
    EXPECT_EQ(gate.receive(kMore.substr(0, 9), pass), net::HeaderBlockGate::Outcome::TooLarge);
    EXPECT_EQ(passed, kPreface + kData + kOpen.substr(0, 9));
    // A single frame larger than a frame may be is the session's to refuse: it passes.
    net::HeaderBlockGate other(1500, budget_);
    passed.clear();
    const std::string huge = korb_test::h2_frame(NGHTTP2_HEADERS, 0, 1, std::string(20'000, 'h'));
    EXPECT_EQ(other.receive(kPreface + huge.substr(0, 5000), pass),
              net::HeaderBlockGate::Outcome::Passed);
    EXPECT_EQ(passed, kPreface + huge.substr(0, 5000));
    EXPECT_FALSE(other.in_progress());
}

// A block comes whole within its limits: its frames' headers count with their payloads, and it
// comes in a HEADERS frame and 8 CONTINUATION frames at most, as the session takes it; a block of
// empty frames is refused at the frame beyond them, whether they come at once or one by one.
TEST_F(Gate, ABlockOfMoreBytesOnTheWireOrMoreFramesIsRefused) {
    const auto frame = [](std::uint8_t type, bool last, std::size_t payload) {
        return korb_test::h2_frame(type, last ? NGHTTP2_FLAG_END_HEADERS : 0, 3,
                                   std::string(payload, 'p'));
    };
    // A block of `frames` frames of `payload` bytes each, the last ending it when `ends`.
    const auto block = [&](std::size_t frames, std::size_t payload, bool ends) {
        std::string out = frame(NGHTTP2_HEADERS, ends && frames == 1, payload);
        for (std::size_t i = 1; i < frames; ++i)
            out += frame(NGHTTP2_CONTINUATION, ends && i + 1 == frames, payload);
        return out;
    };
    struct Case {
        const char* what;
        std::size_t most;
        std::string bytes;
        bool one_by_one;  // each frame's bytes in a read of their own
        net::HeaderBlockGate::Outcome taken;
    };
    const std::vector<Case> cases = {
        {"nine frames, the last ending the block", 64 * 1024, block(9, 0, true), false,
         net::HeaderBlockGate::Outcome::Passed},
        {"empty frames beyond nine, at once", 64 * 1024, block(10, 0, false), false,
         net::HeaderBlockGate::Outcome::TooLarge},
        {"empty frames beyond nine, one by one", 64 * 1024, block(10, 0, false), true,
         net::HeaderBlockGate::Outcome::TooLarge},
        {"a byte a frame beyond nine", 64 * 1024, block(10, 1, false), true,
         net::HeaderBlockGate::Outcome::TooLarge},
        {"payloads within the bytes, with their headers beyond them", 1500,
         frame(NGHTTP2_HEADERS, false, 1400) + frame(NGHTTP2_CONTINUATION, true, 90), false,
         net::HeaderBlockGate::Outcome::TooLarge},
        {"payloads and headers within the bytes", 1500,
         frame(NGHTTP2_HEADERS, false, 1400) + frame(NGHTTP2_CONTINUATION, true, 82), false,
         net::HeaderBlockGate::Outcome::Passed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::HeaderBlockGate gate(c.most, budget_);
        std::string passed;
        const auto pass = [&](std::string_view part) {
            passed.append(part);
            return true;
        };
        auto taken = gate.receive(kPreface, pass);
        for (std::size_t at = 0;
             at < c.bytes.size() && taken == net::HeaderBlockGate::Outcome::Passed;) {
            // A frame at a time: its header, then its payload.
            const std::size_t n =
                c.one_by_one ? 9 + ((std::size_t{static_cast<std::uint8_t>(c.bytes[at + 1])} << 8) |
                                    static_cast<std::uint8_t>(c.bytes[at + 2]))
                             : c.bytes.size();
            taken = gate.receive(std::string_view(c.bytes).substr(at, n), pass);
            at += n;
        }
        EXPECT_EQ(taken, c.taken);
        if (c.taken == net::HeaderBlockGate::Outcome::Passed) {
            EXPECT_EQ(passed, kPreface + c.bytes);
            EXPECT_FALSE(gate.in_progress());
        } else {
            // The block never reaches the session whole.
            EXPECT_LT(passed.size(), kPreface.size() + c.bytes.size());
        }
    }
}

// The session failing on what it was given stops the gate.
TEST_F(Gate, WhatTheSessionRefusesStopsIt) {
    net::HeaderBlockGate gate(64 * 1024, budget_);
    int calls = 0;
    const auto refuse = [&](std::string_view) {
        ++calls;
        return false;
    };
    EXPECT_EQ(gate.receive(kPreface + kOpen.substr(0, 20), refuse),
              net::HeaderBlockGate::Outcome::Stopped);
    EXPECT_EQ(calls, 1);
}

// Of the bytes a client has taken, the answers' bytes: those of each write taken whole, and of a
// write taken in part what goes beyond its other frames. However many writes of a few bytes a
// client leaves untaken, the marks stay few, and what they tell stays at most what was taken.
TEST(AnswerMarks, TellTheAnswersTakenAndStayFewWhateverIsLeftUntaken) {
    net::AnswerMarks marks;
    // Three writes: 100 bytes (60 of answers), 50 (none), 200 (150).
    marks.wrote(100, 60);
    marks.wrote(150, 60);
    marks.wrote(350, 210);
    EXPECT_EQ(marks.taken(0), 0u);
    EXPECT_EQ(marks.taken(30), 0u);  // its other 40 bytes first
    EXPECT_EQ(marks.taken(70), 30u);
    EXPECT_EQ(marks.taken(120), 60u);  // the second write has none
    EXPECT_EQ(marks.taken(250), 110u);
    EXPECT_EQ(marks.taken(350), 210u);
    EXPECT_EQ(marks.size(), 0u);
    // 100,000 writes of 9 bytes (acknowledgements), none taken, then one of answers.
    std::size_t end = 350;
    for (int i = 0; i < 100'000; ++i)
        marks.wrote(end += 9, 210);
    marks.wrote(end += 1000, 1210);
    EXPECT_LE(marks.size(), net::AnswerMarks::kMostMarks);
    std::size_t before = 210;
    for (std::size_t taken = 350; taken <= end; taken += 997) {
        const std::size_t answers = marks.taken(taken);
        EXPECT_GE(answers, before);
        EXPECT_LE(answers, 210 + (taken > end - 1000 ? taken - (end - 1000) : 0));
        before = answers;
    }
    EXPECT_EQ(marks.taken(end), 1210u);
}

}  // namespace
