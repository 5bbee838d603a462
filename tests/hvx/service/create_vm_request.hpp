// A request to create a VM with devices, for the create flow's tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/hvx/service/vm_requests.hpp"

namespace task_test {

// A creation request with 512 MiB of memory, one disk of 64 MiB, one routed interface and
// `cdroms` CD-ROMs; a copy of `from_template` when given.
inline korb_agent::hvx::service::CreateVmRequest request_with_devices(
    std::optional<std::string> from_template, int cdroms = 1) {
    namespace service = korb_agent::hvx::service;
    service::CreateVmRequest request;
    request.template_ = std::move(from_template);
    request.memory_mb = 512;
    service::VeDiskConfig disk;
    disk.size_mb = 64;
    request.disks = std::vector<service::VeDiskConfig>{disk};
    service::VeIfaceConfig iface;
    iface.emulated_type = "ROUTED";
    request.ifaces = std::vector<service::VeIfaceConfig>{iface};
    request.cdroms = std::vector<service::VeCdromConfig>(static_cast<std::size_t>(cdroms));
    return request;
}

}  // namespace task_test
