// What a client sends on an HTTP/2 connection, followed frame by frame beside the session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/net/budget.hpp"

namespace korb_agent::net {

// The last frame of a connection that ends in order: a PING whose acknowledgement shows that the
// client has read every frame sent before it.
constexpr std::array<std::uint8_t, 8> kClosingPingData = {'k', 'o', 'r', 'b', '-', 'e', 'n', 'd'};
// The frame: length 8, type PING, no flags, stream 0, then the data.
constexpr std::array<char, 17> kClosingPing = [] {
    std::array<char, 17> frame{0, 0, 8, NGHTTP2_PING};
    for (std::size_t i = 0; i < kClosingPingData.size(); ++i)
        frame[9 + i] = static_cast<char>(kClosingPingData[i]);
    return frame;
}();

// Follows the frame boundaries of what the client sends (from its preface on) to find the
// acknowledgement of the closing PING, also after the session has stopped reading.
class ClosingPingWatch {
  public:
    // True once the acknowledgement has been seen, in `bytes` or before.
    bool see(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size() && !acked_) {
            if (preface_left_ > 0) {
                std::size_t n = std::min(preface_left_, bytes.size() - i);
                preface_left_ -= n;
                i += n;
            } else if (payload_left_ > 0) {
                std::size_t n = std::min(payload_left_, bytes.size() - i);
                for (std::size_t k = 0; capture_ && k < n; ++k)
                    data_[data_len_++] = static_cast<std::uint8_t>(bytes[i + k]);
                payload_left_ -= n;
                i += n;
                if (payload_left_ == 0 && capture_)
                    acked_ = data_ == kClosingPingData;
            } else {
                head_[head_len_++] = static_cast<std::uint8_t>(bytes[i++]);
                if (head_len_ < head_.size())
                    continue;
                head_len_ = 0;
                payload_left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) |
                                std::size_t{head_[2]};
                capture_ = head_[3] == NGHTTP2_PING && (head_[4] & NGHTTP2_FLAG_ACK) != 0 &&
                           payload_left_ == data_.size();
                data_len_ = 0;
            }
        }
        return acked_;
    }

  private:
    std::size_t preface_left_ = 24;  // the client connection preface
    std::array<std::uint8_t, 9> head_{};
    std::size_t head_len_ = 0;
    std::size_t payload_left_ = 0;
    bool capture_ = false;  // the frame is a PING acknowledgement
    std::array<std::uint8_t, 8> data_{};
    std::size_t data_len_ = 0;
    bool acked_ = false;
};

// Of the bytes a connection has written, the bytes of answers (DATA frames' payloads) up to where
// each of its gathered writes ended, until the client has taken them: a client takes its answers
// only as it takes DATA (acknowledgements of its PINGs and the header blocks of new answers are
// not answers taken), and the socket tells only how many of the bytes written it has taken. At
// most `kMostMarks` writes not taken whole are told apart (a client that takes nothing while the
// agent writes frames of a few bytes one at a time would have it keep one for each): a write
// beyond them is told together with the last one.
class AnswerMarks {
  public:
    static constexpr std::size_t kMostMarks = 64;

    // A write ended `end` bytes into those written, when `data` of them were answers' bytes.
    void wrote(std::size_t end, std::size_t data) {
        if (marks_.size() >= kMostMarks)
            marks_.back() = {end, data};
        else
            marks_.push_back({end, data});
    }
    // Of the first `taken` bytes written, the answers' bytes at the least: those of the writes
    // taken whole, and of the one taken in part what goes beyond its other frames, as if those
    // went first.
    std::size_t taken(std::size_t taken) {
        while (!marks_.empty() && marks_.front().end <= taken) {
            before_ = marks_.front();
            marks_.pop_front();
        }
        // A write's bytes may show in the socket before its completion is told here: what was
        // taken then seems to shrink for a moment.
        if (marks_.empty() || taken <= before_.end)
            return before_.data;
        const Mark& next = marks_.front();
        const std::size_t other = (next.end - before_.end) - (next.data - before_.data);
        const std::size_t in_part = taken - before_.end;
        return before_.data + (in_part > other ? in_part - other : 0);
    }
    std::size_t size() const { return marks_.size(); }

