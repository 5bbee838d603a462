// The simulated SDK's control channel, as tests drive it: in this process (the library loaded
// here) or through the control socket of an agent running on the simulated host.
//
//     korb_test::SimControl& sim = korb_test::sim();   // the library in this process
//     sim.run("job get-vm-list delay 30");           // a refused command fails the test
//     ... start work ...
//     sim.idle();                                     // nothing queued, no callback running
//     EXPECT_EQ(sim.live_handles(), baseline);
//     EXPECT_EQ(sim.journal("HvxSrv_GetVmConfig").size(), 1u);
//
// The command language is the simulated library's (sim/README.md). This is the one client of the
// control channel: in-process tests, the simulator's own tests and the end-to-end tests (through
// the agent's control socket) all drive it here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korb_test {

class SimControl {
  public:
    // The library loaded into this process (KORB_SIM_PATH of the test target), dlopen'ed once
    // (a test that links the library gets the same one). `scenario`: a scenario file for the
    // library's initialisation, given with the first call, before anything initialises the
    // library; a later call gives the same one or none.
    static SimControl& in_process(const std::string& scenario = {});
    // The control socket at `path` (an agent started with a control socket).
    static std::unique_ptr<SimControl> socket(std::string path);

    virtual ~SimControl() = default;

    // The reply as the library gives it: data lines, then "ok" or "error: <why>".
    virtual std::string raw(const std::string& command) = 0;

    // The data lines of a command that must succeed (a refusal fails the test).
    std::vector<std::string> run(const std::string& command);
    // Returns once nothing is queued in the library and no callback runs (fails the test after
    // a minute).
    void idle();
    // The library's count of handles the client holds, of every type or (`type`, one of the
    // SDK's HVX_HANDLE_TYPE_* values) of one type.
    unsigned live_handles(std::uint32_t type = 0);
    // The count of live handles once the library is idle (`idle`, then `live_handles`).
    unsigned settled_handles();
    // The journal lines since the last "journal clear", of one entry point or (empty) all.
    std::vector<std::string> journal(const std::string& entry_point = {});
    // The SDK jobs started since the last "journal clear".
    unsigned jobs_started();
    // Whether a job of operation `op` (its name in the control language) that the client holds
    // has run its start step and not yet finished: with `read-first`, it has read the host.
    bool job_under_way(const std::string& op);
};

// The library in this process (`SimControl::in_process` as it was loaded), and one command of
// it that must succeed: the reply's data lines.
SimControl& sim();
std::vector<std::string> sim(const std::string& command);

// "HvxSrv_GetVmConfig" of the journal line `HvxSrv_GetVmConfig(0x..., "{...}", 38)`.
std::string journal_entry_point(const std::string& line);

// Whether an entry point starts an SDK job.
bool starts_job(std::string_view entry_point);

}  // namespace korb_test
