// Unit: agent/net/http2_frames.hpp: the header block gate (what a client sends goes to the
// session in order, a header block only once its last frame has come, and what a block in
// progress holds counts in the connection's budget), the count of a block's fields before it is
// decoded, the hold of new work (and the resets of streams never opened that it drops), the
// judgement of a client's premature resets, and the marks that tell the answers a client has taken
// from the bytes it has taken.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <random>
#include <string>
#include <vector>

#include "agent/net/budget.hpp"
#include "agent/net/http2_frames.hpp"
#include "tests/support/h2_frames.hpp"

#include <limits>
#include <utility>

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
        net::HeaderBlockGate gate({64 * 1024, 1000}, budget_);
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
    net::HeaderBlockGate gate({1500, 1000}, budget_);
    std::string passed;
    const auto pass = [&](std::string_view part) {
        passed.append(part);
        return true;
    };
    EXPECT_EQ(gate.receive(kPreface + kData + kOpen, pass), net::HeaderBlockGate::Outcome::Passed);
    EXPECT_EQ(gate.receive(kMore.substr(0, 9), pass), net::HeaderBlockGate::Outcome::TooLarge);
    EXPECT_EQ(passed, kPreface + kData + kOpen.substr(0, 9));
    // A single frame larger than a frame may be is the session's to refuse: it passes.
    net::HeaderBlockGate other({1500, 1000}, budget_);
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
        net::HeaderBlockGate gate({c.most, 1000}, budget_);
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
    net::HeaderBlockGate gate({64 * 1024, 1000}, budget_);
    int calls = 0;
    const auto refuse = [&](std::string_view) {
        ++calls;
        return false;
    };
    EXPECT_EQ(gate.receive(kPreface + kOpen.substr(0, 20), refuse),
              net::HeaderBlockGate::Outcome::Stopped);
    EXPECT_EQ(calls, 1);
}

// The fields of a block, counted as its bytes come, however they are cut: nghttp2's own encoder
// makes the blocks (indexed fields, literals with and without indexing, never indexed, Huffman's
// code or not, table size updates), and the count is the fields encoded, byte by byte or at once.
TEST(HpackFieldCount, CountsWhatTheDecoderWillMakeOfABlock) {
    nghttp2_hd_deflater* deflater = nullptr;
    ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
    std::mt19937 random(7);
    for (int block = 0; block < 200; ++block) {
        // A table size update at the start of some blocks.
        if (block % 17 == 5) {
            ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater, block % 2 ? 1024 : 4096), 0);
        }
        std::vector<std::string> names, values;
        std::vector<nghttp2_nv> nva;
        const std::size_t n = random() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            const auto pick = random() % 5;
            names.push_back(pick == 0 ? ":path" : "x-field-" + std::to_string(random() % 8));
            // Short and long values, some repeated (then indexed), some of 300 bytes or more.
            const std::size_t length = pick == 4 ? 300 + random() % 5000 : random() % 4;
            values.push_back(std::string(length, static_cast<char>('a' + random() % 3)));
        }
        for (std::size_t i = 0; i < n; ++i) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()),
                           reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(),
                           values[i].size(),
                           static_cast<std::uint8_t>(random() % 4 == 0 ? NGHTTP2_NV_FLAG_NO_INDEX
                                                                       : NGHTTP2_NV_FLAG_NONE)});
        }
        std::vector<std::uint8_t> out(nghttp2_hd_deflate_bound(deflater, nva.data(), n));
        const auto len = nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), nva.data(), n);
        ASSERT_GE(len, 0);
        net::HpackFieldCount whole, byte_by_byte;
        whole.feed(out.data(), static_cast<std::size_t>(len));
        for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i)
            byte_by_byte.feed(out.data() + i, 1);
        EXPECT_EQ(whole.fields(), n) << "block " << block;
        EXPECT_EQ(byte_by_byte.fields(), n) << "block " << block;
        EXPECT_EQ(whole.longest_string(), byte_by_byte.longest_string());
    }
    nghttp2_hd_deflate_del(deflater);
}