  private:
    struct Mark {
        std::size_t end = 0;
        std::size_t data = 0;
    };
    std::deque<Mark> marks_;
    Mark before_;  // the last write taken whole
};

// The streams a client may have reset: `burst` at once, then `rate` more a second (a token bucket,
// as nghttp2 bounds a client's own RST_STREAM frames).
class ResetLimit {
  public:
    using Clock = std::chrono::steady_clock;
    ResetLimit(std::size_t burst, std::size_t rate)
        : burst_(static_cast<double>(burst)), rate_(static_cast<double>(rate)), left_(burst_) {}

    // One more reset at `now`; false once beyond the limit.
    bool take(Clock::time_point now) {
        if (last_ != Clock::time_point{})
            left_ = std::min(burst_,
                             left_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
        ++taken_;
        if (left_ < 1.0)
            return false;
        left_ -= 1.0;
        return true;
    }
    // The resets counted so far.
    std::size_t taken() const { return taken_; }

  private:
    double burst_;
    double rate_;
    double left_;
    Clock::time_point last_{};
    std::size_t taken_ = 0;
};

// Judges a client by the streams it resets prematurely (`TransportLimits::
// premature_resets_least`: a stream reset within a short time of its opening, before its answer
// has begun, or a stream never opened) against its streams: it is beyond the judgement once they
// are at least `least` and more than half of its recent streams. Its recent streams are
// those that have ended (answered, reset, refused, closed; a stream never opened ends at its
// reset), halved with the resets among them each time they reach four times `least`, so that
// they cover its last two to four times `least` streams; and the streams it has open, up to one
// and a half times `least` (a client that cancels some of its calls as it makes them, 2,000 of
// them in flight, has its cancels judged against the calls beside them, not only against those
// answered so far; one that keeps streams open gains no more from them). So a client that resets
// every stream it opens, or resets streams it never opens, is beyond the judgement at its
// `least`th reset on a new connection, within some twice `least` after any number of streams
// answered, and within four and a half times `least` with streams kept open besides; one that
// has never reset more than half of its streams never is.
class PrematureResets {
  public:
    explicit PrematureResets(std::size_t least) : least_(std::max<std::size_t>(least, 1)) {}

    // A stream has opened / has ended, whatever ended it.
    void opened() { ++open_; }
    void closed() {
        if (open_ > 0)
            --open_;
        ended();
    }
    // One more stream reset prematurely: an open stream (which is told closed as well), or
    // (`never_opened`) a stream its client never opened, which ends with it; false once the client
    // is beyond the judgement.
    bool reset(bool never_opened) {
        if (never_opened)
            ended();
        ++premature_;
        ++total_;
        return premature_ < least_ || 2 * premature_ <= judged();
    }
    // Of its recent streams, those reset prematurely, and all of them.
    std::size_t premature() const { return premature_; }
    std::size_t judged() const { return ended_ + std::min(open_, least_ + least_ / 2); }
    // The streams reset prematurely so far.
    std::size_t total() const { return total_; }

  private:
    void ended() {
        if (++ended_ >= 4 * least_) {
            ended_ /= 2;
            premature_ /= 2;
        }
    }

    std::size_t least_;
    std::size_t open_ = 0;
    std::size_t ended_ = 0;
    std::size_t premature_ = 0;
    std::size_t total_ = 0;
};

// Counts the field representations of an HPACK header block as its bytes come, without decoding
// any of them (the representations' first bytes, the integers and the strings' lengths of RFC
// 7541, section 6): how many fields the decoder will make of the block, known before it makes
// them. A dynamic table size update is no field. A string announced longer than the decoder takes
// is told too (`longest_string`).
class HpackFieldCount {
  public:
    // A new block begins.
    void begin() { *this = HpackFieldCount(); }
    // The next bytes of the block's fragments (padding and priority fields left out).
    void feed(const std::uint8_t* bytes, std::size_t n);
    std::size_t fields() const { return fields_; }
    // The longest name or value the block has announced so far, as coded on the wire.
    std::uint64_t longest_string() const { return longest_; }

