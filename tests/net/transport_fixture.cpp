/*
 * Supplies what the transport tests run against and what they probe it with. The router's handlers
 * run on the server's workers and share one Observations with the test thread: they append events
 * there, and some poll its flags until the test lets them go on. The client side is either curl,
 * run as a child process whose output is parsed into a result, or raw HTTP/2 frames built byte by
 * byte for exchanges that a library would refuse to send. The remaining helpers look into the test
 * process itself, at its heap and its descriptors, which works because the server lives in the
 * same process.
 */
#include "tests/net/transport_fixture.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its header is not installed with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/net/h2_client.hpp"
#include "tests/support/h2_frames.hpp"
#include "tests/support/temp_path.hpp"

namespace korb_test::transport {

using net::Awaitable;

// Under a sanitizer the allocator is the sanitizer's own, so glibc's counters would miss its
// blocks and the figure has to come from that runtime instead.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Works on its own copy, so a caller can pass its limits and keep them unchanged; fields not set
// here go through as given.
net::TransportLimits answers_only(net::TransportLimits limits) {
    limits.connection_charge = 0;
    limits.stream_charge = 0;
    limits.handler_charge = 0;
    limits.publish_step = 0;  // every change reaches the sum at once
    return limits;
}

// The byte at i is 'a' + i % 26, so a view that starts at the wrong offset shows up as a shifted
// alphabet: offset 0 reads "abc", offset 1 reads "bcd", and the last byte, at 39,999, is 'l'.
std::string pieces_shared_bytes() {
    std::string bytes(40'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

namespace {

// The result becomes the tail of an event that tests match as a whole string, so changing a word
// here breaks them. A reset carries its HTTP/2 code in decimal: code 8 gives "reset:8".
std::string kind_name(const net::StreamError& e) {
    switch (e.kind) {
        case net::StreamError::Kind::Cancelled:
            return "cancelled";
        case net::StreamError::Kind::Reset:
            return "reset:" + std::to_string(e.h2_code);
        case net::StreamError::Kind::ConnectionLost:
            return "lost";
        case net::StreamError::Kind::BadBody:
            return "badbody";
        case net::StreamError::Kind::Misuse:
            return "misuse";
    }
    return "?";
}

// The whole body, or nullopt when reading it failed.
Awaitable<std::optional<std::string>> read_all(net::Request& request) {
    std::string body;
    while (true) {
        // Two levels to check: the outer one is empty when the read failed, the inner one when the
        // body has ended. What had arrived before a failure is dropped.
        auto chunk = co_await request.body->read();
        if (!chunk)
            co_return std::nullopt;
        if (!*chunk)
            break;
        body += **chunk;
    }
    co_return body;
}

// Waits until the test releases the handlers (`Observations::release`).
Awaitable<void> released(const Observations& obs) {
    // Polls the atomic flag every 10 ms on a timer rather than blocking, so the worker thread
    // stays free for other connections. A cancelled wait throws out of here, which ends the
    // calling handler before it gets to its next step.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!obs.release) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Counts 1 MiB for the answer of `r` before it is made, and tells `obs` ("reserved"); false when
// it could not (its stream has gone).
Awaitable<bool> reserve_answer(net::Request& r, Observations& obs) {
    const auto* room = r.extensions.get<net::AnswerRoom>();
    // Named, and out of the condition: g++ 12 mishandles both otherwise.
    const std::size_t bytes = 1 << 20;
    if (room == nullptr)
        co_return false;
    const bool counted = co_await room->reserve(bytes);
    // Told only after the count has been made, so a test that sees the event can rely on the
    // 1,048,576 bytes being counted.
    if (counted)
        obs.add("reserved");
    co_return counted;
}

}  // namespace

// The handlers are coroutine lambdas, whose captures live in the closure and not in the
// coroutine's frame: the closures must outlive the calls they started. Those that report hold
// `obs` by shared pointer, so it stays alive with them.
net::Router make_router(std::shared_ptr<Observations> obs) {
    net::Router router;
    auto simple = [](std::string body) {
        return [body](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
            net::Response response{200, {{"content-type", "text/plain"}}, body};
            co_await net::respond(w, std::move(response));
        };
    };
    router.route("/hello", net::MethodRoute().get(simple("hello")));
    router.route("/v/{id}", net::MethodRoute().get(
                                [](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
                                    // The parameter is taken without a check because the route's
                                    // own pattern names it: /v/7 answers "id=7".
                                    net::Response response{200, {}, "id=" + *r.param("id")};
                                    co_await net::respond(w, std::move(response));
                                }));
    router.route("/echo", net::MethodRoute().post(
                              [](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
                                  // The body has to be read to its end before the trailers are
                                  // looked at, since they come after it. A body "abc" is answered
                                  // with "abc"; with a trailer x-t of "1" the answer is
                                  // "trailer=1" instead. A failed read turns into a 400.
                                  auto read = co_await read_all(r);
                                  std::string body = read.value_or("");
                                  std::string trailer(r.body->trailers().get("x-t").value_or(""));
                                  if (!trailer.empty())
                                      body = "trailer=" + trailer;
                                  net::Response response{read ? 200u : 400u, {}, std::move(body)};
                                  co_await net::respond(w, std::move(response));
                              }));
    router.route("/trailers-only",
                 net::MethodRoute()
                     .on("POST",
                         [](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                             // The status stands in the head itself and the head ends the stream,
                             // so the whole answer is one header block with neither body nor
                             // trailers after it.
                             net::ResponseHead head{
                                 200,
                                 {{"content-type", "application/grpc"}, {"grpc-status", "12"}}};
                             (void)co_await w.send_head(std::move(head), true);
                         })
                     .get([](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                         net::ResponseHead head{
                             200, {{"content-type", "application/grpc"}, {"grpc-status", "12"}}};
                         (void)co_await w.send_head(std::move(head), true);
                     }));
    router.route("/stream", net::MethodRoute().get([](net::Request&,
                                                      net::ResponseWriter& w) -> Awaitable<void> {
        // The head leaves the stream open; the body comes to "chunk0;chunk1;chunk2;" in three
        // writes, and the trailers end it.
        net::ResponseHead head{200, {{"content-type", "application/grpc"}}};
        (void)co_await w.send_head(std::move(head), false);
        for (int i = 0; i < 3; ++i)
            (void)co_await w.write("chunk" + std::to_string(i) + ";");
        net::Headers trailers{{"grpc-status", "0"}};
        (void)co_await w.finish(std::move(trailers));
    }));
    // A body written as pieces: owned bytes around views of one shared string, the large view
    // longer than a DATA frame. The body is `pieces_body()`.
    router.route(
        "/pieces",
        net::MethodRoute().get([obs](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
            auto shared = std::make_shared<const std::string>(pieces_shared_bytes());
            {
                // The lock is needed because the test thread reads the pointer while this runs on
                // a worker. What is stored is a weak pointer: it keeps nothing alive, so its
                // expiry tells the test that the last holder of the bytes has let go.
                std::lock_guard lock(obs->mutex);
                obs->shared_piece = shared;
            }
            net::ResponseHead head{200, {{"content-type", "application/grpc"}}};
            (void)co_await w.send_head(std::move(head), false);
            // The first write carries "head;", 39,999 shared bytes from "bcd" on, and 2,000 times
            // 'm'; the second "abc" and ";tail". That makes 5 + 39,999 + 2,000 + 3 + 5 = 42,012
            // bytes, which `pieces_body()` has to match.
            net::BodyPieces first;
            first.append("head;");
            first.append(shared, std::string_view(*shared).substr(1));
            first.append(std::string(2000, 'm'));
            (void)co_await w.write_pieces(std::move(first));
            net::BodyPieces second;
            second.append(shared, std::string_view(*shared).substr(0, 3));
            second.append(";tail");
            (void)co_await w.write_pieces(std::move(second));
            net::Headers trailers{{"grpc-status", "0"}};
            (void)co_await w.finish(std::move(trailers));
        }));
    // Returns without using its writer, so whatever the client receives comes from the server. The
    // co_return is there to make the lambda a coroutine.
    router.route("/noanswer",
                 net::MethodRoute().get(
                     [](net::Request&, net::ResponseWriter&) -> Awaitable<void> { co_return; }));
    router.route("/throw",
                 net::MethodRoute().get([](net::Request&, net::ResponseWriter&) -> Awaitable<void> {
                     // The co_return behind the throw is never reached, but it makes this a
                     // coroutine: without it the exception would leave the call itself, rather
                     // than the awaiting of its result.
                     throw std::runtime_error("handler broke");
                     co_return;
                 }));
    router.route("/wait-gone", net::MethodRoute().get(
                                   [obs](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                                       net::ResponseHead head{200, {}};
                                       (void)co_await w.send_head(std::move(head), false);
                                       // Comes after the head has been handed over, so a test that
                                       // waits for this event knows the answer has begun before it
                                       // resets or closes.
                                       obs->add("waiting");
                                       auto e = co_await w.wait_gone();
                                       obs->add("gone:" + kind_name(e));
                                   }));
    router.route(
        "/wait-timer",
        net::MethodRoute().get([obs](net::Request&, net::ResponseWriter&) -> Awaitable<void> {
            // An hour is beyond any test's wait, so in practice cancellation is what ends this. No
            // head is sent, which leaves the handler waiting on something other than its stream.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            obs->add("waiting");
            try {
                co_await timer.async_wait(asio::use_awaitable);
                obs->add("timer fired");
            } catch (const boost::system::system_error& e) {
                // The exception is swallowed here, so the handler ends normally after a
                // cancellation. Nothing may be awaited after this point, since a further co_await
                // in a cancelled coroutine would throw again.
                obs->add(e.code() == asio::error::operation_aborted ? "aborted" : "other");
            }
        }));
    router.route("/produce", net::MethodRoute().get(
                                 [obs](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                                     net::ResponseHead head{200, {}};
                                     (void)co_await w.send_head(std::move(head), false);
                                     obs->add("producing");
                                     std::string chunk(16 * 1024, 'x');
                                     // Has no end of its own: it writes 16 KiB at a time until a
                                     // write fails, for instance because the client has gone.
                                     while (true) {
                                         auto r = co_await w.write(chunk);
                                         if (!r) {
                                             obs->add("write failed:" + kind_name(r.error()));
                                             co_return;
                                         }
                                         // Raised after the write has returned, so a write that is
                                         // waiting for room is not yet in the sum. Four completed
                                         // writes make 65,536; a figure that stops rising shows
                                         // the producer being held back.
                                         obs->produced += chunk.size();
                                     }
                                 }));
    // Answers whose header blocks are beyond what the session sends (1 MiB): the whole answer
    // in one block, the head of a body, or the trailers after the body.
    const std::string huge(1'100'000, 'h');
    router.route(
        "/huge-head",
        net::MethodRoute().get([huge](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
            // The value alone is 1,100,000 bytes against the 1,048,576 that the session sends, so
            // the block is too large whatever the encoding of the other fields.
            net::ResponseHead head{200, {{"x-huge", huge}}};
            (void)co_await w.send_head(std::move(head), true);
        }));
    router.route("/huge-head-body",
                 net::MethodRoute().get(
                     [huge, obs](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                         // The results of the three calls are ignored on purpose of reaching
                         // `wait_gone`: the handler goes on past a refused head and reports how
                         // its stream ended.
                         net::ResponseHead head{200, {{"x-huge", huge}}};
                         (void)co_await w.send_head(std::move(head), false);
                         (void)co_await w.write("body");
                         net::Headers no_trailers;
                         (void)co_await w.finish(std::move(no_trailers));
                         auto e = co_await w.wait_gone();
                         obs->add("huge-head-body gone:" + kind_name(e));
                     }));
    router.route(
        "/huge-trailers",
        net::MethodRoute().get([huge](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
            // The head and body here are of ordinary size; the excess comes last, when the answer
            // is already under way and its status can no longer be changed.
            net::ResponseHead head{200, {}};
            (void)co_await w.send_head(std::move(head), false);
            (void)co_await w.write("body");
            net::Headers trailers{{"x-huge", huge}};
            (void)co_await w.finish(std::move(trailers));
        }));
    // Reads the body piece by piece, telling how much it has, then answers with the count; tells
    // when it has ended, also by an exception.
    router.route("/upload", net::MethodRoute().post(
                                [obs](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
                                    // A destructor tells the end because the coroutine can leave
                                    // by an exception from a read, which would skip a plain
                                    // statement at the bottom. The reference is good for as long
                                    // as the closure holds `obs`.
                                    struct Ended {
                                        Observations& obs;
                                        ~Ended() { obs.add("upload ended"); }
                                    } ended{*obs};
                                    std::size_t total = 0;
                                    while (true) {
                                        auto chunk = co_await r.body->read();
                                        // A failed read leaves the loop just as the end of the
                                        // body does, so the count is then answered with what had
                                        // arrived.
                                        if (!chunk || !*chunk)
                                            break;
                                        total += (*chunk)->size();
                                        // The figure is the running total, not the size of the
                                        // piece: pieces of 3 and 5 bytes give "read:3" and
                                        // "read:8". How a body is cut up is the transport's
                                        // affair, so only the final total is certain.
                                        obs->add("read:" + std::to_string(total));
                                    }
                                    net::Response response{200, {}, std::to_string(total)};
                                    co_await net::respond(w, std::move(response));
                                }));
    // Reads the whole request, then answers with 256 KiB.
    router.route("/answer", net::MethodRoute().post(
                                [](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
                                    auto read = co_await read_all(r);
                                    if (!read)
                                        co_return;
                                    // Made anew for each call, 262,144 bytes apiece, in contrast
                                    // to /shared-answer, where the calls have one string between
                                    // them.
                                    net::Response response{200, {}, std::string(256 * 1024, 'a')};
                                    co_await net::respond(w, std::move(response));
                                }));
    // Reads the whole request, then answers with 256 KiB that every call shares: one encoding
    // handed to all of them, as the agent's lists are.
    auto shared_answer = std::make_shared<const std::string>(256 * 1024, 's');
    router.route("/shared-answer",
                 net::MethodRoute().post(
                     [shared_answer](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
                         auto read = co_await read_all(r);
                         if (!read)
                             co_return;
                         net::ResponseHead head{200, {}};
                         // Stops here when the head cannot be sent, before any pieces are put
                         // together.
                         if (!co_await w.send_head(std::move(head), false))
                             co_return;
                         net::BodyPieces body;
                         // The owner goes in along with the view, so the bytes stay valid even
                         // after the router and its closure have let go of the string.
                         body.append(shared_answer, *shared_answer);
                         (void)co_await w.write_pieces(std::move(body));
                         net::Headers no_trailers;
                         (void)co_await w.finish(std::move(no_trailers));
                     }));
    // A large answer, handed over in one write.
    router.route("/large", net::MethodRoute().get(
                               [](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
                                   // Sized by the constant that the tests compare against, 16 <<
                                   // 20 = 16,777,216 bytes.
                                   net::Response response{200, {}, std::string(kLargeAnswer, 'L')};
                                   co_await net::respond(w, std::move(response));
                               }));
    // Answers at once, then stays at work until released.
    router.route(
        "/answer-then-hold",
        net::MethodRoute().get([obs](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
            net::Response response{200, {}, "done"};
            // The answer is complete before the wait begins, so the client can be finished with
            // the stream while its handler still runs.
            co_await net::respond(w, std::move(response));
            co_await released(*obs);
        }));
    // Stays at work until released, then answers; reads none of a request body.
    const auto hold = [obs](net::Request&, net::ResponseWriter& w) -> Awaitable<void> {
        // Told before the wait, so that a test can count the handlers that are in place and only
        // then act on them.
        obs->add("holding");
        co_await released(*obs);
        net::Response response{200, {}, "released"};
        co_await net::respond(w, std::move(response));
    };
    router.route("/hold", net::MethodRoute().get(hold).post(hold));
    // Counts 1 MiB for its answer before making it, then stays at work until released.
    const auto reserve = [obs](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
        // Kept as a named value outside the condition for the reason given in `reserve_answer`.
        // When nothing could be counted, the handler leaves without an answer.
        const bool counted = co_await reserve_answer(r, *obs);
        if (!counted)
            co_return;
        co_await released(*obs);
        // Four bytes are sent although 1 MiB was counted: what matters here is the count held
        // during the wait, not the size of the answer.
        net::Response response{200, {}, "made"};
        co_await net::respond(w, std::move(response));
    };
    router.route("/reserve", net::MethodRoute().get(reserve).post(reserve));
    // As /reserve, once told to count its answer (`reserve_now`); tells when it has begun ("to
    // reserve").
    router.route(
        "/reserve-later",
        net::MethodRoute().get([obs](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
            // There are two gates in turn: `reserve_now` lets the handler count its answer, and
            // `release` lets it send. Between this event and the first gate it holds no count, so
            // a test can arrange the server's load beforehand.
            obs->add("to reserve");
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!obs->reserve_now) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
            const bool counted = co_await reserve_answer(r, *obs);
            if (!counted)
                co_return;
            co_await released(*obs);
            net::Response response{200, {}, "made"};
            co_await net::respond(w, std::move(response));
        }));
    // Counts 1 MiB for its answer before making it, then goes on making it whatever becomes of
    // its stream (as a handler that makes its answer at once does), until released.
    router.route(
        "/reserve-through",
        net::MethodRoute().get([obs](net::Request& r, net::ResponseWriter& w) -> Awaitable<void> {
            const bool counted = co_await reserve_answer(r, *obs);
            if (!counted)
                co_return;
            // Its client's going does not stop it.
            co_await asio::this_coro::throw_if_cancelled(false);
            // Outlasting a cancellation takes both measures: the line above keeps later awaits
            // from throwing, and `as_tuple` hands an aborted wait back as a value. The
            // cancellation then merely cuts one 10 ms wait short and the loop goes on.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!obs->release) {
                timer.expires_after(std::chrono::milliseconds(10));
                (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // Told before the answer is sent, so the event comes even when the stream has gone and
            // there is no one to answer.
            obs->add("made");
            net::Response response{200, {}, "made"};
            co_await net::respond(w, std::move(response));
        }));
    return router;
}

// The command goes through a shell. The path stands in single quotes and so must not contain one;
// `extra` is inserted as it is, so callers quote its arguments themselves.
CurlResult curl_exchange(std::uint16_t port, bool h2, const std::string& method,
                         const std::string& path, const std::string& extra) {
    korb_test::TempFile body_file("curl_body");
    korb_test::TempFile error_file("curl_error");
    const std::string& out_file = body_file.path();
    // The body goes to a file and the heads to standard output, so body bytes can never be taken
    // for header lines. HEAD needs -I, because with "-X HEAD" curl would wait for the body that
    // the content length announces.
    std::string cmd = "curl -sS -o " + out_file + " -D - " +
                      (h2 ? "--http2-prior-knowledge " : "--http1.1 ") +
                      (method == "HEAD" ? std::string("-I ") : "-X " + method + " ") + extra +
                      " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    CurlResult r;
    std::string head = run_command(cmd + " 2>" + error_file.path(), &r.exit_status);
    {
        std::ifstream error(error_file.path());
        // Filled in for successful runs as well, so it is the exit status, not an empty `error`,
        // that tells whether curl failed.
        r.error = cmd + "\nexited with " + std::to_string(r.exit_status) + ": " +
                  std::string(std::istreambuf_iterator<char>(error), {});
    }
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Curl prints the head of every answer it receives, interim ones too. Each status line
        // starts afresh, so after a 100 and then a 200 the result has the status and headers of
        // the 200 alone.
        if (line.rfind("HTTP/", 0) == 0) {
            // The code is the three characters after the first space, which suits both "HTTP/1.1
            // 404 Not Found" and "HTTP/2 200".
            r.status = static_cast<unsigned>(std::stoul(line.substr(line.find(' ') + 1, 3)));
            r.headers.clear();
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            // Names are lower-cased so that tests look them up alike for both protocols. In
            // "Content-Type: text/plain" the colon is at 12 and the value starts at 14, past the
            // space. Of repeated headers the last one is kept.
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = line.substr(colon + 2);
        }
    }
    std::ifstream body(out_file, std::ios::binary);
    // With -I curl writes the head where the body would go: a HEAD answer shows no body.
    if (method != "HEAD")
        r.body.assign(std::istreambuf_iterator<char>(body), {});
    return r;
}

CurlResult curl(std::uint16_t port, bool h2, const std::string& method, const std::string& path,
                const std::string& extra) {
    // Judges curl's exit status and not the HTTP status, so a plain 404 passes. The failure it
    // adds is not fatal: the caller still gets the result and its test runs on.
    CurlResult r = curl_exchange(port, h2, method, path, extra);
    if (r.exit_status != 0)
        ADD_FAILURE() << r.error << "head received: " << r.status << ", body of " << r.body.size()
                      << " bytes";
    return r;
}

// Until the server has accepted the connection there is no such descriptor, so callers that have
// just connected need to retry. The descriptor remains the server's: it must not be closed here,
// and its number may be reused once the server closes it.
int server_end(std::uint16_t server_port, std::uint16_t client_port) {
    const auto port_of = [](int fd, bool peer) -> int {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // Descriptors that are not sockets fail the call, and a listening socket has no peer, so
        // both come out as -1, which equals no port.
        return rc == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : -1;
    };
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        // Both ports must match in this order, since the client's end is in the same process with
        // the two swapped. For server port 5000 and client port 40000, the server's end has 5000
        // as its own and 40000 as its peer's.
        if (port_of(fd, false) == server_port && port_of(fd, true) == client_port)
            return fd;
    }
    return -1;
}

// Holds just the four pseudo-headers. Regular fields can be appended to the result, as HTTP/2
// wants them after the pseudo-headers.
std::string request_block(const std::string& method, const std::string& path) {
    return korb_test::hpack_literal(":method", method) +
           korb_test::hpack_literal(":scheme", "http") + korb_test::hpack_literal(":path", path) +
           korb_test::hpack_literal(":authority", "x");
}

std::string header_frames(std::uint32_t id, const std::string& block, std::size_t frames, bool ends,
                          std::uint8_t flags) {
    std::string out;
    // Rounded up, so that the frames together hold the whole block: 10 bytes in 4 frames are cut
    // into 3, 3, 3 and 1. `frames` must be at least 1, as it is the divisor.
    const std::size_t part = (block.size() + frames - 1) / frames;
    for (std::size_t i = 0; i < frames; ++i) {
        // Rounding up can use up the block early: 5 bytes in 4 frames go as 2, 2, 1 and 0. The
        // fourth would start at 6, past the end, where substr throws; held to 5, it gives an empty
        // frame.
        const std::size_t at = std::min(block.size(), i * part);
        const bool last = ends && i + 1 == frames;
        // The caller's flags, such as END_STREAM, go on the HEADERS frame alone. Without `ends` no
        // frame carries END_HEADERS, so the peer is left expecting another CONTINUATION.
        out += korb_test::h2_frame(
            i == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION,
            static_cast<std::uint8_t>((i == 0 ? flags : 0) | (last ? NGHTTP2_FLAG_END_HEADERS : 0)),
            id, block.substr(at, std::min(part, block.size() - at)));
    }
    return out;
}

// The payload is one setting of six bytes, highest byte first: id 4 with value 65,535 becomes 00
// 04 00 00 ff ff. It goes on stream 0, because settings apply to the connection.
std::string settings_frame(std::uint16_t id, std::uint32_t value) {
    std::string payload;
    for (int shift : {8, 0})
        payload += static_cast<char>((id >> shift) & 0xff);
    for (int shift : {24, 16, 8, 0})
        payload += static_cast<char>((value >> shift) & 0xff);
    return korb_test::h2_frame(NGHTTP2_SETTINGS, 0, 0, payload);
}

// Stream 0 widens the connection's window, another id that stream's own. The increment is written
// as given, highest byte first, so 65,536 becomes 00 01 00 00; HTTP/2 allows 1 to 2^31 - 1, and
// nothing here holds a caller to that.
std::string window_update_frame(std::uint32_t id, std::uint32_t bytes) {
    std::string payload;
    for (int shift : {24, 16, 8, 0})
        payload += static_cast<char>((bytes >> shift) & 0xff);
    return korb_test::h2_frame(NGHTTP2_WINDOW_UPDATE, 0, id, payload);
}

}  // namespace korb_test::transport
