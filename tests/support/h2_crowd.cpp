/*
 * Drives many client connections to a loopback port, HTTP/2 through nghttp2 or raw bytes, without
 * threads of its own. Requests, body parts, window updates and raw bytes are only queued; pump()
 * moves them to the sockets, reads what has arrived and lets the nghttp2 callbacks update the
 * stream records. The run_ methods repeat pump() until a condition or a time limit is met, so a
 * test that stops calling them also stops its clients. The tallies and byte counts are read from
 * those records and from the kernel's socket queues.
 */
#include "tests/support/h2_crowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>

#include "tests/support/eventually.hpp"

namespace korb_test {

namespace {

// Output is taken from a session only while less than this waits for the socket: a client whose
// agent stops reading holds this much, not all it would send.
constexpr std::size_t kOutHigh = 256 * 1024;
// The most one recv takes; read_in keeps a buffer of this size on the stack.
constexpr std::size_t kReadChunk = 64 * 1024;

// The result points into the strings of `fields`, which must stay alive and unchanged until the
// request is submitted. With NGHTTP2_NV_FLAG_NONE nghttp2 then makes its own copies. The
// const_cast is there because nghttp2_nv takes non-const pointers.
std::vector<nghttp2_nv> make_nva(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [n, v] : fields) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
}

}  // namespace

CrowdTally& CrowdTally::operator+=(const CrowdTally& o) {
    opened += o.opened;
    heads += o.heads;
    with_data += o.with_data;
    open += o.open;
    closed += o.closed;
    refused += o.refused;
    reset += o.reset;
    lost += o.lost;
    return *this;
}

// Owns the socket and the nghttp2 session. It lives on the heap because the session keeps its
// address as user data for the callbacks, and that address must not change when more connections
// are added.
struct H2Crowd::Connection {
    // A request body being sent: shared bytes, then bytes added later.
    struct Upload {
        // Shared so that many streams can send one large body without a copy for each; every
        // upload keeps its own offset into it.
        std::shared_ptr<const std::string> body;
        std::size_t offset = 0;
        std::string more;
        std::size_t more_offset = 0;
        // If false, a drained upload leaves the stream open and waits for send_body instead of
        // ending it.
        bool end_stream = true;
        bool done = false;
    };

    CrowdOptions options;
    int fd = -1;
    // Set once by end(); from then on pump() skips the connection, while its records stay
    // readable.
    bool ended = false;
    bool goaway = false;
    std::size_t received = 0;
    std::string kept;  // a raw connection's bytes read and not taken (`keep_received`)
    std::string out;   // bytes for the socket
    // Bytes of `out` before this offset have already gone to the socket.
    std::size_t out_offset = 0;
    nghttp2_session* session = nullptr;
    // Stream `id` is `streams[(id - 1) / 2]`: a client's ids are odd and rise by two.
    std::vector<CrowdStream> streams;
    std::size_t open_streams = 0;  // of `streams`, those still open
    std::deque<Upload> uploads;    // indexed like `streams`, kept while the stream may still send
    // The stream index of the front upload. Once the uploads of streams 1 and 3 have been dropped
    // it is 2, and stream 5 is uploads[0]. Entries leave only from the front, so a finished upload
    // behind an unfinished one stays and the indexes remain right.
    std::size_t uploads_base = 0;
    // A paced connection reads at most `pace` bytes a second: `allowance` is what it may read
    // now, earned since `paced_at`.
    std::size_t pace = 0;
    double allowance = 0;
    std::chrono::steady_clock::time_point paced_at{};

    std::size_t unsent() const { return out.size() - out_offset; }

    // Stream `s`, open until now, has ended.
    void settle(CrowdStream& s, StreamEnd end, std::uint32_t code) {
        // Callers check that the stream is Open first: settling it twice would count it off
        // open_streams twice.
        s.end = end;
        s.code = code;
        --open_streams;
    }

    // What a paced connection has earned since the last pump, up to a tenth of a second's worth;
    // whether it may read now.
    bool may_read() {
        if (!options.read_socket)
            return false;
        if (pace == 0)
            return true;
        const auto now = std::chrono::steady_clock::now();
        const double earned =
            std::chrono::duration<double>(now - paced_at).count() * static_cast<double>(pace);
        paced_at = now;
        // At a pace of 1000, a pause of 50 ms earns 50 bytes and a pause of a second is cut to
        // 100, so a long wait gives no burst. The floor of 1 lets a pace below 10 ever reach the
        // one byte needed to read.
        allowance = std::min(allowance + earned, std::max(static_cast<double>(pace) / 10, 1.0));
        return allowance >= 1;
    }