  private:
    enum class At : std::uint8_t {
        Start,        // a representation's first byte
        Integer,      // the rest of an index (or a table size) beyond its prefix
        LengthFirst,  // a string's first byte: its coding and its length's prefix
        Length,       // the rest of a string's length beyond its prefix
        String,       // a string's bytes
    };
    // A string comes next: the name of a literal field (`name`: then its value), or its value.
    void string_next(bool name) {
        at_ = At::LengthFirst;
        name_ = name;
    }
    void string_begins();

    At at_ = At::Start;
    bool value_after_ = false;  // an index being read is a literal's name: its value follows
    bool name_ = false;         // the string being read is a name: its value follows
    std::uint64_t value_ = 0;   // of the string's length being read
    unsigned shift_ = 0;
    std::uint64_t left_ = 0;  // of the string's bytes
    std::size_t fields_ = 0;
    std::uint64_t longest_ = 0;
};

// Where the bytes a client sends on an HTTP/2 connection stand among its frames, as they come in
// pieces (the connection preface first): the walk that every reader of them shares. Each reader
// keeps a cursor of its own over the bytes it sees.
class FrameCursor {
  public:
    static constexpr std::size_t kPreface = 24;
    static constexpr std::size_t kHeader = 9;

    // What the next bytes are: the preface, a frame's header, or a frame's payload.
    enum class At : std::uint8_t { Preface, Header, Payload };
    At at() const {
        return preface_left_ > 0 ? At::Preface : payload_left_ > 0 ? At::Payload : At::Header;
    }
    // Steps over up to `available` bytes of the preface or of a payload: how many.
    std::size_t skip(std::size_t available) {
        std::size_t& left = preface_left_ > 0 ? preface_left_ : payload_left_;
        const std::size_t n = std::min(left, available);
        left -= n;
        return n;
    }
    std::size_t payload_left() const { return payload_left_; }
    // Takes up to `available` bytes of a frame's header from `bytes`: how many. Once the header is
    // whole (`header_whole`), the frame's payload comes next.
    std::size_t take_header(const char* bytes, std::size_t available) {
        const std::size_t n = std::min(kHeader - header_len_, available);
        std::copy_n(bytes, n, header_.data() + header_len_);
        header_len_ += n;
        whole_ = header_len_ == kHeader;
        if (whole_) {
            header_len_ = 0;
            payload_left_ = length();
        }
        return n;
    }
    // The last `take_header` made the header whole.
    bool header_whole() const { return whole_; }
    // Of a header not whole yet, what has come (empty: none).
    std::string_view header_so_far() const {
        return {reinterpret_cast<const char*>(header_.data()), header_len_};
    }
    // The frame whose header was made whole last.
    std::string_view header() const {
        return {reinterpret_cast<const char*>(header_.data()), kHeader};
    }
    std::size_t length() const {
        return (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) |
               std::size_t{header_[2]};
    }
    std::uint8_t type() const { return header_[3]; }
    std::uint8_t flags() const { return header_[4]; }
    std::int32_t stream() const {
        return static_cast<std::int32_t>(
            ((std::uint32_t{header_[5]} & 0x7f) << 24) | (std::uint32_t{header_[6]} << 16) |
            (std::uint32_t{header_[7]} << 8) | std::uint32_t{header_[8]});
    }
    // Back between two frames (the preface behind): what had come of a header is forgotten.
    void restart() {
        header_len_ = 0;
        payload_left_ = 0;
        whole_ = false;
    }