// The forms an encoder seldom makes: integers beyond their prefixes, a literal whose name is
// indexed beyond 4 bits, a table size update of many bytes, and lengths as a client may announce
// them, beyond what a decoder takes.
TEST(HpackFieldCount, IntegersBeyondTheirPrefixesAndLongStrings) {
    using korb_test::hpack_int;
    const auto count = [](const std::string& block) {
        net::HpackFieldCount c;
        c.feed(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        return std::make_pair(c.fields(), c.longest_string());
    };
    struct Case {
        const char* what;
        std::string block;
        std::size_t fields;
        std::uint64_t longest;
    };
    const std::string value(200, 'v');
    const std::vector<Case> cases = {
        {"indexed fields", "\x82\x86\x84", 3, 0},
        {"an index beyond 7 bits", hpack_int(1000, 7, 0x80) + "\xbe", 2, 0},
        {"a table size update", hpack_int(4096, 5, 0x20) + "\x82", 1, 0},
        {"a literal, its name indexed beyond 6 bits",
         hpack_int(300, 6, 0x40) + "\x03"
                                   "abc",
         1, 3},
        {"never indexed, its name indexed beyond 4 bits",
         hpack_int(20, 4, 0x10) + hpack_int(200, 7, 0) + value, 1, 200},
        {"a new name and a value of 200 bytes", "\x40\x01n" + hpack_int(200, 7, 0x80) + value, 1,
         200},
        {"empty strings", std::string("\x00\x00\x00", 3), 1, 0},
        {"a value announced beyond the decoder", "\x0f\x2f" + hpack_int(70'000, 7, 0x80), 1,
         70'000},
        {"a length that cannot be", std::string("\x00\x7f", 2) + std::string(12, '\xff') + "\x01",
         1, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [fields, longest] = count(c.block);
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(longest, c.longest);
    }
}

// A block that makes more fields than the gate takes is refused as they come, whether its frames
// come at once or one by one, and none of it is held or passed once they have; a HEADERS frame's
// pad length, priority and padding hold no fields; the limit counts the fields of each block on
// its own.
TEST_F(Gate, ABlockOfMoreFieldsIsRefusedBeforeItIsDecoded) {
    const auto refs = [](std::size_t n) { return std::string(n, '\xbe'); };
    // A HEADERS frame, padded (its padding of bytes that would be fields) and with a priority.
    const auto padded = [](std::uint32_t stream, const std::string& fragment, bool ends) {
        std::string payload =
            "\x10" + std::string("\x00\x00\x00\x00\x10", 5) + fragment + std::string(16, '\x82');
        return korb_test::h2_frame(
            NGHTTP2_HEADERS,
            NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY | (ends ? NGHTTP2_FLAG_END_HEADERS : 0),
            stream, payload);
    };
    const auto cont = [](std::uint32_t stream, const std::string& fragment, bool ends) {
        return korb_test::h2_frame(NGHTTP2_CONTINUATION, ends ? NGHTTP2_FLAG_END_HEADERS : 0,
                                   stream, fragment);
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool one_by_one;
        net::HeaderBlockGate::Outcome taken;
    };
    const std::vector<Case> cases = {
        {"100 fields, padded", padded(1, refs(100), true), false,
         net::HeaderBlockGate::Outcome::Passed},
        {"two blocks of 100 fields", padded(1, refs(100), true) + padded(3, refs(100), true), false,
         net::HeaderBlockGate::Outcome::Passed},
        {"101 fields in three frames, at once",
         padded(1, refs(50), false) + cont(1, refs(50), false) + cont(1, refs(1), true), false,
         net::HeaderBlockGate::Outcome::TooLarge},
        {"101 fields in three frames, one by one",
         padded(1, refs(50), false) + cont(1, refs(50), false) + cont(1, refs(1), true), true,
         net::HeaderBlockGate::Outcome::TooLarge},
        {"16,000 fields in one frame", padded(1, refs(16'000), true), false,
         net::HeaderBlockGate::Outcome::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::HeaderBlockGate gate({64 * 1024, 100}, budget_);
        std::string passed;
        const auto pass = [&](std::string_view part) {
            passed.append(part);
            return true;
        };
        auto taken = gate.receive(kPreface + kData, pass);
        for (std::size_t at = 0;
             at < c.bytes.size() && taken == net::HeaderBlockGate::Outcome::Passed;) {
            const std::size_t n =
                c.one_by_one ? 9 + ((std::size_t{static_cast<std::uint8_t>(c.bytes[at + 1])} << 8) |
                                    static_cast<std::uint8_t>(c.bytes[at + 2]))
                             : c.bytes.size();
            taken = gate.receive(std::string_view(c.bytes).substr(at, n), pass);
            at += n;
        }
        EXPECT_EQ(taken, c.taken);
        if (c.taken == net::HeaderBlockGate::Outcome::Passed) {
            EXPECT_EQ(passed, kPreface + kData + c.bytes);
        } else {
            EXPECT_EQ(gate.crossed(), net::HeaderBlockGate::Crossed::Fields);
            // Nothing of the block's fields went on: at most its first frame's header.
            EXPECT_LE(passed.size(), kPreface.size() + kData.size() + 9);
        }
    }
}

// While new streams wait, what would open one is kept, and with it every later header block and
// every frame of a stream it keeps a frame of; what the streams open already need passes ahead of
// it (their DATA, window updates and resets, PINGs, SETTINGS); once new streams are taken again,
// what was kept goes on in the order it came. However the bytes are cut, the same goes on.
TEST_F(Gate, NewWorkIsKeptWhileNewStreamsWaitAndTheRestPasses) {
    using korb_test::h2_frame;
    const auto headers = [](std::uint32_t id, std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS) {
        return h2_frame(NGHTTP2_HEADERS, flags, id, "\x82\x86\x84");
    };
    const std::string open1 = headers(1);
    const std::string data1 = h2_frame(NGHTTP2_DATA, 0, 1, std::string(100, 'd'));
    const std::string wu1 = h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 1, std::string("\0\0\1\0", 4));
    const std::string wu0 = h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\1\0", 4));
    const std::string ping = h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
    const std::string open3 = headers(3, 0);  // its block goes on in a CONTINUATION
    const std::string cont3 =
        h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 3, std::string(50, 'c'));
    const std::string data3 = h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 3, "x");
    const std::string wu3 = h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 3, std::string("\0\0\1\0", 4));
    const std::string trailers1 = headers(1, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM);
    const std::string rst1 = h2_frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4));
    const std::string open5 = headers(5);
    // Stream 1 opens before new streams wait; then what comes while they do.
    const std::string before = kPreface + kSettings + open1;
    const std::string during =
        data1 + open3 + cont3 + wu1 + ping + data3 + wu0 + wu3 + trailers1 + rst1 + open5;
    const std::string passes = data1 + wu1 + ping + wu0;
    const std::string kept = open3 + cont3 + data3 + wu3 + trailers1 + rst1 + open5;
    for (std::size_t cut = 1; cut <= during.size(); cut += 7) {
        SCOPED_TRACE(cut);
        net::NewWorkHold hold(budget_);
        std::string passed;
        const auto pass = [&](std::string_view part) {
            passed.append(part);
            return true;
        };
        bool waiting = false;
        const auto holding = [&](std::int32_t) { return waiting; };
        ASSERT_TRUE(hold.receive(before, holding, pass));
        EXPECT_EQ(passed, before);
        waiting = true;
        for (std::size_t at = 0; at < during.size(); at += cut)
            ASSERT_TRUE(hold.receive(std::string_view(during).substr(at, cut), holding, pass));
        EXPECT_EQ(passed, before + passes);
        EXPECT_EQ(hold.kept(), kept.size());
        EXPECT_GE(budget_.held(), kept.size());
        // Released while new streams may open again, but only one: what follows the next
        // stream's opening frame is kept again.
        int opens = 1;
        const auto one_more = [&](std::int32_t) { return opens-- <= 0; };
        ASSERT_TRUE(hold.release(one_more, pass));
        EXPECT_EQ(passed, before + passes + open3 + cont3 + data3 + wu3 + trailers1 + rst1);
        EXPECT_EQ(hold.kept(), open5.size());
        waiting = false;
        ASSERT_TRUE(hold.release(holding, pass));
        EXPECT_EQ(passed, before + passes + kept);
        EXPECT_FALSE(hold.keeps());
        EXPECT_EQ(budget_.held(), 0u);
        // Nothing waits any more: the streams it opened are open.
        ASSERT_TRUE(hold.receive(data3 + headers(7), holding, pass));
        EXPECT_EQ(passed, before + passes + kept + data3 + headers(7));
    }
}

// Whatever comes (header blocks, DATA, window updates, resets and priorities of open streams,
// PINGs, SETTINGS, the client's GOAWAY), however it is cut and whenever new streams wait or are
// taken again, what goes on is what came, the session's order kept: each stream's frames in order
// and none before the header block that opens it, header blocks whole and in order, none of them
// after a GOAWAY sent after it, every frame once; but for the resets of streams not opened yet,
// each dropped and told once.
TEST_F(Gate, WhatIsKeptAndWhatPassesKeepTheSessionsOrder) {
    using korb_test::h2_frame;
    struct Frame {
        std::uint8_t type;
        std::uint8_t flags;
        std::uint32_t stream;
        std::string payload;
        bool dropped = false;
    };
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // What a client sends: streams opened in order (some of their blocks in several
        // frames), their DATA, window updates, trailers, resets and priorities, the
        // connection's own frames, and at times its GOAWAY to end it.
        std::vector<Frame> frames;
        std::vector<std::uint32_t> open;
        std::uint32_t next = 1;
        for (int i = 0; i < 60; ++i) {
            const auto pick = random() % 11;
            if (pick == 10 && i > 40) {
                // The client's end: its GOAWAY, then nothing but the frames of its open streams.
                frames.push_back({NGHTTP2_GOAWAY, 0, 0, std::string(8, '\0')});
                break;
            }
            if (pick == 0 || open.empty()) {
                const bool split = random() % 3 == 0;
                frames.push_back({NGHTTP2_HEADERS,
                                  static_cast<std::uint8_t>(split ? 0 : NGHTTP2_FLAG_END_HEADERS),
                                  next, "\x82\x86"});
                if (split)
                    frames.push_back(
                        {NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, next, "\x84"});
                open.push_back(next);
                next += 2;
            } else {
                const std::uint32_t stream = open[random() % open.size()];
                if (pick == 1)
                    frames.push_back({NGHTTP2_DATA, 0, stream, std::string(random() % 50, 'd')});
                else if (pick == 2)
                    frames.push_back(
                        {NGHTTP2_WINDOW_UPDATE, 0, stream, std::string("\0\0\1\0", 4)});
                else if (pick == 3)
                    frames.push_back({NGHTTP2_HEADERS,
                                      NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
                                      "\x82"});
                else if (pick == 4)
                    frames.push_back({NGHTTP2_PING, 0, 0, std::string(8, 'p')});
                else if (pick == 5)
                    frames.push_back({NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\1\0", 4)});
                else if (pick == 6)
                    frames.push_back({NGHTTP2_RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4)});
                else if (pick == 7)
                    frames.push_back({NGHTTP2_PRIORITY, 0, stream, std::string("\0\0\0\0\x10", 5)});
                else if (pick == 8)
                    frames.push_back({NGHTTP2_SETTINGS, 0, 0, ""});
                else  // a stream not opened yet, which may open later
                    frames.push_back({NGHTTP2_RST_STREAM, 0,
                                      next + 2 * static_cast<std::uint32_t>(random() % 3),
                                      std::string("\0\0\0\x08", 4), true});
            }
        }
        std::string bytes = kPreface;
        std::vector<std::string> sent;
        std::size_t dropped = 0;
        for (const auto& f : frames) {
            const std::string frame = h2_frame(f.type, f.flags, f.stream, f.payload);
            bytes += frame;
            if (f.dropped)
                ++dropped;
            else
                sent.push_back(frame);
        }
        std::erase_if(frames, [](const Frame& f) { return f.dropped; });
        net::NewWorkHold hold(budget_);
        std::size_t told = 0;
        hold.on_idle_reset([&](std::int32_t) { return ++told > 0; });
        std::string passed;
        const auto pass = [&](std::string_view part) {
            passed.append(part);
            return true;
        };
        // New streams wait, or do not; or a few more may open (`allowed`), then they wait.
        bool waiting = false;
        int allowed = -1;
        const auto holding = [&](std::int32_t) {
            if (waiting || allowed == 0)
                return true;
            if (allowed > 0)
                --allowed;
            return false;
        };
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min<std::size_t>(1 + random() % 40, bytes.size() - at);
            ASSERT_TRUE(hold.receive(std::string_view(bytes).substr(at, n), holding, pass));
            at += n;
            if (random() % 4 == 0) {
                waiting = !waiting;
                if (!waiting) {
                    allowed = random() % 2 == 0 ? -1 : static_cast<int>(random() % 3);
                    ASSERT_TRUE(hold.release(holding, pass));
                }
            }
        }
        waiting = false;
        allowed = -1;
        ASSERT_TRUE(hold.release(holding, pass));
        EXPECT_EQ(told, dropped);
        ASSERT_EQ(passed.size(), bytes.size() - 13 * dropped);
        // Split what went on into frames again, and check the order.
        ASSERT_EQ(passed.substr(0, kPreface.size()), kPreface);
        std::vector<std::string> out;
        for (std::size_t at = kPreface.size(); at < passed.size();) {
            const std::size_t length =
                (std::size_t{static_cast<std::uint8_t>(passed[at])} << 16) |
                (std::size_t{static_cast<std::uint8_t>(passed[at + 1])} << 8) |
                static_cast<std::uint8_t>(passed[at + 2]);
            out.push_back(passed.substr(at, 9 + length));
            at += 9 + length;
        }
        ASSERT_EQ(out.size(), sent.size());
        // Where each sent frame went (frames alike are matched in their order).
        std::vector<std::size_t> where(sent.size());
        std::vector<bool> used(out.size(), false);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            std::size_t j = 0;
            while (j < out.size() && (used[j] || out[j] != sent[i]))
                ++j;
            ASSERT_LT(j, out.size()) << "frame " << i << " did not go on";
            used[j] = true;
            where[i] = j;
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            for (std::size_t k = i + 1; k < frames.size(); ++k) {
                const bool same_stream =
                    frames[i].stream != 0 && frames[i].stream == frames[k].stream;
                const bool blocks =
                    (frames[i].type == NGHTTP2_HEADERS || frames[i].type == NGHTTP2_CONTINUATION) &&
                    (frames[k].type == NGHTTP2_HEADERS || frames[k].type == NGHTTP2_CONTINUATION);
                // The client's GOAWAY ends what it sent before: no header block before it goes
                // on after it.
                const bool before_goaway =
                    frames[k].type == NGHTTP2_GOAWAY &&
                    (frames[i].type == NGHTTP2_HEADERS || frames[i].type == NGHTTP2_CONTINUATION);
                if (same_stream || blocks || before_goaway) {
                    EXPECT_LT(where[i], where[k]) << "frames " << i << " and " << k;
                }
            }
            // A block's CONTINUATION right after its HEADERS.
            if (frames[i].type == NGHTTP2_CONTINUATION) {
                EXPECT_EQ(where[i], where[i - 1] + 1) << "frame " << i;
            }
        }
        EXPECT_EQ(budget_.held(), 0u);
    }
}

