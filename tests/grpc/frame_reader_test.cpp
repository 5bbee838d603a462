#include "agent/grpc/frame_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/grpc/status.hpp"

namespace korb_agent::grpc {
namespace {

std::string frame(const std::string& m) {
    const auto n = static_cast<std::uint32_t>(m.size());
    return std::string{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} +
           m;
}

// Feeds `chunks` one by one and collects the messages; the failure text when it fails.
std::pair<std::vector<std::string>, std::string> run(const std::vector<std::string>& chunks) {
    FrameReader reader;
    std::vector<std::string> messages;
    for (const auto& chunk : chunks) {
        reader.feed(chunk);
        std::string_view m;
        while (reader.next(m) == FrameReader::Next::Message) {
            messages.emplace_back(m);
        }
    }
    if (!reader.failed()) {
        reader.finish();
    }
    return {messages, reader.failed() ? reader.failure().message : ""};
}

// Frame boundaries are independent of chunk boundaries, prefixes included.
TEST(FrameReader, SplitsAndJoinsChunks) {
    const std::string body = frame("hello") + frame("") + frame("world!");
    const std::vector<std::string> expected = {"hello", "", "world!"};
    for (std::size_t step = 1; step <= body.size(); ++step) {
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < body.size(); i += step) {
            chunks.push_back(body.substr(i, step));
        }
        auto [messages, failure] = run(chunks);
        EXPECT_EQ(messages, expected) << "step " << step;
        EXPECT_EQ(failure, "") << "step " << step;
    }
}

// An announced length reserves nothing: memory follows the bytes that actually arrived.
TEST(FrameReader, AnnouncedLengthAllocatesNothing) {
    FrameReader reader;
    reader.feed(std::string{'\0', 0x00, 0x40, 0x00, 0x00} + "abc");  // announces 4 MiB
    std::string_view m;
    EXPECT_EQ(reader.next(m), FrameReader::Next::NeedMore);
    reader.feed("defg");
    EXPECT_EQ(reader.next(m), FrameReader::Next::NeedMore);
    EXPECT_LT(reader.capacity(), 4096u);
}

// A large message that arrives in pieces is held in about its own size: the buffer grows to what
// the message needs at most, not to twice what it holds.
TEST(FrameReader, ALargeMessageIsHeldInAboutItsOwnSize) {
    FrameReader reader;
    const std::string big((1 << 20) + 1000, 'm');
    const std::string body = frame(big);
    std::string_view m;
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
        reader.feed(body.substr(at, 16 * 1024));
        if (at + 16 * 1024 < body.size()) {
            ASSERT_EQ(reader.next(m), FrameReader::Next::NeedMore);
        }
    }
    ASSERT_EQ(reader.next(m), FrameReader::Next::Message);
    EXPECT_EQ(m, big);
    EXPECT_LT(reader.capacity(), big.size() + 16 * 1024);
}

// A message that has come in part holds about the bytes that came, whatever it announces: the
// transport counts those bytes, and the buffer must not hold twice as many while the rest waits.
TEST(FrameReader, AMessageThatHasComeInPartHoldsAboutWhatCame) {
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{16 * 1024}}) {
        FrameReader reader;
        reader.feed(std::string{'\0', 0x00, 0x40, 0x00, 0x00});  // announces 4 MiB
        std::string_view m;
        ASSERT_EQ(reader.next(m), FrameReader::Next::NeedMore);
        for (std::size_t fed = 0; fed + piece < (4u << 20); fed += piece) {
            reader.feed(std::string(piece, 'm'));
            ASSERT_EQ(reader.next(m), FrameReader::Next::NeedMore);
            ASSERT_LE(reader.capacity(), reader.buffered() + reader.buffered() / 8 + piece)
                << "after " << fed + piece << " bytes in pieces of " << piece;
        }
    }
}

// Once a message has been taken, `release_consumed` lets go of its bytes, keeping only what
// follows it: a reader waiting for the next message of a stream does not hold the last one.
TEST(FrameReader, ReleasingConsumedBytesKeepsOnlyWhatFollows) {
    FrameReader reader;
    const std::string big(1 << 20, 'm');
    const std::string body = frame(big) + frame("next");
    for (std::size_t at = 0; at + 3 < body.size(); at += 16 * 1024)
        reader.feed(body.substr(at, std::min<std::size_t>(16 * 1024, body.size() - 3 - at)));
    std::string_view m;
    ASSERT_EQ(reader.next(m), FrameReader::Next::Message);
    EXPECT_EQ(m.size(), big.size());
    EXPECT_GE(reader.capacity(), big.size());
    reader.release_consumed();
    EXPECT_LT(reader.capacity(), 4096u);
    EXPECT_EQ(reader.buffered(), frame("next").size() - 3);
    reader.feed(body.substr(body.size() - 3));
    ASSERT_EQ(reader.next(m), FrameReader::Next::Message);
    EXPECT_EQ(m, "next");
    reader.release_consumed();
    EXPECT_EQ(reader.capacity(), std::string().capacity());
    EXPECT_TRUE(reader.finish());
}

// Client text in a status message: whole up to 1024 bytes, else cut before the character that
// the 1025th byte belongs to, and marked.
TEST(Status, EchoedClientTextIsCutAtACharacterAndMarked) {
    const std::string a1024(1024, 'a');
    const std::string e_acute = "\xc3\xa9";        // 2 bytes
    const std::string euro = "\xe2\x82\xac";       // 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
    struct Case {
        std::string text, echoed;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"4f1e0d2c-1111-4a5b-8c9d-00000000000a", "4f1e0d2c-1111-4a5b-8c9d-00000000000a"},
        {a1024, a1024},
        {a1024 + "b", a1024 + "..."},
        {std::string(1'100'000, 'a'), a1024 + "..."},
        {std::string(1022, 'a') + e_acute, std::string(1022, 'a') + e_acute},
        {std::string(1023, 'a') + e_acute, std::string(1023, 'a') + "..."},
        {std::string(1021, 'a') + euro, std::string(1021, 'a') + euro},
        {std::string(1022, 'a') + euro + "b", std::string(1022, 'a') + "..."},
        {std::string(1023, 'a') + euro, std::string(1023, 'a') + "..."},
        {std::string(1021, 'a') + emoji, std::string(1021, 'a') + "..."},
        {std::string(1020, 'a') + emoji + "b", std::string(1020, 'a') + emoji + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(echoed_text(c.text), c.echoed);
    }
}

TEST(Status, PercentEncodingOfMessages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Missing request message.", "Missing%20request%20message."},
        {"100% `x`\n", "100%25%20%60x%60%0A"},
        {"\"#<>?{}", "%22%23%3C%3E%3F%7B%7D"},
        {"a\x7f\x01\t", "a%7F%01%09"},
        {"\xc3\xa9", "%C3%A9"},
        {"it's: (ok) [a,b] ~!@$^&*-_=+|;/\\", "it's:%20(ok)%20[a,b]%20~!@$^&*-_=+|;/\\"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(percent_encode_message(plain), encoded);
        EXPECT_EQ(percent_decode_message(encoded), plain);
    }
}

}  // namespace
}  // namespace korb_agent::grpc