    // Null for ids this client has not opened. The check for id > 0 matters: for id 0, the
    // connection itself, (0 - 1) / 2 truncates to index 0. The pointer is good until the next
    // request on this connection, which may move the records.
    CrowdStream* find(std::int32_t id) {
        const auto k = static_cast<std::size_t>((id - 1) / 2);
        return id > 0 && (id % 2) == 1 && k < streams.size() ? &streams[k] : nullptr;
    }
    const Upload* upload(std::int32_t id) const {
        return const_cast<Connection*>(this)->upload(id);
    }
    // Null once the upload has been dropped from the front, or if the stream was never opened.
    Upload* upload(std::int32_t id) {
        const auto k = static_cast<std::size_t>((id - 1) / 2);
        if (k < uploads_base || k - uploads_base >= uploads.size())
            return nullptr;
        return &uploads[k - uploads_base];
    }

    // nghttp2 calls this from gather() when flow control leaves room for DATA. A call copies from
    // one source only, the shared body first and then `more`. With a body of 20000 bytes and a
    // length of 16384, the first call gives 16384 bytes and the second 3616, which also carries
    // the end of the stream if end_stream is set.
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                             void* user) {
        auto* self = static_cast<Connection*>(user);
        Upload* up = self->upload(id);
        // The upload is already forgotten, so the stream is ended with an empty frame.
        if (up == nullptr) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        std::size_t n = 0;
        if (up->body && up->offset < up->body->size()) {
            n = std::min(length, up->body->size() - up->offset);
            std::memcpy(buf, up->body->data() + up->offset, n);
            up->offset += n;
        } else if (up->more_offset < up->more.size()) {
            n = std::min(length, up->more.size() - up->more_offset);
            std::memcpy(buf, up->more.data() + up->more_offset, n);
            up->more_offset += n;
            if (up->more_offset == up->more.size()) {
                // Emptied once all is taken, so a stream fed in many parts does not keep every
                // part it has sent.
                up->more.clear();
                up->more_offset = 0;
            }
        }
        const bool drained = (!up->body || up->offset == up->body->size()) && up->more.empty();
        if (drained) {
            if (up->end_stream) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                up->done = true;
            } else if (n == 0) {
                // Nothing to send, but the stream stays open: nghttp2 asks no more for it until
                // send_body resumes it. If bytes were copied in this call they are returned first,
                // and the next call defers.
                return NGHTTP2_ERR_DEFERRED;
            }
        }
        return static_cast<ssize_t>(n);
    }

    // Also called for trailers, where setting the flag again changes nothing.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (auto* s = self->find(frame->hd.stream_id))
            s->head = true;
        return 0;
    }
    // Header blocks and trailers both arrive here, so the gRPC status is found whether it follows
    // the messages or comes alone in the first block.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        auto* self = static_cast<Connection*>(user);
        const std::string_view field(reinterpret_cast<const char*>(name), namelen);
        if (field != "grpc-status" && field != "grpc-message")
            return 0;
        if (auto* s = self->find(frame->hd.stream_id)) {
            (field == "grpc-status" ? s->grpc_status : s->grpc_message)
                .assign(reinterpret_cast<const char*>(value), valuelen);
        }
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (auto* s = self->find(id)) {
            s->data += len;
            // `data` counts every byte but only the start is stored. first_data never grows past
            // the limit, so the subtraction cannot wrap.
            const std::size_t kept = std::min(len, kKeptDataBytes - s->first_data.size());
            s->first_data.append(reinterpret_cast<const char*>(data), kept);
        }
        return 0;
    }
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (frame->hd.type == NGHTTP2_GOAWAY)
            self->goaway = true;
        // nghttp2 reports the frame before it closes the stream, so the end is settled here, where
        // a refusal can be told from other resets; on_close then finds the stream no longer Open.
        // A reset with NO_ERROR counts as Closed: HTTP/2 servers use it after a full response to
        // stop the rest of the request body.
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            if (auto* s = self->find(frame->hd.stream_id);
                s != nullptr && s->end == StreamEnd::Open) {
                const auto code = frame->rst_stream.error_code;
                self->settle(*s,
                             code == NGHTTP2_REFUSED_STREAM ? StreamEnd::Refused
                             : code == NGHTTP2_NO_ERROR     ? StreamEnd::Closed
                                                            : StreamEnd::Reset,
                             code);
            }
        }
        return 0;
    }
    // Streams already settled by a received or a local reset keep that end; the upload is marked
    // done in either case.
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (auto* s = self->find(id); s != nullptr && s->end == StreamEnd::Open)
            self->settle(*s, code == NGHTTP2_NO_ERROR ? StreamEnd::Closed : StreamEnd::Reset, code);
        if (auto* up = self->upload(id))
            up->done = true;
        // Uploads of streams that are over leave the front of the queue.
        while (!self->uploads.empty() && self->uploads.front().done) {
            self->uploads.pop_front();
            ++self->uploads_base;
        }
        return 0;
    }

    void open_session() {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_close);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        // Without automatic updates the peer stops once the windows are used up, until grant()
        // opens them.
        nghttp2_option_set_no_auto_window_update(opt, options.auto_window ? 0 : 1);
        // The agent advertises no stream limit; one that has not been read yet must not stand in
        // for it.
        nghttp2_option_set_peer_max_concurrent_streams(opt, 0xffffffffu);
        // nghttp2 would otherwise keep closed streams for a while; the records in `streams` serve
        // that need here.
        nghttp2_option_set_no_closed_streams(opt, 1);
        nghttp2_session_client_new2(&session, cb, this, opt);
        // The session has copied the options and callbacks, so both can go now.
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window},
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        };
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        // The SETTINGS value sets the windows of streams only; the window of the whole connection,
        // stream 0, has to be changed separately.
        if (options.connection_window > 0)
            nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                                  options.connection_window);
    }

    // The session's output, as far as the socket's queue allows.
    void gather() {
        if (session == nullptr || ended)
            return;
        // Checked before each piece, so `out` may pass the limit by the last piece taken.
        while (out.size() - out_offset < kOutHigh) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session, &data);
            if (n <= 0)
                break;
            // Copied because nghttp2 keeps the piece only until its next send call.
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }

    void write_out() {
        while (out_offset < out.size() && !ended) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would kill
            // the test process.
            const ssize_t n =
                ::send(fd, out.data() + out_offset, out.size() - out_offset, MSG_NOSIGNAL);
            if (n < 0) {
                // A full socket or an interrupted call is no end: the rest stays in `out` for a
                // later pump.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    end();
                break;
            }
            out_offset += static_cast<std::size_t>(n);
        }
        if (out_offset == out.size()) {
            out.clear();
            out_offset = 0;
        } else if (out_offset > kOutHigh) {
            // Sent bytes are cut off only after 256 KiB of them, since each cut moves what
            // remains; small partial writes just advance the offset.
            out.erase(0, out_offset);
            out_offset = 0;
        }
    }

    void read_in() {
        char buf[kReadChunk];
        // At most 16 reads of 64 KiB, or 1 MiB, in one turn, so that a busy connection cannot hold
        // up the others.
        for (int round = 0; round < 16 && !ended; ++round) {
            std::size_t most = sizeof buf;
            if (pace > 0) {
                // Below one byte the limit would round to 0, and a recv of length 0 returns 0,
                // which would look like the peer closing.
                if (allowance < 1)
                    return;
                most = std::min(most, static_cast<std::size_t>(allowance));
            }
            const ssize_t n = ::recv(fd, buf, most, 0);
            if (n == 0) {
                end();
                return;
            }
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    end();
                return;
            }
            // Counts raw socket bytes, HTTP/2 framing included, not only response data.
            received += static_cast<std::size_t>(n);
            if (session == nullptr && options.keep_received)
                kept.append(buf, static_cast<std::size_t>(n));
            if (pace > 0)
                allowance -= static_cast<double>(n);
            // The callbacks run inside this call. A negative result means the session cannot go
            // on, so the connection ends as if it were lost.
            if (session != nullptr &&
                nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf),
                                         static_cast<std::size_t>(n)) < 0) {
                end();
                return;
            }
        }
    }

    // Streams still open become Lost. The descriptor is left open for close() or the destructor to
    // release.
    void end() {
        if (ended)
            return;
        ended = true;
        for (auto& s : streams) {
            if (s.end == StreamEnd::Open)
                settle(s, StreamEnd::Lost, 0);
        }
    }

    ~Connection() {
        if (session != nullptr)
            nghttp2_session_del(session);
        if (fd >= 0)
            ::close(fd);
    }
};