// What is kept goes on at a frame's end: released while a frame that passes is on its way, it
// goes on once that frame has; released within a frame kept, at once, the rest of that frame
// after it. Nothing kept, nothing waits.
TEST_F(Gate, WhatIsKeptGoesOnAtAFramesEnd) {
    using korb_test::h2_frame;
    const std::string open1 = h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "\x82");
    const std::string data1 = h2_frame(NGHTTP2_DATA, 0, 1, std::string(1000, 'd'));
    const std::string open3 = h2_frame(NGHTTP2_HEADERS, 0, 3, "\x82");
    const std::string cont3 =
        h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 3, std::string(1000, 'c'));
    bool waiting = false;
    const auto holding = [&](std::int32_t) { return waiting; };
    std::string passed;
    const auto pass = [&](std::string_view part) {
        passed.append(part);
        return true;
    };
    net::NewWorkHold hold(budget_);
    ASSERT_TRUE(hold.release(holding, pass));
    ASSERT_TRUE(hold.receive(kPreface + open1, holding, pass));
    waiting = true;
    // Released within a DATA frame that passes: what was kept follows that frame.
    ASSERT_TRUE(hold.receive(open3 + cont3 + data1.substr(0, 500), holding, pass));
    EXPECT_EQ(passed, kPreface + open1 + data1.substr(0, 500));
    waiting = false;
    ASSERT_TRUE(hold.release(holding, pass));
    EXPECT_EQ(passed, kPreface + open1 + data1.substr(0, 500));
    ASSERT_TRUE(hold.receive(data1.substr(500), holding, pass));
    EXPECT_EQ(passed, kPreface + open1 + data1 + open3 + cont3);
    // Released within a CONTINUATION kept: at once, its rest as it comes.
    passed.clear();
    waiting = true;
    const std::string open5 = h2_frame(NGHTTP2_HEADERS, 0, 5, "\x82");
    const std::string cont5 =
        h2_frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 5, std::string(1000, 'c'));
    ASSERT_TRUE(hold.receive(open5 + cont5.substr(0, 300), holding, pass));
    EXPECT_EQ(passed, "");
    waiting = false;
    ASSERT_TRUE(hold.release(holding, pass));
    EXPECT_EQ(passed, open5 + cont5.substr(0, 300));
    ASSERT_TRUE(hold.receive(cont5.substr(300), holding, pass));
    EXPECT_EQ(passed, open5 + cont5);
    EXPECT_EQ(budget_.held(), 0u);
}

