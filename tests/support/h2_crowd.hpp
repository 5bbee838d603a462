// Many client connections driven by one thread, for tests and benchmarks that play clients who
// hold what the agent sends them: each HTTP/2 connection is an nghttp2 client session on a
// non-blocking socket, and one poll loop serves them all. A connection may announce a receive
// window of 0 (the agent can then send it no DATA, only header blocks and control frames), leave
// its socket unread, keep request streams open, reset its streams and send PINGs; what each
// stream ended with is tallied. A raw connection (HTTP/1.1 or HTTP/2 by hand) sends what it is
// given and reads and drops what comes, or keeps it for its caller to read.
//
//     korb_test::H2Crowd crowd(port);
//     const auto c = crowd.connect({.initial_window = 0});
//     for (int i = 0; i < 1000; ++i)
//         crowd.request(c, "/protocol.Compute/ListVes", korb_test::kGrpcFields, body);
//     crowd.run_until([&] { return crowd.tally().heads == 1000; }, 30s);
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korb_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The header fields of a gRPC request, after the pseudo-headers.
inline const Fields kGrpcFields = {{"content-type", "application/grpc"}, {"te", "trailers"}};

struct CrowdOptions {
    // HTTP/2 with prior knowledge; false: a raw connection (`send` writes bytes as they are).
    bool http2 = true;
    // SETTINGS_INITIAL_WINDOW_SIZE announced to the agent: 0 lets no DATA come.
    std::uint32_t initial_window = 65535;
    // The connection's receive window, when not HTTP/2's initial 65,535 bytes.
    std::int32_t connection_window = 0;
    // Windows are reopened for the DATA that arrives (nghttp2's automatic WINDOW_UPDATE).
    bool auto_window = true;
    // False: the socket is never read, so the agent's writes to it block once its buffers fill.
    bool read_socket = true;
    // The socket's send buffer (SO_SNDBUF), when not the kernel's own: a small one shows at once
    // when the agent reads nothing more.
    int send_buffer = 0;
    // The socket's receive buffer (SO_RCVBUF, set before it connects, so that the window it
    // offers follows it), when not the kernel's own.
    int receive_buffer = 0;
    // A raw connection keeps what it reads until it is taken (`take_received`), for a client
    // that reads the agent's frames itself; else it drops it.
    bool keep_received = false;
};

// How a stream ended, as the client saw it.
enum class StreamEnd : std::uint8_t {
    Open,
    Closed,   // ended in order (END_STREAM both ways, or the agent's RST_STREAM NO_ERROR after it)
    Refused,  // RST_STREAM REFUSED_STREAM from the agent
    Reset,    // RST_STREAM with another code, from the agent (`code`) or from this client
    Lost,     // the connection ended while the stream was open
};

// Of each stream's DATA, the first bytes are kept: a gRPC answer's message prefix, which
// announces the length of its first message.
inline constexpr std::size_t kKeptDataBytes = 5;

struct CrowdStream {
    bool head = false;       // the answer's header block has come
    std::size_t data = 0;    // DATA bytes received
    std::string first_data;  // the first `kKeptDataBytes` of them
    StreamEnd end = StreamEnd::Open;
    std::uint32_t code = 0;  // of a reset
    // The answer's grpc-status and grpc-message ("" while none came).
    std::string grpc_status;
    std::string grpc_message;
};

// Counts of the streams of one connection or of all of them.
struct CrowdTally {
    std::size_t opened = 0;
    std::size_t heads = 0;
    std::size_t with_data = 0;
    std::size_t open = 0;
    std::size_t closed = 0;
    std::size_t refused = 0;
    std::size_t reset = 0;  // by the agent, any code but REFUSED_STREAM
    std::size_t lost = 0;
    CrowdTally& operator+=(const CrowdTally& other);
};

class H2Crowd {
  public:
    explicit H2Crowd(std::uint16_t port);
    ~H2Crowd();
    H2Crowd(const H2Crowd&) = delete;
    H2Crowd& operator=(const H2Crowd&) = delete;

    // Opens a connection (its preface and SETTINGS go out at the next pump); its index.
    std::size_t connect(CrowdOptions options = {});
    std::size_t size() const { return connections_.size(); }