H2Crowd::H2Crowd(std::uint16_t port) : port_(port) {}
// Defined here because destroying the connections needs the complete Connection type.
H2Crowd::~H2Crowd() = default;

std::size_t H2Crowd::connect(CrowdOptions options) {
    auto conn = std::make_unique<Connection>();
    conn->options = options;
    conn->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before connecting, since the TCP handshake fixes the window scale from the receive
    // buffer.
    if (conn->fd >= 0 && options.receive_buffer > 0)
        ::setsockopt(conn->fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                     sizeof options.receive_buffer);
    // The connect is blocking, and the socket becomes non-blocking only afterwards. On failure the
    // exception destroys `conn`, which closes the descriptor.
    if (conn->fd < 0 || ::connect(conn->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.send_buffer > 0)
        ::setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &options.send_buffer,
                     sizeof options.send_buffer);
    ::fcntl(conn->fd, F_SETFL, ::fcntl(conn->fd, F_GETFL) | O_NONBLOCK);
    if (options.http2)
        conn->open_session();  // its first output is the client's connection preface
    // The index returned stays valid: close() ends a connection but leaves its entry in place.
    connections_.push_back(std::move(conn));
    return connections_.size() - 1;
}

// Needs an HTTP/2 connection. The request is only queued, yet its stream id is known at once.
std::int32_t H2Crowd::request(std::size_t c, const std::string& path, const Fields& fields,
                              std::shared_ptr<const std::string> body, bool end_stream) {
    auto& conn = *connections_.at(c);
    // The pseudo-header fields have to come before the regular ones in HTTP/2.
    Fields all = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
    all.insert(all.end(), fields.begin(), fields.end());
    const auto nva = make_nva(all);
    // Without a provider the header block itself ends the stream. A stream to be kept open needs
    // one even with no body, so that read_body can defer until send_body adds bytes.
    const bool has_body = (body && !body->empty()) || !end_stream;
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::read_body;
    const std::int32_t id = nghttp2_submit_request(conn.session, nullptr, nva.data(), nva.size(),
                                                   has_body ? &provider : nullptr, nullptr);
    if (id < 0)
        throw std::runtime_error(std::string("request: ") + nghttp2_strerror(id));
    const auto k = static_cast<std::size_t>((id - 1) / 2);
    conn.streams.resize(std::max(conn.streams.size(), k + 1));
    ++conn.open_streams;
    // An empty queue restarts at this stream, so that no entries are needed for streams already
    // dropped.
    if (conn.uploads.empty())
        conn.uploads_base = k;
    // Adds the slot for stream k, which is filled in below. With base 0 and two uploads, id 5
    // gives k = 2 and one new slot.
    while (conn.uploads_base + conn.uploads.size() <= k)
        conn.uploads.push_back({nullptr, 0, {}, 0, true, true});
    auto& up = conn.uploads[k - conn.uploads_base];
    up = {std::move(body), 0, {}, 0, end_stream, !has_body};
    return id;
}