  private:
    std::size_t preface_left_ = kPreface;
    std::array<std::uint8_t, kHeader> header_{};
    std::size_t header_len_ = 0;
    std::size_t payload_left_ = 0;
    bool whole_ = false;
};

// Bytes a connection keeps of what its client sent (a header block held back, new work kept),
// counted in its budget as the buffer that holds them grows and goes; `new_work`: what its client
// sent of new streams while they could not be taken (`ConnectionBudget::keeping`).
class CountedBytes {
  public:
    explicit CountedBytes(ConnectionBudget& budget, bool new_work = false)
        : budget_(budget), new_work_(new_work) {}
    ~CountedBytes() {
        budget_.remove(counted_);
        if (new_work_)
            budget_.keeping(0);
    }
    CountedBytes(const CountedBytes&) = delete;
    CountedBytes& operator=(const CountedBytes&) = delete;

    void append(std::string_view bytes) {
        bytes_.append(bytes);
        count();
    }
    // What is kept, which it keeps no longer (nor counts).
    std::string take() {
        std::string taken = std::move(bytes_);
        bytes_ = std::string();
        count();
        return taken;
    }
    std::string_view view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // What it counts in the budget: the buffer's room.
    std::size_t counted() const { return counted_; }

  private:
    void count();

    ConnectionBudget& budget_;
    const bool new_work_;
    std::string bytes_;
    std::size_t counted_ = 0;
};

// Holds back what the client sends of a header block until the block's last frame has come.
//
// nghttp2's header decoder allocates a field's buffer as the field's length is announced (a
// Huffman-coded one at some twice that), and keeps it while the rest of the block is awaited,
// however long that is: a few bytes sent of a field announced at 64 KiB would hold some 128 KiB.
// So a block (HEADERS, and the CONTINUATION frames that follow it) goes to the session whole, its
// frames' payloads held here until the last of them has come: the decoder then sees the block in
// one go, and what a block in progress holds is the bytes its client sent, counted in the
// connection's budget. A block comes whole within its limits or not at all: it carries at most
// `Limits::bytes` on the wire, its frames' headers included, in at most `kMostFrames` frames (the
// session itself refuses a block of more CONTINUATION frames), and makes at most
// `Limits::fields` fields (`HpackFieldCount`, as its bytes come: a block of 1-byte references to
// a large entry of the decoder's table would otherwise cost the decoder what the entry holds for
// each of them); beyond any of them the connection ends (the decoder would have to take the block
// whole to keep its state), so that a block of empty frames holds no more than any other, and a
// block beyond its fields is not decoded. Frames of other kinds, and the headers of a block's first
// frame, pass as they come; a block whose frames have all come within one read passes without a
// copy. The connection preface comes first.
class HeaderBlockGate {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t bytes = 0;   // on the wire, the frames' headers included
        std::size_t fields = 0;  // field representations
    };
    HeaderBlockGate(Limits limits, ConnectionBudget& budget) : limits_(limits), held_(budget) {}
    HeaderBlockGate(const HeaderBlockGate&) = delete;
    HeaderBlockGate& operator=(const HeaderBlockGate&) = delete;

    // A HEADERS frame and the CONTINUATION frames that the session takes after it.
    static constexpr std::size_t kMostFrames = 9;
    static constexpr std::size_t kFrameHeader = FrameCursor::kHeader;

    enum class Outcome {
        Passed,    // everything received went on, or is held
        TooLarge,  // a block goes beyond its limits (`crossed`): nothing more goes
        Stopped,   // `pass` refused what it was given
    };
    enum class Crossed { None, Bytes, Frames, Fields };
    // The limit a block went beyond, once one has.
    Crossed crossed() const { return crossed_; }
    // Receives the next bytes the client sent; `pass(std::string_view)` is called with what goes to
    // the session now, in order, and returns false when the session failed on it.
    template <class Pass>
    Outcome receive(std::string_view bytes, Pass&& pass);

