/*
 * Turns the compute service's request messages into the request structs and plans of hvx::service,
 * refusing what cannot be carried over. A conversion stops at its first failed check and returns
 * that grpc::Status, so the order of the checks decides which error a client sees. The
 * whole-request functions are built from smaller converters for disks, interfaces, CPU limits and
 * the like, which CreateVe shares with the add and change requests, so a rule changed in one of
 * those changes for each of its callers. Nothing here starts an operation or touches the task
 * store; the only state kept between calls is a UUID generator per thread.
 */
#include "agent/compute/request_conversions.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "agent/compute/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::compute {

namespace {

namespace service = hvx::service;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The low 20 bits. Because 1 MiB is a power of two, a byte count is a whole number of MiB exactly
// when these bits are zero: 1,572,864 (1.5 MiB) leaves 524,288 and is refused by the callers that
// test it.
constexpr std::uint64_t kMiBMask = kMiB - 1;
// (2^32 - 1) MiB: the largest count of bytes that fits a 32-bit count of MiB.
constexpr std::uint64_t kMaxMiBBytes = 0xFFFF'FFFFull * kMiB;

// Protocol numbers, as the wire carries them.
constexpr int kDiskModeDevice = 1;
constexpr int kDiskModeImage = 2;
constexpr int kIfaceModeRouted = 2;
constexpr int kIfaceModeBridged = 3;
constexpr int kIfaceModeDevice = 4;
constexpr int kIfaceModeBridge = 5;
constexpr int kVeKindVm = 1;
constexpr int kVeKindCt = 2;
constexpr int kCpuLimitMhz = 1;
constexpr int kCpuLimitPercent = 2;
constexpr int kMemGuaranteePercent = 2;
constexpr int kAutostartEnabled = 2;
constexpr int kAutostartAuto = 3;
constexpr int kAutostopSuspend = 2;
constexpr int kVnKindHostOnly = 1;
constexpr int kVnKindBridged = 2;

grpc::Status invalid(std::string message) {
    return grpc::invalid_argument(std::move(message));
}

// Does not fail: a kind outside the listed ones, including a number this build does not know,
// becomes VIRTIO. disk_to_request calls it only when the bus was sent, so an absent bus keeps the
// default of VeDiskConfig instead.
service::DiskBus bus_of(proto::Bus_Kind kind) {
    switch (kind) {
        case proto::Bus_Kind_IDE:
            return service::DiskBus::IDE;
        case proto::Bus_Kind_SATA:
            return service::DiskBus::SATA;
        case proto::Bus_Kind_SCSI:
            return service::DiskBus::SCSI;
        case proto::Bus_Kind_HOST_BLK:
            return service::DiskBus::HOST_BLK;
        case proto::Bus_Kind_USB:
            return service::DiskBus::USB;
        default:
            return service::DiskBus::VIRTIO;
    }
}

std::string new_v4_uuid() {
    // One generator per thread, built on the thread's first call and reused afterwards. A single
    // shared generator would need a lock, since its call operator changes its state.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

// Whether `text` holds a C0 control character (NUL included), DEL, or a C1 control character
// (U+0080 .. U+009F, two bytes in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters where plain char is signed: a byte such as 0xC3 would be negative
        // there, compare below 0x20, and make every non-ASCII name count as holding a control
        // character.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        // In UTF-8 the C1 controls are the byte 0xC2 followed by 0x80 to 0x9F. So C2 85 (U+0085)
        // is caught, while C2 A0 (U+00A0) and C3 A9 (U+00E9) pass. The bound on i keeps the
        // look-ahead inside the text when 0xC2 is its last byte.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

// A VE's name and uuid reach the SDK, which keeps the VM below its storage root: neither may
// act as a path or a path segment. The one check for every request that names a VE on this
// host: CreateVe's name and uuid, ChangeVe's new name.
std::optional<grpc::Status> check_path_safe(std::string_view text, std::string_view what) {
    // With '/' ruled out the text can be no more than one path segment, which is why the next test
    // needs to compare only the whole text with the two special segments: "a..b" passes, ".." does
    // not. `what` names the field in the message sent back.
    if (text.find('/') != std::string_view::npos || has_control_character(text)) {
        return invalid(fmt::format("{} must not contain '/' or control characters", what));
    }
    if (text == "." || text == "..") {
        return invalid(fmt::format("{} must not be '.' or '..'", what));
    }
    return std::nullopt;
}

// Keeps "not sent" apart from "sent as zero, false or empty": an io_limit sent as 0 gives an
// optional holding 0, an absent one gives nullopt. The caller's getter runs in both cases; for an
// absent field protobuf returns the default value, which is dropped here. T is named by the
// caller, because it is the type of the target field and may differ from the getter's.
template <class T, class Opt>
std::optional<T> optional_of(bool present, Opt value) {
    return present ? std::optional<T>(std::move(value)) : std::nullopt;
}

}  // namespace

// ---- disks and interfaces -----------------------------------------------------------------

Checked<service::VeDiskConfig> disk_to_request(const proto::CreateVeDisk& disk) {
    service::VeDiskConfig config;
    if (disk.has_bus()) {
        config.bus = bus_of(proto::bus(disk));
    }
    // Compared as a plain number, so a mode that the protocol enum does not name is still refused
    // here rather than slipping through to the image branch below.
    const int mode = static_cast<int>(disk.mode());
    if (mode != kDiskModeDevice && mode != kDiskModeImage) {
        return korb::unexpected(invalid("Invalid disk mode"));
    }
    // Set before the modes part ways, so that device and image disks both carry the index the
    // client chose.
    if (disk.has_index()) {
        config.index = disk.index();
    }
    // A device disk is described by its path alone: a size sent with it is not looked at. Past
    // this block the disk is an image, for which the size is required and a path is not read.
    if (mode == kDiskModeDevice) {
        if (!disk.has_path()) {
            return korb::unexpected(invalid("Disk device path is required"));
        }
        config.path = disk.path();
        return config;
    }
    if (!disk.has_size()) {
        return korb::unexpected(invalid("Disk size is required"));
    }
    const std::uint64_t size = disk.size();
    if ((size & kMiBMask) != 0) {
        return korb::unexpected(invalid("Disk size must be a multiple of 1 MiB"));
    }
    // The size is already a multiple of 1 MiB, so the limit is exact: 2^52 bytes is the first
    // multiple refused. This makes the cast below lossless; 10,737,418,240 bytes (10 GiB) becomes
    // 10,240.
    if (size > kMaxMiBBytes) {
        return korb::unexpected(invalid("Disk size must be less than 2^32 MiB"));
    }
    config.size_mb = static_cast<std::uint32_t>(size / kMiB);
    return config;
}

Checked<service::VeIfaceConfig> iface_to_request(const proto::CreateVeIface& iface) {
    service::VeIfaceConfig config;
    // The mode decides whether a network must be present: ROUTED refuses one, BRIDGED demands one.
    // The two modes the protocol knows but this service does not offer answer UNIMPLEMENTED, so a
    // client can tell them from a bad number, which is INVALID_ARGUMENT.
    switch (static_cast<int>(iface.mode())) {
        case kIfaceModeRouted:
            if (iface.has_network_id()) {
                return korb::unexpected(invalid("Network is not supported for ROUTED iface mode"));
            }
            config.emulated_type = "ROUTED";
            break;
        case kIfaceModeBridged:
            if (!iface.has_network_id()) {
                return korb::unexpected(invalid("Network is required for BRIDGED iface mode"));
            }
            config.emulated_type = "BRIDGED";
            config.network = iface.network_id();
            break;
        case kIfaceModeDevice:
            return korb::unexpected(grpc::unimplemented("DEVICE iface mode is not supported"));
        case kIfaceModeBridge:
            return korb::unexpected(grpc::unimplemented("BRIDGE iface mode is not supported"));
        default:
            return korb::unexpected(invalid("Invalid iface mode"));
    }
    if (iface.has_mac()) {
        config.mac = iface.mac();
    }
    // emplace engages the optional even when the client sent no addresses, so the SDK side sees an
    // empty list, not a missing one. The same holds for nameservers and searchdomains below.
    config.ips.emplace(iface.ips().begin(), iface.ips().end());
    if (iface.has_gateway()) {
        config.gateway = iface.gateway();
    }
    config.nameservers.emplace(iface.nameservers().begin(), iface.nameservers().end());
    config.searchdomains.emplace(iface.searchdomains().begin(), iface.searchdomains().end());
    if (iface.has_index()) {
        config.index = iface.index();
    }
    // These switches have three states: on, off and not sent. Reading the getter without the
    // presence flag would turn "not sent" into "off".
    config.dhcp_v4 = optional_of<bool>(iface.has_dhcp_v4(), iface.dhcp_v4());
    config.dhcp_v6 = optional_of<bool>(iface.has_dhcp_v6(), iface.dhcp_v6());
    config.mac_filter = optional_of<bool>(iface.has_mac_filter(), iface.mac_filter());
    config.ip_filter = optional_of<bool>(iface.has_ip_filter(), iface.ip_filter());
    config.promiscuous = optional_of<bool>(iface.has_promiscuous(), iface.promiscuous());
    return config;
}

Checked<service::VeDiskConfig> add_ve_disk_to_request(const proto::AddVeDiskRequest& request) {
    if (!request.has_disk()) {
        return korb::unexpected(invalid("AddVeDisk request is missing disk"));
    }
    // The same conversion that CreateVe applies to each of its disks, so a disk added later is
    // held to the same rules.
    return disk_to_request(request.disk());
}

Checked<std::uint32_t> remove_ve_disk_index(const proto::RemoveVeDiskRequest& request) {
    if (!request.has_disk()) {
        return korb::unexpected(invalid("RemoveVeDisk request is missing disk"));
    }
    // Only the index is taken from the disk message. It is passed on as sent, 0 included, without
    // being compared with the disks the VE has.
    const std::uint32_t index = request.disk().index();
    KORB_INFO(kLogTarget, "ComputeService: RemoveVeDisk disk index: {}", index);
    return index;
}

Checked<service::VeIfaceConfig> add_ve_iface_to_request(const proto::AddVeIfaceRequest& request) {
    if (!request.has_iface()) {
        return korb::unexpected(invalid("Missing interface specification"));
    }
    // Logged before the conversion, so the number of a mode that iface_to_request refuses still
    // appears in the log.
    KORB_INFO(kLogTarget, "ComputeService: AddVeIface mode: {}",
              static_cast<int>(request.iface().mode()));
    return iface_to_request(request.iface());
}

Checked<std::uint32_t> remove_ve_iface_index(const proto::RemoveVeIfaceRequest& request) {
    if (!request.has_iface()) {
        return korb::unexpected(invalid("Missing interface specification"));
    }
    // As with remove_ve_disk_index, the index alone names the interface and is not matched against
    // the VE here.
    const std::uint32_t index = request.iface().index();
    KORB_INFO(kLogTarget, "ComputeService: RemoveVeIface iface index: {}", index);
    return index;
}

// ---- CreateVe -------------------------------------------------------------------------------

Checked<std::uint32_t> memory_to_mb(std::uint64_t bytes) {
    // CreateVe's rule for memory: a count that is not whole MiB is refused, where ChangeVe rounds
    // it down. 2,147,483,648 bytes gives 2048; one byte more is an error.
    if ((bytes & kMiBMask) != 0) {
        return korb::unexpected(invalid("Memory must be a multiple of 1 MiB"));
    }
    if (bytes > kMaxMiBBytes) {
        return korb::unexpected(invalid("Memory must be less than 2^32 MiB"));
    }
    return static_cast<std::uint32_t>(bytes / kMiB);
}

std::vector<service::VeCdromConfig> cdroms_to_request(
    const google::protobuf::RepeatedPtrField<proto::CreateVeCdrom>& cdroms) {
    std::vector<service::VeCdromConfig> out;
    out.reserve(static_cast<std::size_t>(cdroms.size()));
    for (const auto& cdrom : cdroms) {
        // A drive without a path still gets its entry, with an empty optional, so the number and
        // order of drives match the request.
        out.push_back(service::VeCdromConfig{
            cdrom.has_path() ? std::optional<std::string>(cdrom.path()) : std::nullopt});
    }
    return out;
}

Checked<service::CpuLimit> cpu_limit_to_request(const proto::VeCpuLimit& limit) {
    // Only the unit is checked; the value goes through unchanged. An unknown unit has to be
    // refused because the same number means different limits in MHz and in percent.
    switch (static_cast<int>(limit.kind())) {
        case kCpuLimitMhz:
            return service::CpuLimit{limit.value(), service::CpuLimit::kMhz};
        case kCpuLimitPercent:
            return service::CpuLimit{limit.value(), service::CpuLimit::kPercent};
        default:
            return korb::unexpected(invalid("Invalid CPU limit kind"));
    }
}

service::MemGuarantee mem_guarantee_to_request(const proto::VeMemGuarantee& guarantee) {
    // Every kind except percent becomes kAuto, so this conversion cannot fail. The value is copied
    // in both cases.
    const std::uint8_t kind = static_cast<int>(guarantee.kind()) == kMemGuaranteePercent
                                  ? service::MemGuarantee::kPercent
                                  : service::MemGuarantee::kAuto;
    return service::MemGuarantee{guarantee.value(), kind};
}

// Takes the enum as an int so that unknown numbers can reach the default, which is off. Callers
// use it only when the field was sent.
std::uint8_t autostart_to_request(int kind) {
    switch (kind) {
        case kAutostartEnabled:
            return service::kAutostartOn;
        case kAutostartAuto:
            return service::kAutostartAuto;
        default:
            return service::kAutostartOff;
    }
}

std::uint8_t autostop_to_request(int kind) {
    // Only an explicit suspend gives suspend; each other number means stop.
    return kind == kAutostopSuspend ? service::kAutostopSuspend : service::kAutostopStop;
}

Checked<CreateVePlan> prepare_create_ve(const proto::CreateVeRequest& request) {
    if (!request.has_ve()) {
        return korb::unexpected(invalid("CreateVe request is missing Ve"));
    }
    const proto::CreateVe& ve = request.ve();
    KORB_INFO(kLogTarget, "ComputeService: Received CreateVe request for: {}",
              log::escaped(ve.name()));

    CreateVePlan plan;
    // The client's uuid is used as sent, and one is generated only when the field is absent. From
    // here on both cases run through the same checks and formatting.
    plan.ve_uuid = ve.has_uuid() ? ve.uuid() : new_v4_uuid();
    KORB_INFO(kLogTarget, "CreateVe: UUID {}", log::escaped(plan.ve_uuid));
    if (auto refused = check_path_safe(ve.name(), "VE name")) {
        return korb::unexpected(std::move(*refused));
    }
    if (auto refused = check_path_safe(plan.ve_uuid, "VE UUID")) {
        return korb::unexpected(std::move(*refused));
    }

    // A reference into the plan: what is written to `out` below is already in the value returned
    // at the end.
    service::CreateVmRequest& out = plan.request;
    auto memory_mb = memory_to_mb(ve.memory());
    if (!memory_mb) {
        return korb::unexpected(std::move(memory_mb).error());
    }
    out.memory_mb = *memory_mb;

    auto& disks = out.disks.emplace();
    disks.reserve(static_cast<std::size_t>(ve.disks_size()));
    for (const auto& disk : ve.disks()) {
        // One refused disk refuses the whole request, with that disk's status. The partly filled
        // plan is simply dropped, as no operation exists yet. Interfaces below work the same way.
        auto converted = disk_to_request(disk);
        if (!converted) {
            return korb::unexpected(std::move(converted).error());
        }
        disks.push_back(std::move(*converted));
    }
    out.cdroms = cdroms_to_request(ve.cdroms());
    auto& ifaces = out.ifaces.emplace();
    ifaces.reserve(static_cast<std::size_t>(ve.ifaces_size()));
    for (const auto& iface : ve.ifaces()) {
        auto converted = iface_to_request(iface);
        if (!converted) {
            return korb::unexpected(std::move(converted).error());
        }
        ifaces.push_back(std::move(*converted));
    }

    switch (static_cast<int>(ve.kind())) {
        case kVeKindVm:
            plan.kind = "VM";
            break;
        case kVeKindCt:
            plan.kind = "CT";
            break;
        default:
            return korb::unexpected(invalid("Invalid VE kind"));
    }
    if (ve.has_cpu_limit()) {
        auto limit = cpu_limit_to_request(ve.cpu_limit());
        if (!limit) {
            return korb::unexpected(std::move(limit).error());
        }
        out.cpu_limit = *limit;
    }

    // No presence test here: 0 stands for "not given" and leaves cpu_count at its default.
    // change_ve_to_request tests presence for the same setting.
    if (ve.vcpus() != 0) {
        out.cpu_count = ve.vcpus();
    }
    out.cpu_hotplug = optional_of<bool>(ve.has_cpu_hotplug(), ve.cpu_hotplug());
    out.mem_hotplug = optional_of<bool>(ve.has_mem_hotplug(), ve.mem_hotplug());
    out.io_limit = optional_of<std::uint32_t>(ve.has_io_limit(), ve.io_limit());
    out.iops_limit = optional_of<std::uint32_t>(ve.has_iops_limit(), ve.iops_limit());
    out.hostname = optional_of<std::string>(ve.has_hostname(), ve.hostname());
    // An absent field leaves the default of CreateVmRequest alone, which is not the same as
    // calling the converter with 0, since that would set the value to off.
    if (ve.has_autostart()) {
        out.autostart = autostart_to_request(static_cast<int>(ve.autostart()));
    }
    if (ve.has_mem_guarantee()) {
        out.mem_guarantee = mem_guarantee_to_request(ve.mem_guarantee());
    }
    out.description = optional_of<std::string>(ve.has_description(), ve.description());
    out.os_distro = optional_of<std::string>(ve.has_os_distro(), ve.os_distro());
    // In a fmt string "{{" and "}}" print single braces, so a template id abc becomes {abc}. The
    // sdk_id below is built the same way.
    if (ve.has_template_()) {
        out.template_ = fmt::format("{{{}}}", ve.template_());
    }
    out.os_template = optional_of<std::string>(ve.has_os_template(), ve.os_template());
    if (ve.has_autostop()) {
        out.autostop = autostop_to_request(static_cast<int>(ve.autostop()));
    }
    out.io_priority = optional_of<std::uint32_t>(ve.has_io_priority(), ve.io_priority());
    out.nested_virt = optional_of<bool>(ve.has_nested_virt(), ve.nested_virt());
    out.boot_device_menu = optional_of<bool>(ve.has_boot_device_menu(), ve.boot_device_menu());
    out.efi_boot = optional_of<bool>(ve.has_efi_boot(), ve.efi_boot());

    plan.name = ve.name();
    // The braced form is the one start_ve_task also hands to service operations. plan.ve_uuid
    // keeps the form without braces, so the two must not be swapped.
    plan.sdk_id = fmt::format("{{{}}}", plan.ve_uuid);
    plan.start = request.has_start() && request.start();
    KORB_INFO(kLogTarget, "ComputeService: VM creation initiated for '{}'",
              log::escaped(ve.name()));
    return plan;
}

// ---- ChangeVe -------------------------------------------------------------------------------

Checked<service::ChangeVmRequest> change_ve_to_request(const proto::ChangeVeRequest& request) {
    if (!request.has_changes()) {
        return korb::unexpected(invalid("ChangeVe request is missing changes data"));
    }
    const proto::ChangeVe& changes = request.changes();
    service::ChangeVmRequest out;
    // Each field is copied only when it was sent, so a field missing from the request stays unset
    // in the result.
    if (changes.has_cpu_limit()) {
        auto limit = cpu_limit_to_request(changes.cpu_limit());
        if (!limit) {
            return korb::unexpected(std::move(limit).error());
        }
        out.cpu_limit = *limit;
    }
    if (changes.has_memory()) {
        // Rounded down to whole MiB; a count that a 32-bit number of MiB cannot hold is refused
        // rather than cut to its low bits.
        const std::uint64_t mib = changes.memory() / kMiB;
        // Tested on the 64-bit quotient, before the cast. 1,572,864 bytes gives 1 MiB, while 2^52
        // bytes gives 2^32, which the cast alone would turn into 0.
        if (mib > 0xFFFF'FFFFull) {
            return korb::unexpected(invalid("Memory must be less than 2^32 MiB"));
        }
        out.memory_mb = static_cast<std::uint32_t>(mib);
    }
    // A new name has to pass the same check as the one given at creation; otherwise a rename could
    // bring in a name that CreateVe refuses.
    if (changes.has_name()) {
        if (auto refused = check_path_safe(changes.name(), "VE name")) {
            return korb::unexpected(std::move(*refused));
        }
    }
    out.name = optional_of<std::string>(changes.has_name(), changes.name());
    out.hostname = optional_of<std::string>(changes.has_hostname(), changes.hostname());
    out.description = optional_of<std::string>(changes.has_description(), changes.description());
    out.os_distro = optional_of<std::string>(changes.has_os_distro(), changes.os_distro());
    out.cpu_count = optional_of<std::uint32_t>(changes.has_vcpus(), changes.vcpus());
    out.cpu_hotplug = optional_of<bool>(changes.has_cpu_hotplug(), changes.cpu_hotplug());
    out.mem_hotplug = optional_of<bool>(changes.has_mem_hotplug(), changes.mem_hotplug());
    out.io_limit = optional_of<std::uint32_t>(changes.has_io_limit(), changes.io_limit());
    out.efi_boot = optional_of<bool>(changes.has_efi_boot(), changes.efi_boot());
    if (changes.has_autostart()) {
        out.autostart = autostart_to_request(static_cast<int>(changes.autostart()));
    }
    out.io_priority = optional_of<std::uint32_t>(changes.has_io_priority(), changes.io_priority());
    // Here the template field is a yes/no mark on the VE, unlike in CreateVe, where it is text
    // that gets wrapped in braces.
    out.template_sign = optional_of<bool>(changes.has_template_(), changes.template_());
    if (changes.has_autostop()) {
        out.autostop = autostop_to_request(static_cast<int>(changes.autostop()));
    }
    out.nested_virt = optional_of<bool>(changes.has_nested_virt(), changes.nested_virt());
    out.boot_device_menu =
        optional_of<bool>(changes.has_boot_device_menu(), changes.boot_device_menu());
    if (changes.has_mem_guarantee()) {
        out.mem_guarantee = mem_guarantee_to_request(changes.mem_guarantee());
    }
    out.iops_limit = optional_of<std::uint32_t>(changes.has_iops_limit(), changes.iops_limit());
    return out;
}

// ---- virtual networks -------------------------------------------------------------------------

Checked<CreateVnPlan> prepare_create_vn(const proto::CreateVnRequest& request) {
    if (!request.has_vn()) {
        return korb::unexpected(invalid("CreateVn request is missing Vn"));
    }
    const proto::CreateVn& vn = request.vn();
    if (vn.name().empty()) {
        return korb::unexpected(invalid("VN name is required"));
    }
    KORB_INFO(kLogTarget, "ComputeService: Received CreateVn request for: {}",
              log::escaped(vn.name()));
    KORB_INFO(kLogTarget, "CreateVn: Name {}", log::escaped(vn.name()));
    CreateVnPlan plan;
    // The SDK request takes the kind as text, so the protocol number is translated here, and a
    // number without a text is refused.
    switch (static_cast<int>(vn.kind())) {
        case kVnKindHostOnly:
            plan.request.kind = "HOST_ONLY";
            break;
        case kVnKindBridged:
            plan.request.kind = "BRIDGED";
            break;
        default:
            return korb::unexpected(invalid("Invalid VN kind"));
    }
    KORB_INFO(kLogTarget, "CreateVn: Kind {}", plan.request.kind);
    // The tag is tested as sent, before the cast to 16 bits below. That cast keeps only the low 16
    // bits, so 65,537 would otherwise come out as VLAN 1.
    if (vn.vlan_tag() > kMaxVlanTag) {
        return korb::unexpected(invalid(fmt::format(
            "VLAN tag {} exceeds maximum allowed value ({})", vn.vlan_tag(), kMaxVlanTag)));
    }
    KORB_INFO(kLogTarget, "CreateVn: VLAN tag {}", vn.vlan_tag());
    plan.request.name = vn.name();
    // Description and bound_mac are copied without a presence test: if the client left one out,
    // the field's default value is passed on.
    plan.request.description = vn.description();
    plan.request.bound_mac = vn.bound_mac();
    plan.request.vlan_tag = static_cast<std::uint16_t>(vn.vlan_tag());
    return plan;
}

Checked<std::string> prepare_delete_vn(const proto::DeleteVnRequest& request) {
    if (!request.has_vn()) {
        return korb::unexpected(invalid("DeleteVn request is missing Vn"));
    }
    // A network is named by its name alone, so an empty one is refused. Whether such a network
    // exists is not looked up here.
    const std::string& name = request.vn().name();
    if (name.empty()) {
        return korb::unexpected(invalid("VN name is required"));
    }
    KORB_INFO(kLogTarget, "ComputeService: Received DeleteVn request for: {}", log::escaped(name));
    return name;
}

Checked<MigrateVePlan> prepare_migrate_ve(const proto::MigrateVeRequest& request) {
    const auto holds_nul = [](std::string_view text) {
        // A protobuf string carries its length and may hold a NUL anywhere. The search covers the
        // full length of the view, so a NUL in the middle is found and not taken as the end.
        return text.find('\0') != std::string_view::npos;
    };
    if (holds_nul(request.host())) {
        return korb::unexpected(invalid("MigrateVe host must not contain a NUL character"));
    }
    // Name and path are optional, so each is tested only when sent. A refusal here reaches the
    // pipeline before it registers a task, so none is left behind.
    if (request.has_name() && holds_nul(request.name())) {
        return korb::unexpected(invalid("MigrateVe name must not contain a NUL character"));
    }
    if (request.has_path() && holds_nul(request.path())) {
        return korb::unexpected(invalid("MigrateVe path must not contain a NUL character"));
    }
    KORB_INFO(kLogTarget, "ComputeService: MigrateVe target {}:{}", log::escaped(request.host()),
              request.port());
    MigrateVePlan plan;
    plan.host = request.host();
    plan.port = request.port();
    // An absent name or path stays unset in the plan, and migrate_operation hands it to migrate_vm
    // in that state.
    if (request.has_name()) {
        plan.name = request.name();
    }
    if (request.has_path()) {
        plan.path = request.path();
    }
    return plan;
}

}  // namespace korb_agent::compute