// A client's reset of a stream it has not opened (an odd id above the highest it opened) goes no
// further and is told, whether new streams wait or not, its header cut across reads or not; a
// reset that follows a header block kept follows its stream; a reset of stream 0, of an even
// stream or of another length passes, the session's to refuse. False from the one told stops the
// walk there.
TEST_F(Gate, AResetOfAStreamNeverOpenedGoesNoFurther) {
    using korb_test::h2_frame;
    const auto open = [](std::uint32_t id) {
        return h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, "\x82");
    };
    const auto rst = [](std::uint32_t id, std::string payload = std::string("\0\0\0\x08", 4)) {
        return h2_frame(NGHTTP2_RST_STREAM, 0, id, payload);
    };
    const std::string ping = h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
    struct Case {
        const char* what;
        std::string before;              // new streams are taken
        std::string during;              // new streams wait, then are taken again
        std::string passes;              // all that goes on, in order
        std::vector<std::int32_t> told;  // the resets dropped
    };
    const std::vector<Case> cases = {
        {"above the highest opened, then lower streams opened",
         open(1) + rst(9) + ping + open(3) + rst(3) + open(5),
         "",
         open(1) + ping + open(3) + rst(3) + open(5),
         {9}},
        {"of a stream opened later",
         open(1) + rst(3) + open(3) + rst(3),
         "",
         open(1) + open(3) + rst(3),
         {3}},
        {"while new streams wait, after a block kept: its own stream's, and one never opened",
         open(1),
         open(3) + rst(3) + rst(7) + ping + open(5),
         open(1) + ping + open(3) + rst(3) + open(5),
         {7}},
        {"while new streams wait, nothing kept", open(1), rst(5) + ping, open(1) + ping, {5}},
        {"of stream 0, of an even stream, of 3 bytes, of a stream opened",
         open(1) + rst(0) + rst(2) + rst(7, std::string(3, '\0')) + rst(1),
         "",
         open(1) + rst(0) + rst(2) + rst(7, std::string(3, '\0')) + rst(1),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
            SCOPED_TRACE(cut);
            net::NewWorkHold hold(budget_);
            std::vector<std::int32_t> told;
            hold.on_idle_reset([&](std::int32_t stream) {
                told.push_back(stream);
                return true;
            });
            std::string passed;
            const auto pass = [&](std::string_view part) {
                passed.append(part);
                return true;
            };
            bool waiting = false;
            const auto holding = [&](std::int32_t) { return waiting; };
            const std::string before = kPreface + c.before;
            for (std::size_t at = 0; at < before.size(); at += cut)
                ASSERT_TRUE(hold.receive(std::string_view(before).substr(at, cut), holding, pass));
            waiting = true;
            for (std::size_t at = 0; at < c.during.size(); at += cut)
                ASSERT_TRUE(
                    hold.receive(std::string_view(c.during).substr(at, cut), holding, pass));
            waiting = false;
            ASSERT_TRUE(hold.release(holding, pass));
            EXPECT_EQ(passed, kPreface + c.passes);
            EXPECT_EQ(told, c.told);
        }
    }
    // Stopped by the one told: what came before the reset went on, nothing after it.
    net::NewWorkHold hold(budget_);
    hold.on_idle_reset([](std::int32_t) { return false; });
    std::string passed;
    EXPECT_FALSE(hold.receive(
        kPreface + open(1) + rst(3) + open(5), [](std::int32_t) { return false; },
        [&](std::string_view part) {
            passed.append(part);
            return true;
        }));
    EXPECT_EQ(passed, kPreface + open(1));
}

