// The objects of the simulated library's built-in host (sim/model.cpp): the host of every test
// binary without a scenario file of its own, and of the agent that the end-to-end tests run on
// the simulated host.
//
//     start.mutable_ve()->set_uuid(korb_test::kDb01.uuid);     // the protocol's form
//     sim("set-state " + korb_test::kWeb01.sdk_id + " 0x30000001");  // the SDK's, in braces
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korb_test {

struct BuiltInVm {
    std::string uuid;    // as the protocol writes it: "4f1e0d2c-1111-4a5b-8c9d-00000000000a"
    std::string sdk_id;  // as the SDK does, in braces
    std::string name;
};

// The host's five VMs: one in each run state, and a template.
inline const BuiltInVm kWeb01 = {"4f1e0d2c-1111-4a5b-8c9d-00000000000a",
                                 "{4f1e0d2c-1111-4a5b-8c9d-00000000000a}", "web-01"};  // running
inline const BuiltInVm kDb01 = {"4f1e0d2c-2222-4a5b-8c9d-00000000000b",
                                "{4f1e0d2c-2222-4a5b-8c9d-00000000000b}", "db-01"};  // stopped
inline const BuiltInVm kWin01 = {"4f1e0d2c-3333-4a5b-8c9d-00000000000c",
                                 "{4f1e0d2c-3333-4a5b-8c9d-00000000000c}", "win-01"};  // suspended
inline const BuiltInVm kPaused01 = {"4f1e0d2c-4444-4a5b-8c9d-00000000000d",
                                    "{4f1e0d2c-4444-4a5b-8c9d-00000000000d}",
                                    "paused-01"};  // paused
inline const BuiltInVm kUbuntuTemplate = {"4f1e0d2c-5555-4a5b-8c9d-00000000000e",
                                          "{4f1e0d2c-5555-4a5b-8c9d-00000000000e}",
                                          "ubuntu-template"};  // a stopped template VM
// In the host's order.
inline const std::vector<BuiltInVm> kBuiltInVms = {kWeb01, kDb01, kWin01, kPaused01,
                                                   kUbuntuTemplate};

// The host itself, as the protocol writes its uuid.
inline const std::string kBuiltInHostUuid = "5b1c6f64-8a43-4c5e-9d1a-000000000001";

// Its networks and its container templates (the last is not an OS template).
inline const std::string kBridgedVn = "Bridged";
inline const std::string kHostOnlyVn = "Host-Only";
inline const std::vector<std::string> kBuiltInCtTemplates = {
    "ubuntu-22.04-x86_64", "debian-12-x86_64", "legacy-appliance"};

// The remote host that a migration can log in to.
inline const std::string kRemoteHost = "198.51.100.20";
inline constexpr std::uint32_t kRemotePort = 64000;

}  // namespace korb_test