// If the upload is gone the bytes are dropped silently. An empty `more` with end_stream set ends a
// waiting stream with an empty DATA frame.
void H2Crowd::send_body(std::size_t c, std::int32_t id, std::string more, bool end_stream) {
    auto& conn = *connections_.at(c);
    if (auto* up = conn.upload(id)) {
        up->more += more;
        up->end_stream = end_stream;
        nghttp2_session_resume_data(conn.session, id);
    }
}

void H2Crowd::reset(std::size_t c, std::int32_t id, std::uint32_t code) {
    auto& conn = *connections_.at(c);
    nghttp2_submit_rst_stream(conn.session, NGHTTP2_FLAG_NONE, id, code);
    // Settled at once instead of in on_close, which would count a reset with NGHTTP2_NO_ERROR as
    // Closed.
    if (auto* s = conn.find(id); s != nullptr && s->end == StreamEnd::Open)
        conn.settle(*s, StreamEnd::Reset, code);
}

// Stream id 0 widens the window of the whole connection. On a raw or ended connection this does
// nothing.
void H2Crowd::grant(std::size_t c, std::int32_t id, std::int32_t bytes) {
    auto& conn = *connections_.at(c);
    if (conn.session != nullptr && !conn.ended)
        nghttp2_submit_window_update(conn.session, NGHTTP2_FLAG_NONE, id, bytes);
}