    // A block has begun and its last frame has not come: since when, and when its client last
    // sent any of it.
    bool in_progress() const { return holding_; }
    Clock::time_point began() const { return began_; }
    Clock::time_point last_came() const { return last_came_; }
    // The bytes held back.
    std::size_t held() const { return held_.size(); }
    // The longest name or value that a block announced, as coded on the wire.
    std::uint64_t longest_string() const { return longest_string_; }

  private:
    // Whether the frames of the block whose first frame's payload begins at `at` in `bytes`
    // (of `length` bytes, ending the block when `ends`) have all come within `bytes`.
    static bool whole_within(std::string_view bytes, std::size_t at, std::size_t length, bool ends);
    // Counts the fields of the block in `chunk`, the payload of its current frame from where
    // the frame has come to.
    void scan(std::string_view chunk);

    // SETTINGS_MAX_FRAME_SIZE as the agent leaves it: a larger frame is the session's to refuse.
    static constexpr std::size_t kMaxFrame = 16 * 1024;

    const Limits limits_;
    FrameCursor cursor_;
    // The current block: its bytes on the wire and its frames so far, whether its last frame is
    // the current one, and whether it is held back (else it passes as it comes).
    bool in_block_ = false;
    std::size_t block_bytes_ = 0;
    std::size_t block_frames_ = 0;
    bool block_ends_ = false;
    // The frame of the block whose payload comes: its length, the bytes before its fragment (a
    // HEADERS frame's pad length and priority), whether it is padded, and how much.
    bool scanning_ = false;
    std::size_t frame_length_ = 0;
    std::size_t fragment_from_ = 0;
    bool padded_ = false;
    std::size_t pad_ = 0;
    HpackFieldCount fields_;
    std::uint64_t longest_string_ = 0;
    Crossed crossed_ = Crossed::None;
    bool holding_ = false;
    CountedBytes held_;
    Clock::time_point began_{};
    Clock::time_point last_came_{};
};

template <class Pass>
HeaderBlockGate::Outcome HeaderBlockGate::receive(std::string_view bytes, Pass&& pass) {
    std::size_t from = 0;  // what passes next, or is held
    std::size_t at = 0;
    // What came up to `at` goes on: after the block held, when one is.
    const auto go_on = [&] {
        bool ok = true;
        if (holding_) {
            held_.append(bytes.substr(from, at - from));
            holding_ = false;
            const std::string block = held_.take();
            ok = pass(std::string_view(block));
        } else if (at > from) {
            ok = pass(bytes.substr(from, at - from));
        }
        from = at;
        return ok;
    };
    if (holding_ && !bytes.empty())
        last_came_ = Clock::now();
    while (at < bytes.size()) {
        switch (cursor_.at()) {
            case FrameCursor::At::Preface:
                at += cursor_.skip(bytes.size() - at);
                continue;
            case FrameCursor::At::Payload: {
                const std::size_t n = std::min(cursor_.payload_left(), bytes.size() - at);
                if (scanning_) {
                    scan(bytes.substr(at, n));
                    if (fields_.fields() > limits_.fields) {
                        // Nothing more of it goes to the decoder.
                        crossed_ = Crossed::Fields;
                        return Outcome::TooLarge;
                    }
                }
                at += cursor_.skip(n);
                if (cursor_.payload_left() == 0 && in_block_ && block_ends_) {
                    // The block's last frame has ended.
                    in_block_ = false;
                    if (holding_ && !go_on())
                        return Outcome::Stopped;
                }
                continue;
            }
            case FrameCursor::At::Header:
                break;
        }
        at += cursor_.take_header(bytes.data() + at, bytes.size() - at);
        if (!cursor_.header_whole())
            continue;
        const std::uint8_t type = cursor_.type();
        const std::size_t length = cursor_.length();
        const bool first = type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE;
        scanning_ = false;
        if (in_block_ && (type != NGHTTP2_CONTINUATION || length > kMaxFrame)) {
            // Not a block the session will take: whatever is held goes, and the session says so.
            in_block_ = false;
            if (!go_on())
                return Outcome::Stopped;
        }
        if ((!in_block_ && !first) || length > kMaxFrame)
            continue;  // passes as it comes (an oversized frame is the session's to refuse)
        if (!in_block_) {
            in_block_ = true;
            block_bytes_ = 0;
            block_frames_ = 0;
            began_ = last_came_ = Clock::now();
            fields_.begin();
        }
        block_bytes_ += kFrameHeader + length;
        ++block_frames_;
        block_ends_ = (cursor_.flags() & NGHTTP2_FLAG_END_HEADERS) != 0;
        if (block_bytes_ > limits_.bytes || block_frames_ > kMostFrames) {
            // Nothing more goes to the session, whether the block's frames came at once or one by
            // one: the connection ends.
            crossed_ = block_bytes_ > limits_.bytes ? Crossed::Bytes : Crossed::Frames;
            return Outcome::TooLarge;
        }
        // A client's PUSH_PROMISE is the session's to refuse: its fields are not counted.
        scanning_ = type != NGHTTP2_PUSH_PROMISE;
        frame_length_ = length;
        padded_ = type == NGHTTP2_HEADERS && (cursor_.flags() & NGHTTP2_FLAG_PADDED) != 0;
        fragment_from_ =
            (padded_ ? 1 : 0) +
            (type == NGHTTP2_HEADERS && (cursor_.flags() & NGHTTP2_FLAG_PRIORITY) != 0 ? 5 : 0);
        pad_ = 0;
        if (length == 0 && block_ends_) {
            // The block ends with this frame's header.
            in_block_ = false;
            if (holding_ && !go_on())
                return Outcome::Stopped;
            continue;
        }
        if (holding_ || whole_within(bytes, at, length, block_ends_))
            continue;
        // The rest of the block has yet to come: held from its first payload byte on.
        if (!go_on())
            return Outcome::Stopped;
        holding_ = true;
    }
    if (holding_) {
        held_.append(bytes.substr(from));
        return Outcome::Passed;
    }
    return go_on() ? Outcome::Passed : Outcome::Stopped;
}

