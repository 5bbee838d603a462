// The protocol-neutral request/response model of the front door.
//
// Every connection on the listening socket is served as HTTP/1.1 (Boost.Beast) or as HTTP/2
// with prior knowledge (nghttp2). Both transports feed this one model, so a route (an HTTP
// endpoint or a gRPC call) never learns which protocol carried its request.
//
// One exchange is a `Request` and a `ResponseWriter`, both owned by the transport and valid
// until the handler's coroutine completes:
//
//   request:  method, path, query, headers, extensions, and a `RequestBody` that streams in
//             chunk by chunk; the end of the stream is reported once, after which the request
//             trailers (HTTP/2 trailing HEADERS, HTTP/1.1 chunked trailer fields) are readable.
//   response: `send_head` (status and headers), `write` (body chunks, with back-pressure),
//             `finish` (end of body, optionally with trailers). `send_head(..., end_stream)`
//             ends the response with its header block alone: over HTTP/2 one HEADERS frame
//             carrying END_STREAM, which gRPC clients read as a trailers-only answer.
//
// Threading: a connection, its protocol session, its requests and the handler coroutines of
// its requests all run on the connection's strand. A handler may await anything; while it
// waits the connection goes on serving other streams. Handler code must not touch a Request
// or ResponseWriter from another executor.
//
// Back-pressure: `write` returns once the chunk is queued, but waits first while the stream
// already has `kWriteHighWater` bytes queued that the peer has not taken (a stalled reader or
// an exhausted HTTP/2 flow-control window). A producer feeding a slow client is thus held.
// Request bodies are flow-controlled the same way: over HTTP/2 the window is only reopened
// for bytes the handler has read.
//
// Client gone: when the client resets the stream (RST_STREAM) or the connection ends before
// the response is complete, the exchange is "gone": pending and later body reads and writes
// fail with the `StreamError`, `wait_gone()` completes, and the transport emits terminal
// cancellation on the handler coroutine's cancellation slot, so whatever Asio operation the
// handler is awaiting completes at once with `operation_aborted`. A handler should then
// return promptly; nothing it writes reaches the client.
//
// A handler that returns without a complete response: when nothing was sent yet the transport
// answers 500 with an empty body (but for a request whose body it refused: HTTP/1.1 answers 400
// when the body broke the framing rules and 431 when its trailer section outgrew the limit, and
// the connection closes; HTTP/2 answers trailer fields beyond the limits with 431, or a gRPC
// call with RESOURCE_EXHAUSTED); when the head was sent but the body not finished, the stream is
// reset (HTTP/2 RST_STREAM INTERNAL_ERROR) or the connection closed (HTTP/1.1). A handler that
// ends with an exception gets no answer at all: the stream is reset or the connection closed,
// and the exception is reported by the task machinery.
//
// HEAD: for a request with method HEAD the transport sends the status and headers the handler
// gives and drops every body byte, so a HEAD handler can simply be the GET handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <korb/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korb_agent::net {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// One header field. Names are lower case (HTTP/2 requires it; HTTP/1.1 names are folded on
// receipt), values are the octets as sent. HTTP/2 pseudo-headers are never in a Headers list.
struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

// Header fields in the order they were received or are to be sent; a name may repeat.
class Headers {
  public:
    Headers() = default;
    Headers(std::initializer_list<Header> init) : fields_(init) {}

    // Appends a field; `name` must be lower case.
    void add(std::string name, std::string value) {
        fields_.push_back({std::move(name), std::move(value)});
    }
    // Replaces every field named `name` by one field with `value`.
    void set(std::string_view name, std::string value);
    // Removes every field named `name`; returns how many were removed.
    std::size_t erase(std::string_view name);
    // The value of the first field named `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    const std::vector<Header>& fields() const { return fields_; }
    friend bool operator==(const Headers&, const Headers&) = default;

  private:
    std::vector<Header> fields_;
};