void H2Crowd::ping(std::size_t c) {
    auto& conn = *connections_.at(c);
    if (conn.session != nullptr && !conn.ended)
        nghttp2_submit_ping(conn.session, NGHTTP2_FLAG_NONE, nullptr);
}

// Bypasses the session: the bytes go behind whatever already waits in `out`.
void H2Crowd::send(std::size_t c, std::string bytes) {
    auto& conn = *connections_.at(c);
    conn.out += bytes;
}

void H2Crowd::close(std::size_t c) {
    auto& conn = *connections_.at(c);
    if (conn.fd >= 0)
        ::close(conn.fd);
    // Cleared so that the destructor does not close a descriptor number that may belong to another
    // socket by then.
    conn.fd = -1;
    conn.end();
    // The swap gives the memory back, which clear() need not do; it matters with many connections.
    std::string().swap(conn.out);
    conn.out_offset = 0;
}

void H2Crowd::read_socket(std::size_t c, bool read) {
    // While false, pump() leaves arriving bytes in the kernel, whose buffers fill until TCP holds
    // the peer back.
    connections_.at(c)->options.read_socket = read;
}

void H2Crowd::pace_reading(std::size_t c, std::size_t bytes_per_second) {
    auto& conn = *connections_.at(c);
    conn.pace = bytes_per_second;
    // The first read has to wait until bytes are earned. A pace of 0 lifts the limit.
    conn.allowance = 0;
    conn.paced_at = std::chrono::steady_clock::now();
}

void H2Crowd::pump(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    fds.reserve(connections_.size());
    polled.reserve(connections_.size());
    for (auto& conn : connections_) {
        if (conn->ended || conn->fd < 0)
            continue;
        // Gathered before writing, so that frames queued since the last pump can leave in this
        // one.
        conn->gather();
        conn->write_out();
        short events = 0;
        if (conn->may_read())
            events |= POLLIN;
        if (conn->out_offset < conn->out.size())
            events |= POLLOUT;
        // Left out of the poll altogether: hang-ups and errors are reported even with no events
        // asked for, and would make each poll return at once.
        if (events == 0)
            continue;
        fds.push_back({conn->fd, events, 0});
        polled.push_back(conn.get());
    }
    // Still waits when there is nothing to poll, so that run_until does not spin.
    if (fds.empty()) {
        if (wait.count() > 0)
            ::poll(nullptr, 0, static_cast<int>(wait.count()));
        return;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0)
        return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        auto& conn = *polled[i];
        if ((fds[i].revents & POLLOUT) != 0)
            conn.write_out();
        // Hang-ups and errors go to read_in too, where recv takes the remaining bytes and then
        // finds the end. A paused connection may be polled for output alone, hence the second
        // check of read_socket.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && conn.options.read_socket)
            conn.read_in();
    }
}

bool H2Crowd::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so less than one counts as expired.
        if (left.count() <= 0)
            return false;
        // Short waits let `done` be asked again at least about every 10 ms, even if it depends on
        // something other than these sockets.
        pump(std::min(left, std::chrono::milliseconds(10)));
    }
    return true;
}

void H2Crowd::run_for(std::chrono::milliseconds duration) {
    (void)run_until([] { return false; }, duration);
}

// The quiet time starts with the call and again at each change: with 200 ms asked for and a last
// change after 150 ms, it returns true after about 350 ms.
bool H2Crowd::run_until_quiet(const std::vector<std::size_t>& conns,
                              std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    auto last = activity(conns);
    auto last_change = std::chrono::steady_clock::now();
    return run_until(
        [&] {
            const auto seen = activity(conns);
            const auto now = std::chrono::steady_clock::now();
            if (seen != last) {
                last = seen;
                last_change = now;
            }
            return now - last_change >= quiet;
        },
        timeout);
}

bool H2Crowd::run_while_progressing(const std::vector<std::size_t>& conns,
                                    const std::function<bool()>& done,
                                    std::chrono::milliseconds stall) {
    return while_progressing(
        done, [&] { return activity(conns); }, stall, [&] { pump(); });
}