// Keeps back, while the connection takes no new stream (the server holds its limit), what its
// client sends of new work: a header block that would open a stream, and from it on every header
// block (the decoder takes them in order) and every frame of a stream of which a frame is kept
// (those of the streams not opened yet among them), and the client's GOAWAY, which ends what came
// before it. The rest passes as it comes, ahead of what is kept: what the connection needs to go
// on with what it has begun (window updates, the requests' DATA and the resets of its open
// streams, PINGs, SETTINGS: none of it depends on a stream not opened yet). What is kept goes on,
// in order, once new streams are taken again (at once, or at the end of the frame that passes
// then). It counts in the connection's budget while kept. The connection preface comes first.
//
// A client's RST_STREAM of a stream it has not opened (an odd id above the highest it opened, no
// frame of that stream kept) goes no further: grpc-core resets a call whose header block it has
// not sent yet (and may send the blocks of lower streams after the reset), which RFC 9113
// (section 6.4) would have the session answer by ending the connection, every call of the
// client's channel with it. It is taken as the cancel it is: dropped, and told to
// `on_idle_reset`. A reset that follows a header block kept follows its stream (it is kept, and
// passes once the block has gone on); a malformed one (not 4 bytes) passes, the session's to
// refuse.
class NewWorkHold {
  public:
    explicit NewWorkHold(ConnectionBudget& budget) : kept_(budget, true) {}
    NewWorkHold(const NewWorkHold&) = delete;
    NewWorkHold& operator=(const NewWorkHold&) = delete;

