// RunningAgent: the built agent as a child process, on the simulated host (scripts/sim-host: a
// private mount namespace whose /usr/lib64 holds the simulated library) when the test target
// has it, with a listening socket of the test's choice as its descriptor 0.
//
//     korb_test::RunningAgent agent;                        // TCP listener on 127.0.0.1
//     ASSERT_TRUE(agent.wait_ready()) << agent.out() << agent.err();
//     auto answer = korb_test::curl(agent.url("/health"));
//     auto status = agent.stop();                          // SIGINT, then the exit status
//
// Under the simulated host the started process is the wrapper; the agent is the wrapper's child
// (unshare, then a shell, then the agent binary, all in one process). The wrapper collects the
// agent when it ends, after which its pid may be reused by any process, so the fixture holds a
// pidfd of the agent, taken when it finds it, and signals the agent only through that.
//
// Teardown (the destructor) kills the agent itself if it still runs (not the wrapper that
// started it), waits for it and for the wrapper, fails the test unless both are gone and the
// wrapper left nothing in its temporary directory, prints what the agent left (its exit status,
// standard error and last log lines) when the test has failed, and removes every file of the
// fixture.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_text.hpp"
#include "tests/support/sim_control.hpp"
#include "tests/support/temp_path.hpp"

namespace korb_test {

struct AgentOptions {
    enum class Listener {
        Tcp,      // a listening TCP socket on 127.0.0.1 with a free port (the default)
        Unix,     // a listening Unix socket in the fixture's directory
        Given,    // `fd0` as it is (any descriptor; the fixture does not close it)
        DevNull,  // /dev/null: the agent falls back to its own TCP port
    };
    Listener listener = Listener::Tcp;
    int fd0 = -1;  // Listener::Given
    std::string log_filter = "info";
    std::string scenario;         // a scenario file for the simulated library
    bool control_socket = false;  // serve the library's control socket (see `sim()`)
    // Control commands (separated by ';') the simulated library runs before its first call:
    // fault rules for the first log-in, say.
    std::string control_init;
    // A directory that appears in the place of the agent user's home directory on the
    // simulated host (the key of a migration's log-in is read from there).
    std::string home;
    // The agent binary to run (empty: the one this tree built), for benchmarks that compare
    // builds.
    std::string binary;
    // Options for the sanitizer runtime of an agent built with AddressSanitizer, after those of
    // the test's own environment (ASAN_OPTIONS). An agent built with ThreadSanitizer gets the
    // tests' own defaults (tests/support/tsan_options.hpp) ahead of the test's TSAN_OPTIONS.
    std::string asan_options;
    // The descriptor limit the agent starts with (soft, hard), when not this process's own.
    std::optional<std::pair<rlim_t, rlim_t>> descriptor_limit;
};

class RunningAgent {
  public:
    explicit RunningAgent(AgentOptions options = {});
    ~RunningAgent();
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

    // Waits until the agent logs that it listens ("Web server listening", INFO); false when it
    // ended or 15 s passed. From that line on the agent takes SIGINT as the orderly stop.
    bool wait_ready();
    // Waits until the log contains `text`; false when the agent ended without it or time ran out.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits until `text` occurs `count` times in the log, counted from byte `from` on, for as
    // long as they keep coming (the lines of a load come at the machine's pace); false when the
    // agent ended without them, or when no new one has come for `stall`.
    bool wait_for_log_count(const std::string& text, std::size_t count, std::size_t from,
                            std::chrono::milliseconds stall = std::chrono::seconds(15));

    std::string out() const;  // standard output: the log
    std::string err() const;  // standard error

    // The agent's own process id (under the simulated host, the wrapper's child that runs the
    // agent binary), found within 5 s; -1 when it was not seen. `wait_ready` finds it.
    pid_t agent_pid();
    // Whether the agent itself has ended (it may still wait for the wrapper to collect it);
    // false while it runs and before it was found. Callable from any thread once the agent was
    // found.
    bool agent_ended() const;
    // Waits at most `timeout` for the agent's end; true when it has ended. As `agent_ended`,
    // from any thread: a pacing wait that a test's loop ends early when the agent goes.
    bool wait_agent_end(std::chrono::milliseconds timeout) const;
    // Sends `sig` to the agent itself; a test that signals an agent which has already ended
    // (or was never found) fails, and nothing is sent.
    void signal(int sig);
    // The orderly stop: SIGINT to the agent itself, sent again every 200 ms until the agent logs
    // "Signal received, shutting down." or ends (for 15 s at most), then the exit status (as
    // `wait` gives it). An agent that has ended already gets no signal.
    std::optional<int> stop();
    // Whether the started process (the wrapper, if any) has ended.
    bool exited();
    // The raw wait status of the started process; waits at most `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    std::uint16_t port() const { return port_; }                 // Listener::Tcp
    const std::string& unix_path() const { return unix_path_; }  // Listener::Unix
    // "http://127.0.0.1:PORT/path" (Tcp), or curl's "--unix-socket P http://localhost/path".
    std::string url(const std::string& path) const;
    // The target for a gRPC channel: "127.0.0.1:PORT" or "unix:PATH".
    std::string grpc_target() const;
    // The simulated library's control channel inside the agent (AgentOptions::control_socket).
    SimControl& sim();
    // The path of that channel's socket ("" without one).
    const std::string& control_path() const { return control_path_; }

  private:
    // Sends `sig` through the agent's pidfd while the agent runs; false when it was not sent.
    bool send(int sig);
    // Prints the exit status, the standard error and the last log lines (a failing test's
    // evidence, before the files go).
    void print_evidence(bool killed_at_teardown);

    AgentOptions options_;
    TempDir dir_;  // private directory of this fixture
    std::string out_path_, err_path_, unix_path_, control_path_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;        // the started process
    pid_t agent_pid_ = -1;  // the agent itself
    int agent_fd_ = -1;     // a pidfd of the agent, taken when it was found
    std::optional<int> status_;
    std::unique_ptr<SimControl> control_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// Listening sockets for AgentOptions::Listener::Given.
int tcp_listener(std::uint16_t& port);
int unix_listener(const std::string& path);

}  // namespace korb_test