// Covers bytes read, bytes still on their way out and ended connections, so a transfer in either
// direction shows as a change.
std::array<std::size_t, 3> H2Crowd::activity(const std::vector<std::size_t>& conns) const {
    std::array<std::size_t, 3> seen{};
    for (auto c : conns) {
        seen[0] += received(c);
        seen[1] += untaken(c);
        seen[2] += ended(c) ? 1 : 0;
    }
    return seen;
}

const CrowdStream& H2Crowd::stream(std::size_t c, std::int32_t id) const {
    // Unknown ids share this default record, so callers need no null check.
    static const CrowdStream kNone{};
    const auto* s = connections_.at(c)->find(id);
    return s != nullptr ? *s : kNone;
}

CrowdTally H2Crowd::tally(std::size_t c) const {
    CrowdTally t;
    for (const auto& s : connections_.at(c)->streams) {
        ++t.opened;
        t.heads += s.head ? 1 : 0;
        t.with_data += s.data > 0 ? 1 : 0;
        switch (s.end) {
            case StreamEnd::Open:
                ++t.open;
                break;
            case StreamEnd::Closed:
                ++t.closed;
                break;
            case StreamEnd::Refused:
                ++t.refused;
                break;
            case StreamEnd::Reset:
                ++t.reset;
                break;
            case StreamEnd::Lost:
                ++t.lost;
                break;
        }
    }
    return t;
}

CrowdTally H2Crowd::tally() const {
    CrowdTally t;
    for (std::size_t c = 0; c < connections_.size(); ++c)
        t += tally(c);
    return t;
}

bool H2Crowd::ended(std::size_t c) const {
    return connections_.at(c)->ended;
}

bool H2Crowd::goaway(std::size_t c) const {
    return connections_.at(c)->goaway;
}

std::size_t H2Crowd::ended_count() const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& conn) { return conn->ended; }));
}

bool H2Crowd::request_sent(std::size_t c, std::int32_t id) const {
    auto& conn = *connections_.at(c);
    const auto* up = conn.upload(id);
    if (up == nullptr || up->done)
        return true;
    // A stream kept open: sent once its body so far has gone.
    const bool drained = (!up->body || up->offset == up->body->size()) && up->more.empty();
    // unsent() covers the whole connection, so output of other streams also delays the answer.
    return drained && !up->end_stream && conn.unsent() == 0;
}

std::size_t H2Crowd::received(std::size_t c) const {
    return connections_.at(c)->received;
}

// Leaves the store empty, so the next call returns only later bytes. Only raw connections with
// keep_received fill it.
std::string H2Crowd::take_received(std::size_t c) {
    std::string taken;
    taken.swap(connections_.at(c)->kept);
    return taken;
}

std::uint16_t H2Crowd::local_port(std::size_t c) const {
    const auto& conn = *connections_.at(c);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (conn.fd < 0 || ::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::size_t H2Crowd::unsent(std::size_t c) const {
    const auto& conn = *connections_.at(c);
    return conn.out.size() - conn.out_offset;
}

}  // namespace korb_test

namespace korb_test {

std::size_t H2Crowd::open_streams(std::size_t c) const {
    return connections_.at(c)->open_streams;
}

// Bytes waiting in the kernel's receive queue, such as those held back while reading is paused;
// they are not yet in received().
std::size_t H2Crowd::unread(std::size_t c) const {
    const auto& conn = *connections_.at(c);
    int n = 0;
    return conn.fd >= 0 && ::ioctl(conn.fd, FIONREAD, &n) == 0 && n > 0
               ? static_cast<std::size_t>(n)
               : 0;
}

// On Linux SIOCOUTQ counts bytes the peer's TCP has not acknowledged, sent ones included. With 300
// bytes in `out` and 500 in the socket queue the result is 800. Acknowledged bytes may still be
// unread by the peer's program.
std::size_t H2Crowd::untaken(std::size_t c) const {
    const auto& conn = *connections_.at(c);
    int queued = 0;
    if (conn.fd >= 0 && ::ioctl(conn.fd, SIOCOUTQ, &queued) == 0 && queued > 0)
        return unsent(c) + static_cast<std::size_t>(queued);
    return unsent(c);
}

}  // namespace korb_test
