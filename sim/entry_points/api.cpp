// HvxApi_: initialisation, de-initialisation and the library-wide calls.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/entry_points/support.hpp"

namespace korb_sim {

namespace {
// Holds the process's single simulator instance and manages its life. Initialisation builds a
// scenario from a file or the default, publishes the Sim, then starts the control socket;
// de-initialisation stops the socket first and then the Sim. Calls fetch the instance through
// current_sim, whose shared_ptr copy keeps the object alive for a call in progress even after the
// global pointer is emptied. g_init_mu is taken before g_sim_mu, which is held only around the
// pointer.
std::mutex g_init_mu;  // serialises initialisation and de-initialisation
std::mutex g_sim_mu;
std::shared_ptr<Sim> g_sim;
std::unique_ptr<ControlSocket> g_socket;  // guarded by g_init_mu
}  // namespace

std::shared_ptr<Sim> current_sim() {
    std::lock_guard lock(g_sim_mu);
    return g_sim;
}

}  // namespace korb_sim

namespace korb_sim::impl {

HvxResult HvxApi_Init(uint32_t version) {
    std::lock_guard lock(g_init_mu);
    // A repeated call succeeds without checking the version or rereading the scenario. No count is
    // kept, so one HvxApi_Deinit ends the library however often it was initialised.
    if (current_sim()) {
        return HVX_OK;
    }
    if (version != HVX_API_VERSION_CURRENT && version != HVX_API_VERSION_LEGACY) {
        return HVX_ERR_UNSUPPORTED_VERSION;
    }
    Scenario scenario;
    const char* path = std::getenv("HVX_SIM_SCENARIO");
    // A variable set to an empty string counts as unset and gives the default scenario.
    if (path != nullptr && *path != '\0') {
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "hvx-sim: cannot read the scenario file %s\n", path);
            return HVX_ERR_INVALID_ARG;
        }
        std::stringstream text;
        text << in.rdbuf();
        try {
            scenario = parse_scenario(text.str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "hvx-sim: bad scenario file %s: %s\n", path, e.what());
            return HVX_ERR_INVALID_ARG;
        }
    } else {
        scenario = default_scenario();
    }
    {
        std::lock_guard sim_lock(g_sim_mu);
        g_sim = std::make_shared<Sim>(std::move(scenario));
    }
    g_socket = ControlSocket::start_from_env();
    return HVX_OK;
}

HvxResult HvxApi_Deinit() {
    std::lock_guard lock(g_init_mu);
    std::shared_ptr<Sim> sim;
    {
        std::lock_guard sim_lock(g_sim_mu);
        if (!g_sim) {
            return HVX_ERR_NOT_INITIALIZED;
        }
        if (g_sim->on_worker_thread()) {
            return HVX_ERR_UNEXPECTED;  // a callback cannot wait for its own thread to end
        }
        // New calls find no simulator from here on, while the local pointer keeps it alive for the
        // shutdown below. That runs without g_sim_mu, so threads calling current_sim meanwhile are
        // not blocked.
        sim.swap(g_sim);
    }
    g_socket.reset();
    sim->shutdown();
    sim->registry.clear();
    return HVX_OK;
}

HvxResult HvxApi_SwitchConsoleLogging(uint32_t) {
    return HVX_OK;  // the simulated library writes no console log
}

HvxResult HvxApi_CreateStringsList(HvxHandle* list) {
    if (!current_sim()) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    return hand_out(std::make_shared<StringsListObj>(), list);
}

HvxResult HvxApi_GuestToString(uint32_t code, char* buf, uint32_t* size) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    std::optional<std::string> name;
    {
        std::lock_guard lock(s->host_mu);
        // The name is taken under host_mu, and put_text then runs without that lock.
        name = s->host(-1).guest_name(code);
    }
    if (!name) {
        return HVX_ERR_INVALID_ARG;
    }
    return put_text(Ep::HvxApi_GuestToString, *name, buf, size);
}

}  // namespace korb_sim::impl