    // Receives the next bytes the client sent: `holding(stream)` is asked, as a header block that
    // would open `stream` comes, whether it waits now; `pass(std::string_view)` gets what goes
    // on, in order, and returns false to stop (then so does this, false).
    template <class Holding, class Pass>
    bool receive(std::string_view bytes, Holding&& holding, Pass&& pass);
    // New streams may be taken again: what is kept goes on (at once, when the client's bytes are
    // at a frame's end or in a frame kept, else as the frame they are in ends), read again as it
    // came, so that `holding()` decides anew on each frame that would open a stream (new streams
    // may wait again before all of them have gone on); false when `pass` refused it.
    template <class Holding, class Pass>
    bool release(Holding&& holding, Pass&& pass);
    // Something is kept, or is to go on once the frame passing now ends.
    bool keeps() const { return !kept_.empty(); }
    std::size_t kept() const { return kept_.size(); }
    // What is kept counts for this much in the budget.
    std::size_t counted() const { return kept_.counted(); }
    // The highest stream that a header block kept would open (0: none).
    std::int32_t highest_kept() const { return highest_kept_; }
    // Hears of each reset dropped (its stream) as it comes, before anything after it goes on;
    // false from it stops the walk (`receive` and `release` then return false).
    void on_idle_reset(std::function<bool(std::int32_t)> told) { idle_reset_ = std::move(told); }

  private:
    // Decides where the frame whose header has come goes.
    template <class Holding>
    bool keeps_frame(Holding& holding);
    // Whether the frame whose header has come would open a stream.
    bool opens_stream() const {
        return !in_block_ && cursor_.type() == NGHTTP2_HEADERS && cursor_.stream() > opened_;
    }
    // Whether the frame whose header has come is a reset of a stream its client has not opened.
    bool resets_idle_stream() const {
        return !in_block_ && cursor_.type() == NGHTTP2_RST_STREAM && cursor_.length() == 4 &&
               cursor_.stream() % 2 == 1 && cursor_.stream() > opened_;
    }
    bool tainted(std::int32_t stream) const {
        return stream > opened_ ||
               std::find(tainted_.begin(), tainted_.end(), stream) != tainted_.end();
    }
    // What is kept goes on, decided anew; the frame being kept, if any, goes on as it comes.
    template <class Holding, class Pass>
    bool flush(Holding& holding, Pass& pass);

    FrameCursor cursor_;
    bool keeping_frame_ = false;   // the frame whose payload comes is kept
    bool dropping_frame_ = false;  // the frame whose payload comes goes no further
    bool in_block_ = false;        // CONTINUATION frames of a block follow
    bool block_kept_ = false;
    bool blocks_kept_ = false;  // a header block is kept: every later one is
    // The highest stream the client has opened (its header block gone on); the open streams of
    // which a frame is kept.
    std::int32_t opened_ = 0;
    std::int32_t highest_kept_ = 0;
    std::vector<std::int32_t> tainted_;
    bool releasing_ = false;  // at the end of the frame passing now
    CountedBytes kept_;
    std::function<bool(std::int32_t)> idle_reset_;
};

template <class Holding>
bool NewWorkHold::keeps_frame(Holding& holding) {
    const std::uint8_t type = cursor_.type();
    const std::int32_t stream = cursor_.stream();
    if (in_block_) {
        // A block's CONTINUATION frames go with it (anything else is the session's to refuse).
        in_block_ =
            type == NGHTTP2_CONTINUATION && (cursor_.flags() & NGHTTP2_FLAG_END_HEADERS) == 0;
        return block_kept_;
    }
    bool kept = false;
    if (type == NGHTTP2_HEADERS) {
        const bool opens = stream > opened_;
        kept = blocks_kept_ || (!opens && tainted(stream)) || (opens && holding(stream));
        if (kept) {
            blocks_kept_ = true;
            if (!opens)
                tainted_.push_back(stream);
            else
                highest_kept_ = std::max(highest_kept_, stream);
        } else if (opens) {
            opened_ = stream;
        }
        in_block_ = (cursor_.flags() & NGHTTP2_FLAG_END_HEADERS) == 0;
        block_kept_ = kept;
    } else if (type == NGHTTP2_GOAWAY) {
        // The client's end follows what it sent before it: the calls kept are answered (or
        // refused) first.
        kept = keeps();
    } else if (stream != 0 && type != NGHTTP2_CONTINUATION && type != NGHTTP2_PUSH_PROMISE) {
        // A frame of a stream not opened yet, or of which a frame is kept, follows it.
        kept = keeps() && tainted(stream);
    }
    return kept;
}