// Why a request body or a response could not go on.
struct StreamError {
    enum class Kind {
        // HTTP/2 RST_STREAM with the code CANCEL: the client abandoned the call on purpose.
        Cancelled,
        // HTTP/2 RST_STREAM with another code (in `h2_code`), from the client or sent by the
        // transport itself because the peer broke the protocol on this stream.
        Reset,
        // The connection ended (closed, broken, or shut down) before the exchange completed.
        ConnectionLost,
        // The request body broke the transport's rules (an HTTP/1.1 chunk-size error, a body
        // longer or shorter than its content-length, a chunk-size line or trailer section
        // longer than the request head limit, trailer fields beyond the header limits, ...).
        BadBody,
        // The caller used the writer out of order (a write before send_head, a second
        // send_head, anything after finish). A bug in the handler, never the client's fault.
        Misuse,
    };
    Kind kind;
    // The HTTP/2 error code of a reset; 0 otherwise.
    std::uint32_t h2_code = 0;

    std::string to_string() const;
    friend bool operator==(const StreamError&, const StreamError&) = default;
};

template <class T>
using StreamResult = korb::Expected<T, StreamError>;

// Values that the transport (or a layer) attaches to a request, handed on untouched to the
// route. Keyed by type: at most one value per type.
class Extensions {
  public:
    template <class T>
    void insert(T value) {
        insert_shared(std::make_shared<const T>(std::move(value)));
    }
    // The same, with a value that may be shared with other requests.
    template <class T>
    void insert_shared(std::shared_ptr<const T> value) {
        const std::type_index key(typeid(T));
        for (auto& [k, v] : values_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        values_.emplace_back(key, std::move(value));
    }
    template <class T>
    const T* get() const {
        const std::type_index key(typeid(T));
        for (const auto& [k, v] : values_) {
            if (k == key)
                return static_cast<const T*>(v.get());
        }
        return nullptr;
    }

  private:
    // A request carries a handful of them: a list is cheaper to fill than a hash table.
    std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> values_;
};

// Extension set by the transport on every request: which protocol carried it. Routes must not
// depend on it for their answers; it exists for logs and metrics.
enum class HttpVersion { Http11, Http2 };

// Extension set by the transport on every request: where its handler counts an answer before it
// makes it. An answer counts among what the connection holds for its client once it is handed
// to the writer; one that is costly to make (a picture of the whole host, a few hundred KiB for
// thousands of VEs, and its message while it is encoded) is counted from before it is made, so
// that many made at once cannot hold more than the limits let the connections hold.
class AnswerRoom {
  public:
    // Waits while the connection takes no new work, or while the server holds its limit (the
    // handler's place kept in the connection's line), then counts `bytes` for the answer to
    // come until the handler hands over its next body bytes (which count themselves) or its
    // exchange ends. False when the client has gone meanwhile (nothing is counted then).
    virtual Awaitable<bool> reserve(std::size_t bytes) const = 0;

  protected:
    ~AnswerRoom() = default;
};

// The body of one request, streaming in. Reads are sequential: at most one read at a time.
class RequestBody {
  public:
    virtual ~RequestBody() = default;

    // The next chunk of body bytes (never empty), or std::nullopt at the end of the body.
    // Waits while nothing has arrived. After the end, further calls return std::nullopt again;
    // after an error they return the same error.
    virtual Awaitable<StreamResult<std::optional<std::string>>> read() = 0;

    // True once read() has reported the end of the body.
    virtual bool finished() const = 0;

    // The request's trailer fields; empty until the end of the body has been read, and empty
    // when the client sent none.
    virtual const Headers& trailers() const = 0;

    // The body's declared length, when the request carried one (content-length).
    virtual std::optional<std::uint64_t> content_length() const = 0;
};

// Decoded path parameters, filled by the router: name and value (percent-decoded, valid
// UTF-8) in pattern order.
using PathParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;           // as sent, case preserved ("GET", "POST", ...)
    std::string path;             // the request target's path: the octets before the first '?'
    std::string query;            // the octets after the first '?', without it; empty when none
    std::string authority;        // HTTP/2 :authority, or the HTTP/1.1 host header
    Headers headers;              // every regular header field, in order received
    Extensions extensions;        // attached by the transport and layers
    PathParams params;            // set by the router when a pattern route matched
    RequestBody* body = nullptr;  // never null while the handler runs; owned by the transport

