#include "agent/compute/store.hpp"

#include "agent/log/log.hpp"

namespace korb_agent::compute {

bool ComputeStore::is_connected() const {
    const bool has_host = host.has_value();
    const bool has_server = server.has_value();
    KORB_INFO("korb_agent::compute", "{} {}", has_host, has_server);
    return has_host && has_server;
}

SharedStore make_store() {
    return std::make_shared<StoreMutex>();
}

}  // namespace korb_agent::compute
