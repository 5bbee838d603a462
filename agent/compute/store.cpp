/*
 * Answers two questions about the agent's picture of the host: whether its host and server parts
 * have both arrived, and what the whole picture looks like as one message. Neither method takes a
 * lock, so a caller goes through the guard of the mutex that make_store creates.
 */
#include "agent/compute/store.hpp"

#include "agent/log/log.hpp"

namespace korb_agent::compute {

bool ComputeStore::is_connected() const {
    const bool has_host = host.has_value();
    const bool has_server = server.has_value();
    KORB_INFO("korb_agent::compute", "{} {}", has_host, has_server);
    return has_host && has_server;
}

proto::State ComputeStore::to_proto() const {
    proto::State state;
    if (host) {
        *state.mutable_host() = *host;
    }
    if (server) {
        *state.mutable_server() = *server;
    }
    // Every element is copied, so the message stays valid after the caller lets go of the lock.
    state.mutable_ves()->Reserve(static_cast<int>(ves.size()));
    for (const auto& [uuid, ve] : ves) {
        *state.add_ves() = ve.ve();
    }
    state.mutable_vns()->Reserve(static_cast<int>(vns.size()));
    for (const auto& [name, vn] : vns) {
        *state.add_vns() = vn;
    }
    state.mutable_tasks()->Reserve(static_cast<int>(tasks.size()));
    for (const auto& [id, task] : tasks) {
        *state.add_tasks() = task.task();
    }
    state.mutable_ct_templates()->Reserve(static_cast<int>(ct_templates.size()));
    for (const auto& [name, tmpl] : ct_templates) {
        *state.add_ct_templates() = tmpl;
    }
    return state;
}

SharedStore make_store() {
    return std::make_shared<StoreMutex>();
}

}  // namespace korb_agent::compute
