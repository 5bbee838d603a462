// The checks and conversions of the mutating requests: a protocol request in, the service-side
// request out, or the gRPC status that refuses it (code and message only).
//
// The handlers call them inside the request's `grpc_request` span. Most are pure; the few that
// write the request step's INFO lines (target "korb_agent::compute") say so. None takes a lock,
// reads shared state or calls the SDK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <korb/expected.hpp>

#include "agent/grpc/status.hpp"
#include "agent/hvx/service/device_config.hpp"
#include "agent/hvx/service/vm_requests.hpp"
#include "agent/hvx/service/vn_request.hpp"
#include "common/proto/messages.hpp"

namespace korb_agent::compute {

namespace proto = korb_common::proto;

template <class T>
using Checked = korb::Expected<T, grpc::Status>;

// ---- disks and interfaces -----------------------------------------------------------------

// One requested disk. The bus is mapped first (absent stays absent, IDE .. USB by name, every
// other number VIRTIO), then the mode decides: DEVICE needs a `path` (an empty one counts) and
// ignores `size`; IMAGE needs a `size` that is a whole number of MiB below 2^32 MiB and drops
// `path`; any other mode is "Invalid disk mode". Refusals are INVALID_ARGUMENT.
Checked<hvx::service::VeDiskConfig> disk_to_request(const proto::CreateVeDisk& disk);

// One requested interface. The mode decides first: ROUTED must not name a network, BRIDGED must
// (an empty one counts); DEVICE and BRIDGE are UNIMPLEMENTED, every other number INVALID_ARGUMENT
// "Invalid iface mode". The lists are always present, possibly empty; everything else keeps its
// presence.
Checked<hvx::service::VeIfaceConfig> iface_to_request(const proto::CreateVeIface& iface);

// AddVeDisk's handler step: "AddVeDisk request is missing disk", then `disk_to_request`.
Checked<hvx::service::VeDiskConfig> add_ve_disk_to_request(const proto::AddVeDiskRequest& request);

// RemoveVeDisk's handler step: "RemoveVeDisk request is missing disk", then the INFO line
// "ComputeService: RemoveVeDisk disk index: {}". The index as sent (0 when unset).
Checked<std::uint32_t> remove_ve_disk_index(const proto::RemoveVeDiskRequest& request);

// AddVeIface's handler step: "Missing interface specification", the INFO line
// "ComputeService: AddVeIface mode: {}" with the mode number as received, then
// `iface_to_request`.
Checked<hvx::service::VeIfaceConfig> add_ve_iface_to_request(
    const proto::AddVeIfaceRequest& request);

// RemoveVeIface's handler step: "Missing interface specification", then the INFO line
// "ComputeService: RemoveVeIface iface index: {}".
Checked<std::uint32_t> remove_ve_iface_index(const proto::RemoveVeIfaceRequest& request);

// ---- CreateVe -------------------------------------------------------------------------------

// Bytes to MiB for a new VE: "Memory must be a multiple of 1 MiB" first, then "Memory must be
// less than 2^32 MiB"; 0 is accepted.
Checked<std::uint32_t> memory_to_mb(std::uint64_t bytes);

// One `VeCdromConfig` per entry, in order, with the entry's path (absent when absent).
std::vector<hvx::service::VeCdromConfig> cdroms_to_request(
    const google::protobuf::RepeatedPtrField<proto::CreateVeCdrom>& cdroms);

// The shared conversions of CreateVe and ChangeVe. A CPU limit of another kind than MHZ or
// PERCENT is "Invalid CPU limit kind".
Checked<hvx::service::CpuLimit> cpu_limit_to_request(const proto::VeCpuLimit& limit);
hvx::service::MemGuarantee mem_guarantee_to_request(const proto::VeMemGuarantee& guarantee);
std::uint8_t autostart_to_request(int kind);  // ENABLED 1, AUTO 2, everything else 0
std::uint8_t autostop_to_request(int kind);   // SUSPEND 1, everything else 0

// What an accepted CreateVe hands to the create operation.
struct CreateVePlan {
    std::string ve_uuid;  // the task's target `ve_id`: as sent, or a new v4 uuid
    std::string sdk_id;   // "{" ve_uuid "}"
    std::string name;
    std::string kind;  // "VM" or "CT"
    hvx::service::CreateVmRequest request;
    bool start = false;  // `start` present and true
};

// CreateVe's request step: "CreateVe request is missing Ve"; INFO "ComputeService: Received
// CreateVe request for: {}"; the uuid settled; INFO "CreateVe: UUID {}"; a name or uuid that
// could act as a path refused; memory, disks, CD-ROMs, interfaces, kind and CPU limit checked and
// converted in that order (the first refusal wins); INFO "ComputeService: VM creation initiated
// for '{}'" for an accepted request.
Checked<CreateVePlan> prepare_create_ve(const proto::CreateVeRequest& request);

// ---- ChangeVe -------------------------------------------------------------------------------

// ChangeVe's handler step: "ChangeVe request is missing changes data", "Invalid CPU limit kind",
// "Memory must be less than 2^32 MiB"; memory below that is rounded down to whole MiB. A new
// name that could act as a path is refused as CreateVe refuses it ("VE name must not contain
// '/' or control characters", "VE name must not be '.' or '..'"); an empty one passes. Every
// other field keeps its presence. Logs nothing.
Checked<hvx::service::ChangeVmRequest> change_ve_to_request(const proto::ChangeVeRequest& request);

// ---- virtual networks -------------------------------------------------------------------------

inline constexpr std::uint32_t kMaxVlanTag = 65535;

// What an accepted CreateVn hands to the create operation; the task's target `vn_id` is
// `request.name`.
struct CreateVnPlan {
    hvx::service::CreateVnRequest request;
};

// CreateVn's request step: "CreateVn request is missing Vn", "VN name is required"; INFO
// "ComputeService: Received CreateVn request for: {}" and "CreateVn: Name {}"; the kind ("Invalid
// VN kind"); INFO "CreateVn: Kind {}"; the VLAN tag ("VLAN tag {} exceeds maximum allowed value
// ({})"); INFO "CreateVn: VLAN tag {}".
Checked<CreateVnPlan> prepare_create_vn(const proto::CreateVnRequest& request);

// DeleteVn's request step: "DeleteVn request is missing Vn", "VN name is required", then INFO
// "ComputeService: Received DeleteVn request for: {}". The name to delete, which is also the
// task's target `vn_id`.
Checked<std::string> prepare_delete_vn(const proto::DeleteVnRequest& request);

// ---- migration --------------------------------------------------------------------------------

// What an accepted MigrateVe hands to the migrate operation: the target as the client sent it
// (empty host and port 0 included), `name` and `path` present or absent as received.
struct MigrateVePlan {
    std::string host;
    std::uint32_t port = 0;
    std::optional<std::string> name;
    std::optional<std::string> path;
};

// MigrateVe's handler step, after the VE checks. The SDK takes the host, name and path as
// NUL-terminated text, so one holding a NUL character is refused with INVALID_ARGUMENT
// "MigrateVe {host|name|path} must not contain a NUL character" before anything is logged.
// Otherwise INFO "ComputeService: MigrateVe target {host}:{port}" (port in decimal). Nothing
// else about the target is checked: the name and path are the target's to accept or refuse,
// and its refusal ends the task.
Checked<MigrateVePlan> prepare_migrate_ve(const proto::MigrateVeRequest& request);

}  // namespace korb_agent::compute