    // The decoded value of the path parameter `name`; nullptr when there is none.
    const std::string* param(std::string_view name) const {
        for (const auto& [n, v] : params) {
            if (n == name)
                return &v;
        }
        return nullptr;
    }
};

// Status line and header block of a response.
struct ResponseHead {
    unsigned status = 200;
    Headers headers;
};

// A body chunk made of pieces that go out in order: bytes the chunk owns, and bytes shared
// with others, kept alive by their owner for as long as anyone holds them (an encoding made
// once and sent to many clients, say). A transport that can send shared bytes as they are
// (HTTP/2) does not copy them; another one copies them out (`flatten`).
class BodyPieces {
  public:
    struct Piece {
        std::shared_ptr<const void> owner;  // null: the bytes are `owned`
        std::string owned;
        std::string_view shared;
        std::string_view bytes() const { return owner ? shared : std::string_view(owned); }
    };

    // Appends bytes the chunk owns from now on; nothing when empty.
    void append(std::string owned) {
        if (owned.empty())
            return;
        size_ += owned.size();
        pieces_.push_back({nullptr, std::move(owned), {}});
    }
    // Appends `bytes`, which `owner` keeps alive; nothing when empty.
    void append(std::shared_ptr<const void> owner, std::string_view bytes) {
        if (bytes.empty())
            return;
        size_ += bytes.size();
        pieces_.push_back({std::move(owner), {}, bytes});
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::vector<Piece>& pieces() { return pieces_; }
    // Every byte in one string.
    std::string flatten() const;

  private:
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
};

// The sending side of one exchange. Call order: send_head, then any number of write, then
// finish; or send_head with end_stream alone. Every operation fails with the StreamError once
// the client is gone, and with Kind::Misuse when called out of order.
class ResponseWriter {
  public:
    // Bytes a stream may have queued and not yet taken by the peer before write() waits.
    static constexpr std::size_t kWriteHighWater = 64 * 1024;

    virtual ~ResponseWriter() = default;

    // Sends the status and the header block. With `end_stream` the response ends here (no
    // body, no trailers). HTTP/1.1: a content-length header given here delimits the body;
    // without one the body is sent chunked (and can carry trailers), except that an
    // end_stream head gets "content-length: 0" where HTTP allows a body.
    virtual Awaitable<StreamResult<void>> send_head(ResponseHead head, bool end_stream) = 0;

    // Queues a body chunk; waits while the stream's queue is above kWriteHighWater.
    virtual Awaitable<StreamResult<void>> write(std::string data) = 0;

    // Queues a body chunk made of pieces, like `write`; the shared pieces are held, not
    // copied, where the transport can send them as they are. By default it is flattened into
    // one `write`.
    virtual Awaitable<StreamResult<void>> write_pieces(BodyPieces data);

    // Ends the body, with the given trailer fields when not empty.
    virtual Awaitable<StreamResult<void>> finish(Headers trailers) = 0;

    // True once send_head has been called.
    virtual bool head_sent() const = 0;
    // True once the response has been ended (end_stream head or finish).
    virtual bool complete() const = 0;

    // Set once the client has gone (see the header comment); then the error stays.
    virtual std::optional<StreamError> gone() const = 0;
    // Completes when the client has gone, with the reason; at once when it already has.
    // Supports Asio per-operation cancellation, so it can race another operation.
    virtual Awaitable<StreamError> wait_gone() = 0;
};

// A whole response at once: the common case of the plain HTTP endpoints.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
};

// Sends `response` in full. An empty body is sent as a head that ends the stream; otherwise
// a "content-length" header is added (unless present) and the body follows.
Awaitable<StreamResult<void>> respond(ResponseWriter& writer, Response response);

// What a route implements: a coroutine answering one request on its writer.
using Handler = std::function<Awaitable<void>(Request&, ResponseWriter&)>;

// Wraps a handler into another (for example to add headers): see Router::layer.
using Layer = std::function<Handler(Handler)>;

}  // namespace korb_agent::net
