// A blocking HTTP/2 client on an nghttp2 client session, for frame-level tests: it records
// every frame it receives and lets a test send raw bytes, resets and odd settings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/eventually.hpp"

namespace korb_test {

struct H2Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream_id;
    std::uint32_t error_code = 0;     // RST_STREAM / GOAWAY
    std::int32_t last_stream_id = 0;  // GOAWAY
    std::size_t length = 0;           // of the payload
};

struct H2Response {
    std::vector<std::pair<std::string, std::string>> headers;   // first header block
    std::vector<std::pair<std::string, std::string>> trailers;  // second header block
    std::string body;
    int header_blocks = 0;
    bool closed = false;
    std::uint32_t close_code = 0;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name)
                return v;
        }
        return std::nullopt;
    }
};

class H2Client {
  public:
    // `receive_buffer`: the socket's receive buffer (SO_RCVBUF), when not the kernel's own: a
    // small one holds the server's writes back as soon as the client stops reading.
    explicit H2Client(std::uint16_t port, std::vector<nghttp2_settings_entry> settings = {},
                      bool manual_window = false, int receive_buffer = 0)
        : manual_window_(manual_window) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed");
        }
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
        nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_close);
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
        nghttp2_option* opt;
        nghttp2_option_new(&opt);
        nghttp2_option_set_no_auto_window_update(opt, manual_window_ ? 1 : 0);
        // Header blocks beyond the 64 KiB the session sends by default go out too: what the server
        // makes of them is what a test looks at.
        nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
        nghttp2_session_client_new2(&session_, cb, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
    ~H2Client() {
        nghttp2_session_del(session_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Flow-control windows as large as HTTP/2 has them, for every stream and the connection:
    // only the socket holds the server's answers back. Before the first request.
    void open_largest_windows() {
        constexpr std::uint32_t kLargestWindow = 0x7fffffff;
        const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kLargestWindow};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0,
                                     kLargestWindow - NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE);
    }

    // Sends a request; `body` (when set) is sent as DATA, followed by `trailers` when given.
    // `end_stream` false keeps the request stream open after the body.
    std::int32_t request(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::optional<std::string> body = std::nullopt,
                         std::vector<std::pair<std::string, std::string>> trailers = {},
                         bool end_stream = true) {
        std::vector<std::pair<std::string, std::string>> all = {
            {":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
        for (auto& h : headers)
            all.push_back(h);
        auto nva = make_nva(all);
        auto state = std::make_unique<Upload>();
        state->data = body.value_or("");
        state->trailers = std::move(trailers);
        state->end_stream = end_stream;
        std::int32_t id;
        if (body || !state->trailers.empty() || !end_stream) {
            nghttp2_data_provider prd{};
            prd.source.ptr = state.get();
            prd.read_callback = &read_body;
            id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, this);
        } else {
            id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, this);
        }
        state->id = id;
        uploads_[id] = std::move(state);
        flush();
        return id;
    }

    // A request whose header block is followed by its trailers alone: no DATA between them.
    std::int32_t request_then_trailers(
        const std::string& method, const std::string& path,
        std::vector<std::pair<std::string, std::string>> headers,
        const std::vector<std::pair<std::string, std::string>>& trailers) {
        std::vector<std::pair<std::string, std::string>> all = {
            {":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
        for (auto& h : headers)
            all.push_back(h);
        auto nva = make_nva(all);
        const std::int32_t id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr,
                                                       nva.data(), nva.size(), nullptr);
        // Sent first: the session sends trailers only on a stream whose HEADERS has gone.
        flush();
        auto trailer_nva = make_nva(trailers);
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_END_STREAM, id, nullptr, trailer_nva.data(),
                               trailer_nva.size(), nullptr);
        flush();
        return id;
    }

    // More of a request body sent with `end_stream` false; `end_stream` true ends it.
    void send_body(std::int32_t id, const std::string& more, bool end_stream) {
        auto& upload = *uploads_.at(id);
        upload.data += more;
        upload.end_stream = end_stream;
        nghttp2_session_resume_data(session_, id);
        flush();
    }

    void reset(std::int32_t id, std::uint32_t code) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
        flush();
    }

    void send_raw(const std::string& bytes) {
        flush();
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // From `hold_output` on, the frames the session makes are kept; `release_output` sends them
    // in one write, so that the server reads them together, in the order they were made.
    void hold_output() { held_ = std::string(); }
    void release_output() {
        auto bytes = std::move(*held_);
        held_.reset();
        send_raw(bytes);
    }

    // Pumps the connection until `done()` or the timeout; false on timeout. By default the
    // timeout only bounds a hang: on a loaded machine what takes milliseconds may take seconds.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            flush();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (eof_)
                return done();
            receive(kReadSize, static_cast<int>(std::min<long>(left.count(), 50)));
        }
        return true;
    }

    // Pumps the connection until `done()` for as long as the server sends something: false once
    // nothing has come for `stall` (a hang), however long the exchange takes in all (megabytes
    // on a loaded machine), or when the connection ended first.
    bool run_while_receiving(const std::function<bool()>& done,
                             std::chrono::milliseconds stall = std::chrono::seconds(60)) {
        return while_progressing([&] { return done() || eof_; }, [&] { return received_; }, stall,
                                 [&] {
                                     flush();
                                     (void)receive(kReadSize, 50);
                                 }) &&
               done();
    }

    // Pumps the connection for `duration` as a client that takes its answers slowly but
    // steadily: never more than `bytes_per_second` from the socket since the call began, in
    // small reads. `pause(interval)` paces the reads (a wait that may end early).
    void read_slowly(std::chrono::milliseconds duration, std::size_t bytes_per_second,
                     const std::function<void(std::chrono::milliseconds)>& pause) {
        constexpr std::chrono::milliseconds kInterval(20);
        const auto began = std::chrono::steady_clock::now();
        std::size_t taken = 0;
        while (!eof_) {
            flush();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
            if (elapsed >= duration)
                break;
            const auto allowed =
                static_cast<std::size_t>(static_cast<double>(bytes_per_second) *
                                         static_cast<double>(elapsed.count()) / 1000.0);
            if (allowed > taken)
                taken += receive(std::min(allowed - taken, kReadSize), 0);
            pause(kInterval);
        }
    }

    bool wait_closed(std::int32_t id) {
        return run_until([&] { return responses_[id].closed; });
    }
    bool wait_eof() {
        return run_until([&] { return eof_; });
    }
    // Sends the end of the client's side; what the server sends is still read.
    void shutdown_write() {
        flush();
        ::shutdown(fd_, SHUT_WR);
    }
    // Closes the socket, as a client does once its session has nothing left to read or write.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    H2Response& response(std::int32_t id) { return responses_[id]; }
    // Whether the whole request of stream `id` (its body and end) has gone out.
    bool request_sent(std::int32_t id) const {
        auto it = uploads_.find(id);
        return it != uploads_.end() && it->second->end_stream &&
               it->second->offset == it->second->data.size() &&
               nghttp2_session_get_stream_local_close(session_, id) != 0;
    }
    const std::vector<H2Frame>& frames() const { return frames_; }
    bool eof() const { return eof_; }
    // The bytes read from the socket so far.
    std::size_t received() const { return received_; }
    // The port of the client's end of the connection.
    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    nghttp2_session* session() { return session_; }

    std::optional<H2Frame> find_frame(std::uint8_t type, std::int32_t stream = -1) const {
        for (const auto& f : frames_) {
            if (f.type == type && (stream < 0 || f.stream_id == stream))
                return f;
        }
        return std::nullopt;
    }

    // Value of a SETTINGS parameter the server sent, if it did.
    std::optional<std::uint32_t> server_setting(std::int32_t id) const {
        auto it = server_settings_.find(id);
        if (it == server_settings_.end())
            return std::nullopt;
        return it->second;
    }

  private:
    struct Upload {
        std::int32_t id = 0;
        std::string data;
        std::size_t offset = 0;
        std::vector<std::pair<std::string, std::string>> trailers;
        bool end_stream = true;
        H2Client* client = nullptr;
    };

    static std::vector<nghttp2_nv> make_nva(
        const std::vector<std::pair<std::string, std::string>>& h) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [n, v] : h) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                           v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        return nva;
    }

    static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* src,
                             void*) {
        auto* up = static_cast<Upload*>(src->ptr);
        std::size_t n = std::min(length, up->data.size() - up->offset);
        std::memcpy(buf, up->data.data() + up->offset, n);
        up->offset += n;
        if (up->offset == up->data.size()) {
            if (!up->end_stream) {
                if (n == 0)
                    return NGHTTP2_ERR_DEFERRED;
                return static_cast<ssize_t>(n);
            }
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (!up->trailers.empty()) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                auto nva = make_nva(up->trailers);
                nghttp2_submit_trailer(session, id, nva.data(), nva.size());
            }
        }
        return static_cast<ssize_t>(n);
    }

    static constexpr std::size_t kReadSize = 16384;

    // One read of at most `most` bytes, once the socket has some within `timeout_ms`; the bytes
    // read (0 when none came).
    std::size_t receive(std::size_t most, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return 0;
        char buf[kReadSize];
        ssize_t n = ::recv(fd_, buf, std::min(most, sizeof buf), 0);
        if (n <= 0) {
            eof_ = true;
            return 0;
        }
        received_ += static_cast<std::size_t>(n);
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf),
                                     static_cast<std::size_t>(n)) < 0) {
            eof_ = true;
        }
        return static_cast<std::size_t>(n);
    }

    void flush() {
        const std::uint8_t* data;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
            if (held_)
                held_->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            else
                ::send(fd_, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Client*>(user);
        self->responses_[frame->hd.stream_id].header_blocks++;
        return 0;
    }
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Client*>(user);
        H2Frame f{frame->hd.type, frame->hd.flags, frame->hd.stream_id};
        f.length = frame->hd.length;
        if (frame->hd.type == NGHTTP2_RST_STREAM)
            f.error_code = frame->rst_stream.error_code;
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            f.error_code = frame->goaway.error_code;
            f.last_stream_id = frame->goaway.last_stream_id;
        }
        if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            for (std::size_t i = 0; i < frame->settings.niv; ++i) {
                self->server_settings_[frame->settings.iv[i].settings_id] =
                    frame->settings.iv[i].value;
            }
        }
        self->frames_.push_back(f);
        return 0;
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        auto* self = static_cast<H2Client*>(user);
        auto& r = self->responses_[frame->hd.stream_id];
        std::pair<std::string, std::string> h{
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen)};
        (r.header_blocks <= 1 ? r.headers : r.trailers).push_back(std::move(h));
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
        auto* self = static_cast<H2Client*>(user);
        self->responses_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        auto* self = static_cast<H2Client*>(user);
        self->responses_[id].closed = true;
        self->responses_[id].close_code = code;
        return 0;
    }

    int fd_ = -1;
    std::optional<std::string> held_;  // frames kept from `hold_output` on
    bool eof_ = false;
    std::size_t received_ = 0;
    bool manual_window_ = false;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
    std::map<std::int32_t, H2Response> responses_;
    std::map<std::int32_t, std::uint32_t> server_settings_;
    std::vector<H2Frame> frames_;
};

// Runs a shell command and returns its standard output; `status`, when given, receives its
// exit status (-1 when it could not run or did not exit by itself).
inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    if (status != nullptr)
        *status = -1;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    const int wait_status = ::pclose(pipe);
    if (status != nullptr && wait_status != -1 && WIFEXITED(wait_status))
        *status = WEXITSTATUS(wait_status);
    return out;
}

}  // namespace korb_test