// A client that resets more than half of its recent streams prematurely, once it has reset at
// least `least`, is beyond the judgement: on a new connection at its `least`th reset; after any
// number of streams answered within twice `least` (its recent streams are its last two to four
// times `least`, and those it has open), and with streams kept open besides within four and a half
// times `least`. One that has never reset more than half of its streams never is, nor one that
// cancels one in three of 2,000 calls in flight as it makes them (its cancels before any answer);
// one that cancels all of them is ended, beyond the open streams that count.
TEST(PrematureResets, JudgeAClientByItsRecentStreams) {
    constexpr std::size_t kLeast = 500;
    // The resets until the judgement ends the client (0: not within `most`).
    const auto resets_until_ended = [](net::PrematureResets& judge, bool opening,
                                       std::size_t most) {
        for (std::size_t i = 1; i <= most; ++i) {
            bool kept = true;
            if (opening) {
                judge.opened();
                kept = judge.reset(false);
                judge.closed();
            } else {
                kept = judge.reset(true);
            }
            if (!kept)
                return i;
        }
        return std::size_t{0};
    };
    for (const bool opening : {true, false}) {
        SCOPED_TRACE(opening ? "streams opened and reset" : "streams never opened");
        for (const std::size_t kept_open : {0, 10, 750, 5000}) {
            for (const std::size_t answered :
                 {0, 1, 499, 1000, 1500, 1999, 2000, 2001, 3000, 3999, 1'000'000}) {
                SCOPED_TRACE(std::to_string(answered) + " answered, " + std::to_string(kept_open) +
                             " kept open");
                net::PrematureResets judge(kLeast);
                for (std::size_t i = 0; i < answered; ++i) {
                    judge.opened();
                    judge.closed();
                }
                for (std::size_t i = 0; i < kept_open; ++i)
                    judge.opened();
                const std::size_t resets = resets_until_ended(judge, opening, 10'000);
                EXPECT_GE(resets, kLeast);
                if (answered == 0 && kept_open == 0) {
                    EXPECT_EQ(resets, kLeast);
                } else if (kept_open == 0) {
                    EXPECT_LE(resets, 2 * kLeast + 2);
                } else {
                    EXPECT_LE(resets, 9 * kLeast / 2);
                }
                EXPECT_EQ(judge.total(), resets);
            }
        }
    }
    // Every second stream (never more than half of those opened so far); a stream never opened
    // reset after every two calls.
    net::PrematureResets half(kLeast);
    for (int i = 0; i < 100'000; ++i) {
        half.opened();
        ASSERT_TRUE(i % 2 == 0 || half.reset(false)) << i;
        half.closed();
    }
    net::PrematureResets beside(kLeast);
    for (int i = 0; i < 100'000; ++i) {
        for (int k = 0; k < 2; ++k) {
            beside.opened();
            beside.closed();
        }
        ASSERT_TRUE(beside.reset(true)) << i;
    }
    // Bursts of 2,000 calls in flight, one in three cancelled before any is answered; then all
    // 2,000 cancelled.
    net::PrematureResets bursts(kLeast);
    for (int burst = 0; burst < 50; ++burst) {
        for (int i = 0; i < 2000; ++i)
            bursts.opened();
        for (int i = 0; i < 2000; i += 3) {
            ASSERT_TRUE(bursts.reset(false)) << burst;
            bursts.closed();
        }
        for (int i = 0; i < 2000; ++i) {
            if (i % 3 != 0)
                bursts.closed();
        }
    }
    for (int i = 0; i < 2000; ++i)
        bursts.opened();
    std::size_t cancelled = 0;
    while (cancelled < 2000 && bursts.reset(false)) {
        bursts.closed();
        ++cancelled;
    }
    EXPECT_GE(cancelled, 750u);
    EXPECT_LT(cancelled, 2000u);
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
