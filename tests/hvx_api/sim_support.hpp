// The simulated SDK inside the test process: loading it into the entry-point table, driving
// its control channel, and running coroutines on the worker runtime.
#pragma once

#include <dlfcn.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/binding/loader.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/eventually.hpp"

namespace hvx_api_test {

namespace asio = boost::asio;
using korb_test::block_on;
using korb_test::eventually;

struct SimControl {
    char* (*control)(const char*) = nullptr;
    void (*free_text)(char*) = nullptr;
};

// Loads the simulated library into the table (once per process) and finds its control
// entry points in the same, already open, library.
inline const SimControl& load_sim() {
    static const SimControl control = [] {
        if (auto r = korb_agent::hvx::binding::load_hvx_sdk_from_file_for_testing(KORB_SIM_PATH);
            !r) {
            std::fprintf(stderr, "cannot load %s: %s\n", KORB_SIM_PATH, r.error().c_str());
            std::abort();
        }
        void* lib = ::dlopen(KORB_SIM_PATH, RTLD_LAZY | RTLD_NOLOAD);
        if (lib == nullptr) {
            std::abort();
        }
        SimControl c;
        c.control = reinterpret_cast<char* (*)(const char*)>(::dlsym(lib, "HvxSim_Control"));
        c.free_text = reinterpret_cast<void (*)(char*)>(::dlsym(lib, "HvxSim_FreeText"));
        if (c.control == nullptr || c.free_text == nullptr) {
            std::abort();
        }
        return c;
    }();
    return control;
}

// Runs one control command; the reply's data lines (the final "ok" removed). A refused
// command fails the test.
inline std::vector<std::string> sim(const std::string& command) {
    const SimControl& c = load_sim();
    char* raw = c.control(command.c_str());
    std::string reply = raw != nullptr ? raw : "error: no reply";
    c.free_text(raw);
    std::vector<std::string> lines;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    if (lines.empty() || lines.back() != "ok") {
        ADD_FAILURE() << "sim command '" << command << "' failed: " << reply;
        return {};
    }
    lines.pop_back();
    return lines;
}

// The simulator's count of live handles, of every type.
inline unsigned live_handles() {
    auto lines = sim("handles");
    return lines.empty() ? 0u : static_cast<unsigned>(std::stoul(lines.front()));
}

// The count of live handles once the simulator is idle: no job step queued, no callback
// running. A baseline read while a callback still holds its handle would be one too high.
inline unsigned settled_handles() {
    sim("idle");
    return live_handles();
}

// The journal lines of one entry point since the last "journal clear".
inline std::vector<std::string> journal(const std::string& entry) {
    std::vector<std::string> out;
    for (auto& line : sim("journal")) {
        if (line.rfind(entry + "(", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// Whether an entry point starts an SDK job.
inline bool starts_job(const std::string& entry_point) {
    static const char* const kJobs[] = {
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
    for (const char* job : kJobs) {
        if (entry_point == job) {
            return true;
        }
    }
    return false;
}

// The SDK jobs started since the last "journal clear".
inline unsigned jobs_started() {
    unsigned n = 0;
    for (const auto& line : sim("journal")) {
        n += starts_job(line.substr(0, line.find('('))) ? 1u : 0u;
    }
    return n;
}

}  // namespace hvx_api_test
