/*
 * Sends text commands to the simulated library and turns its replies into values that tests can
 * check. The two transports differ only in `raw`: one calls functions looked up in the library
 * loaded here, the other makes a new Unix socket connection for each command. The typed helpers go
 * through `run`, which demands a closing "ok" line and strips it. After a refusal `run` records a
 * test failure and returns no lines, so the helpers then answer 0, false or an empty list.
 */
#include "tests/support/sim_control.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

namespace korb_test {

namespace {

class InProcess final : public SimControl {
  public:
    explicit InProcess(const std::string& path) {
        // The same library (same path) that the agent's loader opens later, if it does.
        lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (lib_ == nullptr) {
            std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), ::dlerror());
            std::abort();
        }
        // Both functions are looked up by their unmangled names, and both are needed: one answers
        // a command, the other takes the reply's memory back.
        control_ = reinterpret_cast<char* (*)(const char*)>(::dlsym(lib_, "HvxSim_Control"));
        free_text_ = reinterpret_cast<void (*)(char*)>(::dlsym(lib_, "HvxSim_FreeText"));
        if (control_ == nullptr || free_text_ == nullptr) {
            std::fprintf(stderr, "%s has no control entry points\n", path.c_str());
            std::abort();
        }
    }
    std::string raw(const std::string& command) override {
        char* reply = control_(command.c_str());
        // The reply is copied before it is handed back to the library that allocated it; `reply`
        // must not be read after that.
        std::string out = reply != nullptr ? reply : "error: no reply\n";
        free_text_(reply);
        return out;
    }

  private:
    void* lib_ = nullptr;
    char* (*control_)(const char*) = nullptr;
    void (*free_text_)(char*) = nullptr;
};

class OverSocket final : public SimControl {
  public:
    explicit OverSocket(std::string path) : path_(std::move(path)) {}
    std::string raw(const std::string& command) override {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for its terminating zero, which the copy below includes. Where
        // sun_path has 108 bytes, as on Linux, 107 characters fit and 108 are refused.
        if (path_.size() >= sizeof addr.sun_path) {
            return "error: socket path too long\n";
        }
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return "error: cannot connect to " + path_ + "\n";
        }
        const std::string line = command + "\n";
        std::string reply;
        // MSG_NOSIGNAL makes a peer that has gone away an error here instead of a SIGPIPE that
        // would end the test process. A failed or partial send skips the reading and ends as
        // "error: no reply".
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(line.size())) {
            char buf[4096];
            // The reply has no length of its own: it ends when the agent closes the connection,
            // and may arrive in several reads.
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                reply.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return reply.empty() ? "error: no reply\n" : reply;
    }

  private:
    std::string path_;
};

}  // namespace

SimControl& SimControl::in_process(const std::string& scenario) {
#ifdef KORB_SIM_PATH
    static std::once_flag once;
    static std::string chosen;
    static InProcess* control = nullptr;
    // The first call decides the scenario for the whole process. The environment variable is set
    // before the library is opened, so it is in place whenever the library initialises.
    std::call_once(once, [&] {
        chosen = scenario;
        if (!scenario.empty()) {
            ::setenv("HVX_SIM_SCENARIO", scenario.c_str(), 1);
        }
        control = new InProcess(KORB_SIM_PATH);  // lives as long as the library
    });
    // After a first call with "a.json", later calls may pass "a.json" or nothing, while "b.json"
    // aborts. After a first call with nothing, any named scenario aborts.
    if (!scenario.empty() && scenario != chosen) {
        std::fprintf(stderr, "the simulated library was set up with %s, not with %s\n",
                     chosen.empty() ? "its built-in host" : chosen.c_str(), scenario.c_str());
        std::abort();
    }
    return *control;
#else
    (void)scenario;
    std::fprintf(stderr, "this test target has no simulated library (KORB_SIM_PATH)\n");
    std::abort();
#endif
}

std::unique_ptr<SimControl> SimControl::socket(std::string path) {
    return std::make_unique<OverSocket>(std::move(path));
}

std::vector<std::string> SimControl::run(const std::string& command) {
    const std::string reply = raw(command);
    std::vector<std::string> lines;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // "7\nok\n" splits into "7" and "ok" and gives back just "7"; a bare "ok" gives an empty list
    // without a failure. ADD_FAILURE does not stop the test, so the caller carries on with the
    // empty list.
    if (lines.empty() || lines.back() != "ok") {
        ADD_FAILURE() << "sim command '" << command << "' failed: " << reply;
        return {};
    }
    lines.pop_back();
    return lines;
}

void SimControl::idle() {
    run("idle 60000");
}

unsigned SimControl::live_handles(std::uint32_t type) {
    const auto lines = run(type == 0 ? std::string("handles") : "handles " + std::to_string(type));
    // The count is the first data line. The 0 after a refused command is no real count, but `run`
    // has already failed the test by then.
    return lines.empty() ? 0u : static_cast<unsigned>(std::stoul(lines.front()));
}

unsigned SimControl::settled_handles() {
    // Idling comes first because a callback still running can release handles and change the
    // count.
    idle();
    return live_handles();
}

std::vector<std::string> SimControl::journal(const std::string& entry_point) {
    std::vector<std::string> out;
    for (auto& line : run("journal")) {
        // The whole name must match: "HvxSrv_Login" does not pick up calls of HvxSrv_LoginEx.
        if (entry_point.empty() || journal_entry_point(line) == entry_point) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

unsigned SimControl::jobs_started() {
    unsigned n = 0;
    for (const auto& line : run("journal")) {
        n += starts_job(journal_entry_point(line)) ? 1u : 0u;
    }
    return n;
}

bool SimControl::job_under_way(const std::string& op) {
    const auto jobs = run("jobs");
    // The whole line is compared, so `op` "commit" matches only "commit started", not the same job
    // in another state.
    return std::find(jobs.begin(), jobs.end(), op + " started") != jobs.end();
}

SimControl& sim() {
    // Passes no scenario, so it accepts whichever one was chosen. If it is the first call, though,
    // it settles on none, and a later call that names one aborts.
    return SimControl::in_process();
}

std::vector<std::string> sim(const std::string& command) {
    return sim().run(command);
}

std::string journal_entry_point(const std::string& line) {
    // Without a parenthesis find gives npos, and the whole line comes back.
    return line.substr(0, line.find('('));
}

bool starts_job(std::string_view entry_point) {
    // Names are matched exactly, so a job-starting entry point must be listed here for
    // jobs_started to count it.
    static constexpr std::string_view kJobs[] = {
        "HvxSrv_AddVirtualNetwork",
        "HvxSrv_DeleteVirtualNetwork",
        "HvxSrv_GetCtTemplateList",
        "HvxSrv_GetSrvConfig",
        "HvxSrv_GetVirtualNetworkList",
        "HvxSrv_GetVmConfig",
        "HvxSrv_GetVmListEx",
        "HvxSrv_LoginEx",
        "HvxSrv_LoginLocal",
        "HvxSrv_Logoff",
        "HvxVm_BeginEdit",
        "HvxVm_CloneWithUuid",
        "HvxVm_CommitEx",
        "HvxVm_Delete",
        "HvxVm_MigrateWithRename",
        "HvxVm_Pause",
        "HvxVm_RegEx",
        "HvxVm_Reset",
        "HvxVm_Restart",
        "HvxVm_Resume",
        "HvxVm_Start",
        "HvxVm_StopEx",
        "HvxVm_Suspend",
    };
    for (std::string_view job : kJobs) {
        if (entry_point == job) {
            return true;
        }
    }
    return false;
}

}  // namespace korb_test
