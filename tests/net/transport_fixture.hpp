// What the transport's tests share: the routes they call (`make_router`) and what their handlers
// saw (`Observations`), curl over either protocol, client sockets of the test's own (`RawSocket`,
// `NarrowConnection`) and the server's end of them, a connection of the test's own in the server's
// sum (`Ballast`), and HTTP/2 frames made by hand.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/net/budget.hpp"
#include "agent/net/router.hpp"
#include "tests/net/test_server.hpp"
#include "tests/support/eventually.hpp"

namespace korb_test::transport {

namespace net = korb_agent::net;
namespace asio = boost::asio;

// How long a test waits for what normally comes within milliseconds (an answer, an event, a
// close): on a loaded machine that may take seconds, so only a hang runs into it.
inline constexpr std::chrono::seconds kLongWait(60);

// What a loaded machine may add to a time the transport states (its own turns, its timers run
// late): a wait of a stated bound and this that runs out has missed the bound.
inline constexpr std::chrono::seconds kScheduleSlack(5);

// The longest the stop takes by its own account, whatever its clients do: `stop_limit`, then
// `close_linger` to write what is left and as long for the client to read the end.
inline std::chrono::milliseconds stop_bound(const net::TransportLimits& limits) {
    return limits.stop_limit + 2 * limits.close_linger + kScheduleSlack;
}

// Heap bytes in use by the whole process.
std::size_t heap_in_use();

// What the handlers saw, for the test thread to check.
struct Observations {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::atomic<std::size_t> produced{0};
    std::atomic<bool> release{false};
    // /reserve-later counts its answer once this is set.
    std::atomic<bool> reserve_now{false};
    // The shared bytes of the last /pieces answer.
    std::weak_ptr<const std::string> shared_piece;

    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    bool wait_for(const std::string& e, std::chrono::milliseconds timeout = kLongWait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return std::find(events.begin(), events.end(), e) != events.end();
        });
    }
    std::size_t count(const std::string& e) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), e));
    }
};

// `limits` with no fixed charges: only requests and answers count, for tests that reckon with
// answers alone.
net::TransportLimits answers_only(net::TransportLimits limits);

// The answer of /large.
inline constexpr std::size_t kLargeAnswer = 16 << 20;

// The bytes that the pieces of /pieces share.
std::string pieces_shared_bytes();

// The routes the tests call; their handlers tell `obs` what they see, and some wait for its
// `release`.
net::Router make_router(std::shared_ptr<Observations> obs);

struct CurlResult {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    // curl's exit status (0: the exchange completed, whatever its status) and what it said of a
    // failure, with the command.
    int exit_status = -1;
    std::string error;
};

// One exchange through curl, whatever its outcome.
CurlResult curl_exchange(std::uint16_t port, bool h2, const std::string& method,
                         const std::string& path, const std::string& extra = "");

// An exchange that ends with an answer, whatever its status: a curl that fails fails the test,
// telling what curl said.
CurlResult curl(std::uint16_t port, bool h2, const std::string& method, const std::string& path,
                const std::string& extra = "");

// A server of the tests' routes, and what its handlers saw.
class Transport : public ::testing::Test {
  protected:
    std::shared_ptr<Observations> obs = std::make_shared<Observations>();
    korb_test::TestServer server{make_router(obs)};
};