    // Starts a request on HTTP/2 connection `c`: POST to `path` with `fields`, `body` sent as
    // DATA within the agent's windows; `end_stream` false keeps the stream open after it. The
    // stream's id.
    std::int32_t request(std::size_t c, const std::string& path, const Fields& fields,
                         std::shared_ptr<const std::string> body, bool end_stream = true);
    // More of an open request's body; `end_stream` ends it.
    void send_body(std::size_t c, std::int32_t id, std::string more, bool end_stream);
    // RST_STREAM from the client.
    void reset(std::size_t c, std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL);
    // WINDOW_UPDATE from the client: `bytes` more of stream `id`'s receive window (0: of the
    // connection's), for a connection that reopens its windows itself (`auto_window` false).
    void grant(std::size_t c, std::int32_t id, std::int32_t bytes);
    // PING from the client (the agent's acknowledgement is read and dropped).
    void ping(std::size_t c);
    // Raw connection `c`: bytes to send as they are.
    void send(std::size_t c, std::string bytes);
    // Closes connection `c`'s socket, dropping what it had yet to send.
    void close(std::size_t c);
    // Stops (or starts again) reading connection `c`'s socket.
    void read_socket(std::size_t c, bool read);
    // Reads connection `c`'s socket at most `bytes_per_second` from now on, in bites as the
    // pumps come (what a pause leaves unused is kept for a tenth of a second at most); 0: as
    // fast as it comes.
    void pace_reading(std::size_t c, std::size_t bytes_per_second);

    // One round: hands the sessions' output to the sockets and reads what has arrived, after
    // waiting at most `wait` for a socket to be ready.
    void pump(std::chrono::milliseconds wait = std::chrono::milliseconds(10));
    // Pumps until `done()` or until `timeout` has passed (false then).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Pumps for `duration`.
    void run_for(std::chrono::milliseconds duration);
    // Pumps until nothing has come, been taken or ended on connections `conns` for `quiet`, or
    // until `timeout` has passed (false then).
    bool run_until_quiet(const std::vector<std::size_t>& conns, std::chrono::milliseconds quiet,
                         std::chrono::milliseconds timeout);
    // Pumps until `done()`; false once nothing has come, been taken or ended on connections
    // `conns` for `stall` (see while_progressing in eventually.hpp).
    bool run_while_progressing(const std::vector<std::size_t>& conns,
                               const std::function<bool()>& done, std::chrono::milliseconds stall);
    // What shows connections `conns` moving: the bytes read from their sockets, the bytes they
    // have yet to see the agent take, and how many of them have ended.
    std::array<std::size_t, 3> activity(const std::vector<std::size_t>& conns) const;

    const CrowdStream& stream(std::size_t c, std::int32_t id) const;
    CrowdTally tally(std::size_t c) const;
    CrowdTally tally() const;  // of every connection
    // Streams of connection `c` still open (kept as they end: `tally(c).open` without the walk).
    std::size_t open_streams(std::size_t c) const;
    // The connection has ended: the agent closed it, or it failed.
    bool ended(std::size_t c) const;
    // A GOAWAY has come on HTTP/2 connection `c`: it opens no more streams.
    bool goaway(std::size_t c) const;
    std::size_t ended_count() const;
    // Whether request `id` has gone out to the socket: its body and its end, or, for a stream
    // kept open, its body so far.
    bool request_sent(std::size_t c, std::int32_t id) const;
    // Bytes read from connection `c`'s socket.
    std::size_t received(std::size_t c) const;
    // What raw connection `c` (`keep_received`) has read since the last take.
    std::string take_received(std::size_t c);
    // The local port of connection `c`'s socket (0 once it has closed).
    std::uint16_t local_port(std::size_t c) const;
    // Bytes waiting to be written to connection `c`'s socket.
    std::size_t unsent(std::size_t c) const;
    // Those and the bytes in the socket that the agent's side has not acknowledged.
    std::size_t untaken(std::size_t c) const;
    // Bytes that have come into connection `c`'s socket and were not read yet.
    std::size_t unread(std::size_t c) const;

    struct Connection;

  private:
    std::uint16_t port_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace korb_test
