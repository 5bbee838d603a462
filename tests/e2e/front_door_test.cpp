// The built agent through real sockets: every HTTP endpoint case over HTTP/1.1 and HTTP/2,
// inherited TCP and Unix listeners, the orderly stop on SIGINT, and SIGTERM.
#include <gtest/gtest.h>

#include <cctype>

#include "tests/net/h2_client.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/curl.hpp"

using korb_test::AgentOptions;
using korb_test::find_line;
using korb_test::RunningAgent;

namespace {

korb_test::CurlAnswer curl(bool h2, const std::string& method, const std::string& target) {
    return korb_test::curl(target, {.h2 = h2, .method = method});
}

// Waits until `/server` (reached through `target`) shows the picture of the simulated
// host, which arrives once the agent has logged in.
bool connected(const std::string& target) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (curl(false, "GET", target).body.find(R"("connected":true)") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Agent : public ::testing::Test {
  protected:
    void SetUp() override {
        agent.emplace();
        ASSERT_TRUE(agent->wait_for_log("Web server listening on http://127.0.0.1:" +
                                        std::to_string(agent->port())))
            << agent->out() << agent->err();
    }

    std::string url(const std::string& path) const { return agent->url(path); }
    std::optional<RunningAgent> agent;
};

TEST_F(Agent, EndpointsAnswerTheSameOverBothProtocols) {
    const std::string kAbsent = "<absent>";
    struct Case {
        std::string method, path;
        unsigned status;
        std::string body;                            // "*" for not checked
        std::map<std::string, std::string> headers;  // kAbsent: must not be there
    };
    const std::map<std::string, std::string> cors = {{"access-control-allow-origin", "*"},
                                                     {"access-control-expose-headers", "*"}};
    auto with = [](std::map<std::string, std::string> a,
                   const std::map<std::string, std::string>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    const std::map<std::string, std::string> grpc_unimplemented = {
        {"content-type", "application/grpc"},
        {"grpc-status", "12"},
        {"grpc-message", kAbsent},
        {"access-control-allow-origin", kAbsent}};
    const std::vector<Case> cases = {
        {"GET", "/health", 200, "*", with(cors, {{"content-type", "application/json"}})},
        {"HEAD", "/health", 200, "", with(cors, {{"content-type", "application/json"}})},
        {"POST", "/health", 405, "", {{"allow", "GET,HEAD"}, {"access-control-allow-origin", "*"}}},
        {"OPTIONS",
         "/server",
         200,
         "",
         {{"access-control-allow-origin", "*"},
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"}}},
        {"GET", "/server", 200, "*", with(cors, {{"content-type", "application/json"}})},
        {"GET", "/v1/vnc/some-ve", 404, "", cors},
        {"GET",
         "/v1/vnc/%FF",
         400,
         "Invalid URL: Invalid UTF-8 in `ve_id`",
         {{"content-type", "text/plain; charset=utf-8"}}},
        {"GET", "/nothing-here", 200, "", grpc_unimplemented},
        {"GET", "/v1/vnc", 200, "", grpc_unimplemented},
        {"POST", "/protocol.Compute", 200, "", grpc_unimplemented},
        {"POST", "/protocol.compute/GetVe", 200, "", grpc_unimplemented},
    };
    ASSERT_TRUE(connected(url("/server"))) << agent->out();
    for (bool h2 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((h2 ? "h2 " : "h1 ") + c.method + " " + c.path);
            auto a = curl(h2, c.method, url(c.path));
            EXPECT_EQ(a.status, c.status);
            if (c.body != "*") {
                EXPECT_EQ(a.body, c.body);
            }
            for (const auto& [name, value] : c.headers) {
                if (value == kAbsent) {
                    EXPECT_EQ(a.headers.count(name), 0u) << name;
                } else {
                    EXPECT_EQ(a.headers[name], value) << name;
                }
            }
        }
    }
    // The handlers' log lines: the store's flags, then the API line; the VNC request and its miss.
    auto out = agent->out();
    EXPECT_NE(out.find("true true"), std::string::npos);
    EXPECT_NE(out.find("API: Retrieved server information"), std::string::npos);
    EXPECT_NE(out.find("API: VNC websocket request for VE: some-ve"), std::string::npos);
    EXPECT_NE(out.find("API: VE not found: some-ve"), std::string::npos);
}

// The process keeps its own name (what ps and pgrep show); only the log lines call the main
// thread "main".
TEST_F(Agent, ProcessKeepsItsNameWhileTheLogCallsTheMainThreadMain) {
    const pid_t pid = agent->agent_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(korb_test::read_file("/proc/" + std::to_string(pid) + "/comm"), "korb_agent\n");
    const std::string found = korb_test::command_output("pgrep -x korb_agent");
    EXPECT_NE(("\n" + found).find("\n" + std::to_string(pid) + "\n"), std::string::npos)
        << "pgrep -x korb_agent: " << found;
    // async_main logs the listening line on the main thread.
    const auto lines = korb_test::log_lines(agent->out());
    const int at = find_line(lines, "Web server listening");
    ASSERT_GE(at, 0) << agent->out();
    EXPECT_NE(lines[static_cast<std::size_t>(at)].find("main #"), std::string::npos)
        << lines[static_cast<std::size_t>(at)];
}

// {"status":"healthy","timestamp":"YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00"}
bool health_shape(const std::string& body) {
    const std::string head = R"({"status":"healthy","timestamp":")";
    const std::string tail = "+00:00\"}";
    if (body.rfind(head, 0) != 0 || body.size() < head.size() + 19 + tail.size())
        return false;
    if (body.compare(body.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string t = body.substr(head.size(), body.size() - head.size() - tail.size());
    const std::string pattern = "dddd-dd-ddTdd:dd:dd";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(t[i])) != 0;
        if (pattern[i] == 'd' ? !digit : t[i] != pattern[i])
            return false;
    }
    std::string fraction = t.substr(pattern.size());
    if (fraction.empty())
        return true;
    if (fraction[0] != '.')
        return false;
    std::size_t digits = fraction.size() - 1;
    if (digits != 3 && digits != 6 && digits != 9)
        return false;
    for (std::size_t i = 1; i < fraction.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(fraction[i])))
            return false;
    }
    return true;
}

TEST_F(Agent, HealthBodyHasStatusThenTimestamp) {
    for (bool h2 : {false, true}) {
        auto a = curl(h2, "GET", url("/health"));
        EXPECT_TRUE(health_shape(a.body)) << a.body;
    }
}

std::vector<std::string> kStopLines = {"Shutting down ComputeService...",
                                       "Signal received, shutting down.",
                                       "Web server stopped listening.",
                                       "Terminating the service",
                                       "Stopping SDK thread.",
                                       "SDK thread stopped"};

void expect_orderly_stop(RunningAgent& agent) {
    auto status = agent.wait();
    ASSERT_TRUE(status.has_value()) << "agent did not stop";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    auto lines = korb_test::log_lines(agent.out());
    int at = 0;
    for (const auto& text : kStopLines) {
        int found = find_line(lines, text, at);
        EXPECT_GE(found, at) << "missing or out of order: " << text << "\n" << agent.out();
        if (found >= 0)
            at = found + 1;
    }
}

TEST(AgentStop, SigintWithOpenConnectionsStopsInOrder) {
    RunningAgent agent({.log_filter = "debug"});
    const std::uint16_t port = agent.port();
    ASSERT_TRUE(agent.wait_ready());
    // An idle HTTP/2 connection and an HTTP/1.1 keep-alive connection stay open.
    korb_test::H2Client h2(port);
    auto id = h2.request("GET", "/health");
    ASSERT_TRUE(h2.wait_closed(id));
    int h1 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(h1, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
    ::send(h1, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ASSERT_GT(::recv(h1, buf, sizeof buf, 0), 0);

    agent.signal(SIGINT);
    // The HTTP/2 client is told to go away; the HTTP/1.1 connection is closed.
    EXPECT_TRUE(h2.run_until([&] { return h2.find_frame(NGHTTP2_GOAWAY).has_value(); }));
    EXPECT_EQ(::recv(h1, buf, sizeof buf, 0), 0);
    ::close(h1);
    expect_orderly_stop(agent);
}

// The handler is in place when the agent says that it listens: one interrupt sent the moment
// the line appears (the log read without pause) starts the orderly stop. The simulated host's
// wrapper starts the agent with SIGINT ignored, so an interrupt that came before the handler
// would be lost and the agent would run on; without the wrapper it would end the process.
TEST(AgentStop, OneSigintTheMomentItListensStopsInOrder) {
    RunningAgent agent({.log_filter = "debug"});
    ASSERT_GT(agent.agent_pid(), 0) << agent.err();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool listening = false;
    while (!listening && std::chrono::steady_clock::now() < deadline && !agent.exited()) {
        listening = agent.out().find("Web server listening") != std::string::npos;
    }
    ASSERT_TRUE(listening) << agent.out() << agent.err();
    agent.signal(SIGINT);
    expect_orderly_stop(agent);
}

TEST(AgentStop, SecondSigintDoesNotInterruptTheStop) {
    RunningAgent agent({.log_filter = "debug"});
    const std::uint16_t port = agent.port();
    ASSERT_TRUE(agent.wait_ready());
    // An HTTP/2 client that grants a 10-byte window and never reopens it: its answer cannot
    // finish, so the stop waits in the drain for this connection.
    std::optional<korb_test::H2Client> h2;
    h2.emplace(port,
               std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 10}},
               true);
    auto id = h2->request("GET", "/health");
    h2->run_until([&] { return !h2->response(id).body.empty(); });
    agent.signal(SIGINT);
    ASSERT_TRUE(agent.wait_for_log("Signal received, shutting down."));
    agent.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(agent.exited()) << "the second interrupt ended the process";
    EXPECT_EQ(agent.out().find("Web server stopped listening."), std::string::npos);
    h2.reset();  // the client goes: the drain ends
    expect_orderly_stop(agent);
    auto out = agent.out();
    EXPECT_EQ(out.find("Shutting down ComputeService..."),
              out.rfind("Shutting down ComputeService..."));
}

TEST(AgentStop, SigtermEndsTheProcessWithoutTheStop) {
    RunningAgent agent({.log_filter = "debug"});
    ASSERT_TRUE(agent.wait_ready());
    agent.signal(SIGTERM);
    auto status = agent.wait();
    ASSERT_TRUE(status.has_value());
    // Killed by the signal; through the simulated host's wrapper that reads as 128 + SIGTERM.
    const bool killed = (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) ||
                        (WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM);
    EXPECT_TRUE(killed) << *status;
    EXPECT_EQ(agent.out().find("Web server stopped listening."), std::string::npos);
}

TEST(AgentListener, InheritedUnixSocketServesBothProtocols) {
    RunningAgent agent({.listener = AgentOptions::Listener::Unix, .log_filter = "debug"});
    ASSERT_TRUE(agent.wait_for_log("Web server listening on Unix socket")) << agent.out();
    const std::string server = agent.url("/server");
    ASSERT_TRUE(connected(server)) << agent.out();
    for (bool h2 : {false, true}) {
        auto a = curl(h2, "GET", server);
        EXPECT_EQ(a.status, 200u) << h2;
        EXPECT_EQ(a.body.rfind(R"({"connected":true,"host":{"hostname":"sim-host.example",)", 0),
                  0u)
            << a.body;
    }
    agent.signal(SIGINT);
    expect_orderly_stop(agent);
}

TEST(AgentListener, AcceptErrorsAreLoggedAndRetriedAfterAPause) {
    // A Unix socket that does not listen: taken over, but every accept fails.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    RunningAgent agent(
        {.listener = AgentOptions::Listener::Given, .fd0 = pair[0], .log_filter = "error"});
    ::close(pair[0]);
    ASSERT_TRUE(agent.wait_for_log("accept error: Invalid argument (os error 22)")) << agent.out();
    auto start = std::chrono::steady_clock::now();
    auto count = [&] {
        auto out = agent.out();
        std::size_t n = 0;
        for (auto at = out.find("accept error: "); at != std::string::npos;
             at = out.find("accept error: ", at + 1)) {
            ++n;
        }
        return n;
    };
    while (count() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(count(), 3u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1800));  // two pauses of one second
    agent.signal(SIGINT);
    auto status = agent.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    ::close(pair[1]);
}

TEST(AgentListener, PortInUseEndsStartUpWithStatus1) {
    // Descriptor 0 is not a socket, so the agent falls back to port 5123, held here.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5123);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(blocker, 1) != 0) {
        ::close(blocker);
        GTEST_SKIP() << "port 5123 is busy already";
    }
    RunningAgent agent({.listener = AgentOptions::Listener::DevNull});
    auto status = agent.wait();
    ::close(blocker);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(agent.err(),
              "Error: \"Failed to create listener: IO error: Address already in use (os error "
              "98)\"\n");
}

}  // namespace