class RawSocket {
  public:
    // `receive_buffer`: the socket's receive buffer (SO_RCVBUF), when not the kernel's own.
    explicit RawSocket(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~RawSocket() { ::close(fd_); }
    void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Everything until the peer closes (or the timeout, marked "<timeout>").
    std::string read_all(int timeout_ms = kLongWaitMs) {
        std::string out;
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                return out + "<timeout>";
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }
    // The port of the client's end of the connection.
    std::uint16_t local_port() const {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0
                   ? ntohs(local.sin_port)
                   : 0;
    }
    // Takes about `bytes_per_second` for `duration`, calling `pause` between reads.
    void read_slowly(std::chrono::milliseconds duration, std::size_t bytes_per_second,
                     const std::function<void(std::chrono::milliseconds)>& pause) {
        constexpr std::chrono::milliseconds kInterval(20);
        const auto began = std::chrono::steady_clock::now();
        std::size_t taken = 0;
        for (;;) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
            if (elapsed >= duration)
                return;
            const auto allowed =
                bytes_per_second * static_cast<std::size_t>(elapsed.count()) / 1000;
            while (taken < allowed) {
                char buf[4096];
                const ssize_t n =
                    ::recv(fd_, buf, std::min(sizeof buf, allowed - taken), MSG_DONTWAIT);
                if (n <= 0)
                    break;
                taken += static_cast<std::size_t>(n);
            }
            pause(kInterval);
        }
    }
    // Reads until `token` has arrived; returns what was read.
    std::string read_until(const std::string& token, int timeout_ms = kLongWaitMs) {
        std::string out;
        while (out.find(token) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                break;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    static constexpr int kLongWaitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait).count();
    int fd_;
};

// The server's end of a client's TCP connection to `server_port` from `client_port`, among this
// process's descriptors; -1 when none is.
int server_end(std::uint16_t server_port, std::uint16_t client_port);

// A client's TCP connection to the test server at `port` with little room in its socket: its
// receive buffer `receive_buffer` bytes, the agent's send buffer for it 16 KiB, so that an answer
// of more waits for the client. `fd` is -1 when it did not connect.
class NarrowConnection {
  public:
    NarrowConnection(std::uint16_t port, int receive_buffer)
        : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            !korb_test::eventually(
                [&] { return (agent_end = server_end(port, ntohs(local.sin_port))) >= 0; })) {
            close();
            return;
        }
        const int send_buffer = 16 * 1024;
        ::setsockopt(agent_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~NarrowConnection() { close(); }
    NarrowConnection(const NarrowConnection&) = delete;
    NarrowConnection& operator=(const NarrowConnection&) = delete;

    // Sends `request` whole; then whether the agent's write waits for the client.
    bool send_and_wait_for_room(const std::string& request) const {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return false;
        }
        return korb_test::eventually(
            [&] {
                pollfd p{agent_end, POLLOUT, 0};
                return ::poll(&p, 1, 0) == 0;
            },
            kLongWait);
    }
    // Reads at most `most` bytes of what has come into `got`, waiting up to `wait` for some:
    // false once the connection has ended, or when `wait` passed with nothing.
    bool take(std::size_t most, std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            return wait.count() == 0;
        char buf[16 * 1024];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, most), 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // The body read so far of the answer whose head `got` begins with, once the head is whole.
    std::optional<std::string_view> body() const {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end == std::string::npos)
            return std::nullopt;
        return std::string_view(got).substr(head_end + 4);
    }
    // Reads as it comes until the answer's body has `bytes`; false when the connection ended or
    // nothing came for a long wait before.
    bool take_answer(std::size_t bytes) {
        while (!body() || body()->size() < bytes) {
            if (!take(bytes, kLongWait))
                return false;
        }
        return true;
    }
    void close() {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }

    int fd;
    int agent_end = -1;  // in this process, the test server's
    std::string got;     // what `take` read
};

// A connection of the test's own that holds `bytes` and never lets go of them. Held up: it tells
// every round that its client holds all of them up, so that the server holds its limit for as
// long as it is there and the rounds come down on it alone, leaving the other connections'
// streams be. Otherwise: what it holds is at work, and goes only when it holds the limit alone.
// It lives on a strand of the server's workers, which outlive the rounds that may still hold it.
class Ballast final : public net::BudgetTransport {
  public:
    enum class Told { HeldUp, AtWork };
    // At work, it holds its bytes in parts of `part` bytes (0: one part), as calls at work would.
    Ballast(korb_test::TestServer& server, const net::TransportLimits& limits, std::size_t bytes,
            Told told = Told::HeldUp, std::size_t part = 0)
        : told_(told), part_(part), strand_(asio::make_strand(server.executor())) {
        on_strand([&] {
            budget_.emplace(server.server().budget(), limits, strand_);
            budget_->attach(this);
            budget_->add(bytes);
        });
    }
    ~Ballast() {
        on_strand([&] {
            budget_->attach(nullptr);
            budget_.reset();
        });
    }
    Ballast(const Ballast&) = delete;
    Ballast& operator=(const Ballast&) = delete;

    // The rounds that asked it to let go of some of what it holds.
    std::size_t asked() const { return asked_.load(); }
    // It lets go of `bytes` of what it holds, of its own accord.
    void let_go(std::size_t bytes) {
        on_strand([&] { budget_->remove(bytes); });
    }

    bool holds_up() override { return told_ == Told::HeldUp; }
    net::HeldBytes survey() override {
        if (told_ == Told::HeldUp)
            return {.held_up = budget_->held()};
        net::HeldBytes held;
        for (std::size_t left = budget_->held(); left > 0;) {
            const std::size_t bytes = part_ == 0 ? left : std::min(left, part_);
            held.parts.push_back({bytes, net::HeldPart::Stand::AtWork});
            left -= bytes;
        }
        return held;
    }
    void shed(const net::ShedAsk&) override { ++asked_; }
    void room() override {}
    bool evict() override { return false; }

  private:
    template <class F>
    void on_strand(F f) {
        std::promise<void> done;
        asio::post(strand_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    Told told_;
    std::size_t part_;
    std::atomic<std::size_t> asked_{0};
    asio::any_io_executor strand_;
    std::optional<net::ConnectionBudget> budget_;
};

// HTTP/2 by hand, for the clients that no library plays: the header block of a request whose
// pseudo-headers are new literals, its frames, and the frames that set a connection's windows.
std::string request_block(const std::string& method, const std::string& path);

// `block` on stream `id` in `frames` frames (a HEADERS frame with `flags`, then CONTINUATION
// frames), cut into equal parts; the last frame ends the block when `ends`.
std::string header_frames(std::uint32_t id, const std::string& block, std::size_t frames, bool ends,
                          std::uint8_t flags = 0);

std::string settings_frame(std::uint16_t id, std::uint32_t value);

std::string window_update_frame(std::uint32_t id, std::uint32_t bytes);

}  // namespace korb_test::transport