template <class Holding, class Pass>
bool NewWorkHold::flush(Holding& holding, Pass& pass) {
    releasing_ = false;
    const std::string kept = kept_.take();
    // Back to where what is kept begins: a frame that would open a stream (a frame is kept or
    // goes on whole, and the first kept is such a frame; none opened a stream since). It is read
    // again, then the header of the next frame so far, which came after it.
    const std::string head(cursor_.header_so_far());
    cursor_.restart();
    keeping_frame_ = false;
    dropping_frame_ = false;
    in_block_ = false;
    block_kept_ = false;
    blocks_kept_ = false;
    highest_kept_ = 0;
    tainted_.clear();
    return receive(std::string_view(kept), holding, pass) &&
           (head.empty() || receive(std::string_view(head), holding, pass));
}

template <class Holding, class Pass>
bool NewWorkHold::release(Holding&& holding, Pass&& pass) {
    if (!keeps())
        return true;
    if (cursor_.at() == FrameCursor::At::Payload && !keeping_frame_) {
        releasing_ = true;
        return true;
    }
    return flush(holding, pass);
}

template <class Holding, class Pass>
bool NewWorkHold::receive(std::string_view bytes, Holding&& holding, Pass&& pass) {
    std::size_t from = 0;  // what passes next
    std::size_t at = 0;
    // What came up to `at` and passes goes on.
    const auto go_on = [&](std::size_t to) {
        const bool ok = to <= from || pass(bytes.substr(from, to - from));
        from = to;
        return ok;
    };
    while (at < bytes.size()) {
        switch (cursor_.at()) {
            case FrameCursor::At::Preface:
                at += cursor_.skip(bytes.size() - at);
                continue;
            case FrameCursor::At::Payload: {
                const std::size_t n = cursor_.skip(bytes.size() - at);
                if (keeping_frame_) {
                    kept_.append(bytes.substr(at, n));
                    from = at + n;
                } else if (dropping_frame_) {
                    from = at + n;
                }
                at += n;
                if (cursor_.payload_left() == 0 && releasing_ &&
                    (!go_on(at) || !flush(holding, pass)))
                    return false;
                continue;
            }
            case FrameCursor::At::Header:
                break;
        }
        // A frame's header: its bytes are held until it is whole, then go where the frame goes.
        const std::size_t begun = cursor_.header_so_far().size();
        const std::size_t n = cursor_.take_header(bytes.data() + at, bytes.size() - at);
        if (!cursor_.header_whole()) {
            if (!go_on(at))
                return false;
            at += n;
            from = at;
            continue;
        }
        // What came before a frame that would open a stream goes on first: whether new streams
        // wait may turn on what it makes of the connection (the calls it opens, the frames its
        // session makes).
        if (begun == 0 && opens_stream() && !go_on(at))
            return false;
        const bool idle_reset = resets_idle_stream();
        keeping_frame_ = keeps_frame(holding);
        dropping_frame_ = idle_reset && !keeping_frame_;
        if (dropping_frame_) {
            // What came before it goes on first; nothing of it does.
            if (!go_on(at) || (idle_reset_ && !idle_reset_(cursor_.stream())))
                return false;
            at += n;
            from = at;
        } else if (begun > 0) {
            // Its first bytes came in an earlier read, and were held: they go with the rest now.
            if (keeping_frame_) {
                kept_.append(cursor_.header());
            } else if (!go_on(at) || !pass(cursor_.header())) {
                return false;
            }
            at += n;
            from = at;
        } else {
            if (keeping_frame_) {
                if (!go_on(at))
                    return false;
                kept_.append(bytes.substr(at, n));
                from = at + n;
            }
            at += n;
        }
    }
    return go_on(at);
}

}  // namespace korb_agent::net
