// The checks and conversions of the mutating requests: disks, interfaces, CreateVe, ChangeVe,
// CreateVn and DeleteVn, with their exact statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/compute/request_conversions.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::compute;
namespace service = korb_agent::hvx::service;
using grpc::Code;

constexpr std::uint64_t kMiB = 1024 * 1024;
// 2^32 MiB is 2^52 bytes, the smallest size whose count of MiB no longer fits in 32 bits. The ull
// suffix makes the shift 64 bits wide; on a 32-bit integer it would be undefined.
constexpr std::uint64_t k2p32MiB = (1ull << 32) * kMiB;

// The status a refused request must answer with; code and text are both compared exactly.
struct Refusal {
    Code code;
    std::string message;
};

template <class T>
void expect_refused(const Checked<T>& result, const Refusal& want) {
    // A fatal check, since error() may be read only when there is no value. It leaves this helper
    // but not the calling test, which goes on with its next case.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, want.code) << grpc::code_name(result.error().code);
    EXPECT_EQ(result.error().message, want.message);
    EXPECT_TRUE(result.error().metadata.empty());
}

// Nearly all refusals in these tests are InvalidArgument; the Unimplemented ones are written out
// in full.
Refusal invalid(std::string m) {
    return {Code::InvalidArgument, std::move(m)};
}

// ---- disks ----------------------------------------------------------------------------------

proto::CreateVeDisk image_disk(std::uint64_t size) {
    proto::CreateVeDisk disk;
    disk.set_mode(proto::VeDisk_Mode_IMAGE);
    disk.set_size(size);
    return disk;
}

// An accepted size is whole MiB and below 2^32 MiB, and it is passed on as a count of MiB: 1048576
// bytes become 1. Size 0 is accepted and stays present as 0. The largest accepted size is 2^32 - 1
// MiB, or 0xFFFFFFFF.
TEST(DiskToRequest, ImageSizes) {
    struct Case {
        std::uint64_t size;
        std::optional<std::uint32_t> mb;  // none: refused with `message`
        const char* message;
    };
    const Case cases[] = {
        {0, 0u, nullptr},
        {kMiB, 1u, nullptr},
        {k2p32MiB - kMiB, 0xFFFF'FFFFu, nullptr},
        {k2p32MiB, std::nullopt, "Disk size must be less than 2^32 MiB"},
        // Neither whole MiB nor in range: the multiple check comes first.
        {k2p32MiB + 1, std::nullopt, "Disk size must be a multiple of 1 MiB"},
        {kMiB + 1, std::nullopt, "Disk size must be a multiple of 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        auto disk = image_disk(c.size);
        // An IMAGE disk drops its path, so the wanted config below has none although one is sent.
        disk.set_path("/dev/ignored");
        const auto result = disk_to_request(disk);
        if (c.mb) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result,
                      (service::VeDiskConfig{std::nullopt, std::nullopt, c.mb, std::nullopt}));
        } else {
            expect_refused(result, invalid(c.message));
        }
    }
}

TEST(DiskToRequest, ModesAndPresence) {
    struct Case {
        const char* name;
        proto::CreateVeDisk disk;
        std::optional<service::VeDiskConfig> want;
        const char* message = nullptr;
    };
    // Takes a plain int so that numbers outside the enumeration can be sent. Path and size are
    // both valid here, which leaves the mode as the only possible ground for refusal.
    auto with_mode = [](int mode) {
        proto::CreateVeDisk d;
        d.set_mode(static_cast<proto::VeDisk_Mode>(mode));
        d.set_path("/dev/sdb");
        d.set_size(kMiB);
        return d;
    };
    // For a device, what counts is that the path is present, not that it has content: an empty one
    // is accepted and passed on, an absent one is refused. The index 0 also stays present, while
    // the position 9 shows up nowhere in the result.
    proto::CreateVeDisk device_empty_path;
    device_empty_path.set_mode(proto::VeDisk_Mode_DEVICE);
    device_empty_path.set_path("");
    device_empty_path.set_size(1);  // ignored for a device, even when IMAGE would refuse it
    device_empty_path.set_index(0);
    device_empty_path.set_position(9);
    proto::CreateVeDisk device_no_path;
    device_no_path.set_mode(proto::VeDisk_Mode_DEVICE);
    // The counterpart for IMAGE: having a path does not make up for the missing size.
    proto::CreateVeDisk image_no_size;
    image_no_size.set_mode(proto::VeDisk_Mode_IMAGE);
    image_no_size.set_path("/x");

    const Case cases[] = {
        {"mode 0", with_mode(0), std::nullopt, "Invalid disk mode"},
        {"mode 3", with_mode(3), std::nullopt, "Invalid disk mode"},
        {"mode -1", with_mode(-1), std::nullopt, "Invalid disk mode"},
        {"empty disk", proto::CreateVeDisk{}, std::nullopt, "Invalid disk mode"},
        {"device, empty path", device_empty_path,
         service::VeDiskConfig{std::string(), 0u, std::nullopt, std::nullopt}},
        {"device without path", device_no_path, std::nullopt, "Disk device path is required"},
        {"image without size", image_no_size, std::nullopt, "Disk size is required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = disk_to_request(c.disk);
        if (c.want) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, *c.want);
        } else {
            expect_refused(result, invalid(c.message));
        }
    }
}

// An absent bus stays absent, and a number the table does not know is no error: 7 and -1 become
// VIRTIO, as 0 does. A new bus number would therefore be accepted silently until it gets an entry
// of its own.
TEST(DiskToRequest, BusTable) {
    struct Case {
        std::optional<int> bus;
        std::optional<service::DiskBus> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},    {0, service::DiskBus::VIRTIO},
        {1, service::DiskBus::IDE},      {2, service::DiskBus::SATA},
        {3, service::DiskBus::SCSI},     {4, service::DiskBus::VIRTIO},
        {5, service::DiskBus::HOST_BLK}, {6, service::DiskBus::USB},
        {7, service::DiskBus::VIRTIO},   {-1, service::DiskBus::VIRTIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bus ? std::to_string(*c.bus) : "absent");
        auto disk = image_disk(kMiB);
        // The field is left untouched for the absent case, because setting it even to 0 would make
        // it present and yield VIRTIO.
        if (c.bus) {
            disk.set_bus(static_cast<proto::Bus_Kind>(*c.bus));
        }
        const auto result = disk_to_request(disk);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->bus, c.want);
    }
}

// The SDK numbers its interfaces differently from the protocol, so a bus number must never be
// passed straight through. SCSI is 3 in the protocol and 1 in the SDK, USB is 6 and 4; SATA
// happens to be 2 in both.
TEST(DiskToRequest, BusMapsToSdkInterfaceTypes) {
    EXPECT_EQ(service::sdk_interface_type(service::DiskBus::IDE), 0u);
    EXPECT_EQ(service::sdk_interface_type(service::DiskBus::SATA), 2u);
    EXPECT_EQ(service::sdk_interface_type(service::DiskBus::SCSI), 1u);
    EXPECT_EQ(service::sdk_interface_type(service::DiskBus::VIRTIO), 3u);
    EXPECT_EQ(service::sdk_interface_type(service::DiskBus::HOST_BLK), 5u);
    EXPECT_EQ(service::sdk_interface_type(service::DiskBus::USB), 4u);
}

TEST(DiskRequests, HandlerSteps) {
    proto::AddVeDiskRequest add;
    expect_refused(add_ve_disk_to_request(add), invalid("AddVeDisk request is missing disk"));
    // Calling mutable_disk() is enough to make the submessage present. The refusal then moves on
    // from the missing disk to the disk's own mode, which is still unset.
    add.mutable_disk();
    expect_refused(add_ve_disk_to_request(add), invalid("Invalid disk mode"));

    proto::RemoveVeDiskRequest remove;
    expect_refused(remove_ve_disk_index(remove), invalid("RemoveVeDisk request is missing disk"));
    remove.mutable_disk();
    const auto index = remove_ve_disk_index(remove);
    ASSERT_TRUE(index.has_value());
    // An index that was never set reads as 0, so an empty disk message asks for the removal of
    // disk 0 and is not refused.
    EXPECT_EQ(*index, 0u);
}

// ---- interfaces -----------------------------------------------------------------------------

TEST(IfaceToRequest, ModeTable) {
    // The network's presence is judged together with the mode. ROUTED refuses a network even if it
    // is empty, BRIDGED requires one but takes an empty string, and for DEVICE and BRIDGE the mode
    // alone decides, with Unimplemented instead of InvalidArgument.
    struct Case {
        int mode;
        std::optional<std::string> network;
        std::optional<Refusal> refusal;  // none: accepted
        const char* emulated_type = "";
    };
    const Case cases[] = {
        {0, std::nullopt, invalid("Invalid iface mode")},
        {1, std::nullopt, invalid("Invalid iface mode")},
        {2, std::nullopt, std::nullopt, "ROUTED"},
        {2, std::string(), invalid("Network is not supported for ROUTED iface mode")},
        {2, "net0", invalid("Network is not supported for ROUTED iface mode")},
        {3, "net0", std::nullopt, "BRIDGED"},
        {3, std::string(), std::nullopt, "BRIDGED"},
        {3, std::nullopt, invalid("Network is required for BRIDGED iface mode")},
        {4, "net0", Refusal{Code::Unimplemented, "DEVICE iface mode is not supported"}},
        {5, std::nullopt, Refusal{Code::Unimplemented, "BRIDGE iface mode is not supported"}},
        {6, std::nullopt, invalid("Invalid iface mode")},
        {7, std::nullopt, invalid("Invalid iface mode")},
        {-1, "net0", invalid("Invalid iface mode")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " network "
                                        << (c.network ? "'" + *c.network + "'" : "absent"));
        proto::CreateVeIface iface;
        iface.set_mode(static_cast<proto::VeIface_Mode>(c.mode));
        // An absent network and an empty one are different cases, so the field is set only if the
        // case has a value.
        if (c.network) {
            iface.set_network_id(*c.network);
        }
        const auto result = iface_to_request(iface);
        if (c.refusal) {
            expect_refused(result, *c.refusal);
            // A refused result has no value, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->emulated_type, c.emulated_type);
        EXPECT_EQ(result->network, c.network);
    }
}

TEST(IfaceToRequest, PresenceFollowsTheRequest) {
    proto::CreateVeIface bare;
    bare.set_mode(proto::VeIface_Mode_ROUTED);
    const auto empty = iface_to_request(bare);
    ASSERT_TRUE(empty.has_value());
    // Repeated fields carry no presence in the protocol, so the three lists always arrive as
    // present, if empty. The single fields that were not sent stay absent.
    service::VeIfaceConfig want_empty;
    want_empty.emulated_type = "ROUTED";
    want_empty.ips.emplace();
    want_empty.nameservers.emplace();
    want_empty.searchdomains.emplace();
    EXPECT_EQ(*empty, want_empty);

    proto::CreateVeIface full;
    full.set_mode(proto::VeIface_Mode_BRIDGED);
    full.set_network_id("lan");
    full.set_index(3);
    // An explicitly empty MAC must come out as a present empty string, not as an absent one.
    full.set_mac("");
    full.add_ips("10.0.0.2/24");
    full.add_ips("fe80::2/64");
    full.set_gateway("10.0.0.1");
    full.add_nameservers("10.0.0.53");
    full.add_searchdomains("example.test");
    full.set_dhcp_v4(false);
    full.set_dhcp_v6(true);
    full.set_mac_filter(false);
    full.set_ip_filter(true);
    full.set_promiscuous(false);
    const auto converted = iface_to_request(full);
    ASSERT_TRUE(converted.has_value());
    // The values are given by position, in the order the members are declared. The five flags at
    // the end alternate between false and true, so two neighbours swapped in the conversion would
    // be noticed.
    service::VeIfaceConfig want{"BRIDGED",
                                "lan",
                                "",
                                std::vector<std::string>{"10.0.0.2/24", "fe80::2/64"},
                                "10.0.0.1",
                                std::vector<std::string>{"10.0.0.53"},
                                std::vector<std::string>{"example.test"},
                                3u,
                                false,
                                true,
                                false,
                                true,
                                false};
    EXPECT_EQ(*converted, want);
}

TEST(IfaceRequests, HandlerSteps) {
    proto::AddVeIfaceRequest add;
    expect_refused(add_ve_iface_to_request(add), invalid("Missing interface specification"));
    // Shows that the handler step passes the conversion's status on unchanged, including a code
    // other than InvalidArgument.
    add.mutable_iface()->set_mode(proto::VeIface_Mode_DEVICE);
    expect_refused(add_ve_iface_to_request(add),
                   {Code::Unimplemented, "DEVICE iface mode is not supported"});

    proto::RemoveVeIfaceRequest remove;
    expect_refused(remove_ve_iface_index(remove), invalid("Missing interface specification"));
    remove.mutable_iface()->set_index(4);
    const auto index = remove_ve_iface_index(remove);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(*index, 4u);
}

// ---- CreateVe -------------------------------------------------------------------------------

TEST(MemoryToMb, Boundaries) {
    struct Case {
        std::uint64_t bytes;
        std::optional<std::uint32_t> mb;
        const char* message = nullptr;
    };
    // The multiple check comes before the range check, as it does for disk sizes. The largest
    // 64-bit value is odd, so it is refused as no multiple of 1 MiB although it is also far too
    // large.
    const Case cases[] = {
        {0, 0u},
        {kMiB, 1u},
        {k2p32MiB - kMiB, 0xFFFF'FFFFu},
        {k2p32MiB, std::nullopt, "Memory must be less than 2^32 MiB"},
        {kMiB + 1, std::nullopt, "Memory must be a multiple of 1 MiB"},
        {k2p32MiB + 1, std::nullopt, "Memory must be a multiple of 1 MiB"},
        {~0ull, std::nullopt, "Memory must be a multiple of 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto result = memory_to_mb(c.bytes);
        if (c.mb) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, *c.mb);
        } else {
            expect_refused(result, invalid(c.message));
        }
    }
}

// The smallest request that is accepted: a name, a kind and whole MiB of memory. Tests start from
// it and change just what they are about, so a refusal comes from their own edit.
proto::CreateVeRequest valid_create() {
    proto::CreateVeRequest request;
    auto* ve = request.mutable_ve();
    ve->set_name("web-1");
    ve->set_kind(proto::Ve_Kind_VM);
    ve->set_memory(2048 * kMiB);
    return request;
}

// Requests with two faults show which check wins. Memory and the disks are judged before the kind,
// disks before interfaces, interfaces before the kind, and the kind before the CPU limit. A client
// sees only the first refusal, so moving a check changes the answer.
TEST(PrepareCreateVe, Precedence) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(proto::CreateVeRequest&);
        Refusal want;
    };
    const Case cases[] = {
        {"missing ve", [](proto::CreateVeRequest& r) { r.clear_ve(); },
         invalid("CreateVe request is missing Ve")},
        {"present but empty ve", [](proto::CreateVeRequest& r) { r.mutable_ve()->Clear(); },
         invalid("Invalid VE kind")},
        {"bad kind + unaligned memory",
         [](proto::CreateVeRequest& r) {
             r.mutable_ve()->set_kind(static_cast<proto::Ve_Kind>(9));
             r.mutable_ve()->set_memory(kMiB + 1);
         },
         invalid("Memory must be a multiple of 1 MiB")},
        {"bad kind + bad disk",
         [](proto::CreateVeRequest& r) {
             r.mutable_ve()->set_kind(proto::Ve_Kind_UNKNOWN);
             r.mutable_ve()->add_disks()->set_mode(proto::VeDisk_Mode_IMAGE);
         },
         invalid("Disk size is required")},
        {"two bad disks: the first decides",
         [](proto::CreateVeRequest& r) {
             r.mutable_ve()->add_disks()->set_mode(proto::VeDisk_Mode_DEVICE);
             r.mutable_ve()->add_disks()->set_mode(proto::VeDisk_Mode_IMAGE);
         },
         invalid("Disk device path is required")},
        {"bad disk before bad iface",
         [](proto::CreateVeRequest& r) {
             // The interface is added first on purpose: the disk still decides, so the order comes
             // from the conversion and not from the way the message was filled. The added disk has
             // no mode and is refused for that.
             r.mutable_ve()->add_ifaces()->set_mode(proto::VeIface_Mode_BRIDGE);
             r.mutable_ve()->add_disks();
         },
         invalid("Invalid disk mode")},
        {"unimplemented iface passes through",
         [](proto::CreateVeRequest& r) {
             // The kind is bad as well, yet the interface's Unimplemented wins and reaches the
             // caller with its code intact.
             r.mutable_ve()->add_ifaces()->set_mode(proto::VeIface_Mode_BRIDGE);
             r.mutable_ve()->set_kind(proto::Ve_Kind_UNKNOWN);
         },
         {Code::Unimplemented, "BRIDGE iface mode is not supported"}},
        {"bad kind + bad cpu limit kind",
         [](proto::CreateVeRequest& r) {
             r.mutable_ve()->set_kind(static_cast<proto::Ve_Kind>(3));
             r.mutable_ve()->mutable_cpu_limit()->set_kind(proto::VeCpuLimit_Kind_UNKNOWN);
         },
         invalid("Invalid VE kind")},
        {"cpu limit kind UNKNOWN",
         [](proto::CreateVeRequest& r) { r.mutable_ve()->mutable_cpu_limit(); },
         invalid("Invalid CPU limit kind")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = valid_create();
        // The request is built anew for each case, so no edit leaks into the next one.
        c.edit(request);
        expect_refused(prepare_create_ve(request), c.want);
    }
}

// The check works on characters, not on single bytes: C2 85 is the control character U+0085 and is
// refused, while C3 A9, an accented letter, passes although its bytes are above 0x7F too. Only "."
// and ".." as a whole are refused; "a.b" and "..." are fine.
TEST(PrepareCreateVe, PathLikeNamesAndUuidsAreRefused) {
    struct Case {
        std::string name;
        std::optional<std::string> uuid;
        std::optional<std::string> message;  // none: accepted
    };
    const std::string slash_name = "VE name must not contain '/' or control characters";
    const std::string dot_name = "VE name must not be '.' or '..'";
    const std::string slash_uuid = "VE UUID must not contain '/' or control characters";
    const std::string dot_uuid = "VE UUID must not be '.' or '..'";
    const Case cases[] = {
        {"a/b", std::nullopt, slash_name},
        {"..", std::nullopt, dot_name},
        {".", std::nullopt, dot_name},
        {"x\n", std::nullopt, slash_name},
        {std::string("a\0b", 3), std::nullopt, slash_name},
        {"del\x7f", std::nullopt, slash_name},
        {"c1\xc2\x85", std::nullopt, slash_name},
        {"a.b", std::nullopt, std::nullopt},
        {"...", std::nullopt, std::nullopt},
        {"\xc3\xa9t\xc3\xa9", std::nullopt, std::nullopt},
        {"ok", "../etc", slash_uuid},
        {"ok", "..", dot_uuid},
        {"ok", ".", dot_uuid},
        {"ok", "id\t", slash_uuid},
        // The name is checked first.
        {"a/b", "..", slash_name},
        {"ok", "ABC", std::nullopt},
        {"ok", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "name '" << c.name << "' uuid '" << c.uuid.value_or("-") << "'");
        auto request = valid_create();
        request.mutable_ve()->set_name(c.name);
        // An absent uuid is left unset, since the last case shows that an empty one is a value of
        // its own and is accepted.
        if (c.uuid) {
            request.mutable_ve()->set_uuid(*c.uuid);
        }
        const auto result = prepare_create_ve(request);
        if (c.message) {
            expect_refused(result, invalid(*c.message));
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->name, c.name);
        }
    }
}

TEST(PrepareCreateVe, UuidKindAndIdentifiers) {
    struct Case {
        std::optional<std::string> uuid;
        int kind;
        const char* kind_text;
    };
    // A uuid that is present is taken as sent, without a check of its form: "ABC" stays "ABC", and
    // an empty one stays empty. A fresh one is made only if the field is absent.
    const Case cases[] = {
        {std::nullopt, 1, "VM"},
        {"", 2, "CT"},
        {"ABC", 1, "VM"},
    };
    for (const Case& c : cases) {
        auto request = valid_create();
        request.mutable_ve()->set_kind(static_cast<proto::Ve_Kind>(c.kind));
        if (c.uuid) {
            request.mutable_ve()->set_uuid(*c.uuid);
        }
        const auto plan = prepare_create_ve(request);
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        if (c.uuid) {
            EXPECT_EQ(plan->ve_uuid, *c.uuid);
        } else {
            // A fresh lower-case hyphenated version-4 uuid.
            ASSERT_EQ(plan->ve_uuid.size(), 36u);
            // Index 14 is the version digit; the size check above is fatal so that this read stays
            // in range.
            EXPECT_EQ(plan->ve_uuid[14], '4');
            EXPECT_EQ(plan->ve_uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
        }
        // The SDK's id is the same uuid in braces. An empty uuid gives "{}".
        EXPECT_EQ(plan->sdk_id, "{" + plan->ve_uuid + "}");
        EXPECT_EQ(plan->kind, c.kind_text);
        EXPECT_EQ(plan->name, "web-1");
    }
    // Two requests without uuid get two different ones.
    EXPECT_NE(prepare_create_ve(valid_create())->ve_uuid,
              prepare_create_ve(valid_create())->ve_uuid);
}

TEST(PrepareCreateVe, BuildsTheCreateVmRequest) {
    // Everything absent that can be: only memory and the three lists are present.
    auto minimal = prepare_create_ve(valid_create());
    ASSERT_TRUE(minimal.has_value());
    // The lists are set to empty rather than left absent, because the conversion always supplies
    // them. Any other member that turns up without being sent would break the comparison.
    service::CreateVmRequest want_minimal;
    want_minimal.memory_mb = 2048;
    want_minimal.disks.emplace();
    want_minimal.cdroms.emplace();
    want_minimal.ifaces.emplace();
    EXPECT_EQ(minimal->request, want_minimal);
    EXPECT_FALSE(minimal->start);

    auto request = valid_create();
    request.set_start(true);
    auto* ve = request.mutable_ve();
    // Zero, false and empty values are mixed in deliberately, here and below. They must arrive as
    // present values; a conversion that tested for truth instead of presence would lose them.
    ve->set_memory(0);
    ve->set_vcpus(4);
    auto* disk = ve->add_disks();
    disk->set_mode(proto::VeDisk_Mode_DEVICE);
    disk->set_path("/dev/sdc");
    ve->add_cdroms()->set_path("/iso/a.iso");
    // This CD-ROM has a mode but no path. It must still yield an entry, one without a path, so
    // that the list keeps its length and order.
    ve->add_cdroms()->set_mode(proto::VeDisk_Mode_IMAGE);
    ve->add_ifaces()->set_mode(proto::VeIface_Mode_ROUTED);
    ve->mutable_cpu_limit()->set_kind(proto::VeCpuLimit_Kind_PERCENT);
    ve->mutable_cpu_limit()->set_value(50);
    ve->set_cpu_hotplug(false);
    ve->set_mem_hotplug(true);
    ve->set_io_limit(100);
    ve->set_iops_limit(0);
    ve->set_hostname("h");
    ve->set_autostart(proto::VeAutostart_Kind_AUTO);
    ve->mutable_mem_guarantee()->set_kind(proto::VeMemGuarantee_Kind_PERCENT);
    ve->mutable_mem_guarantee()->set_value(80);
    ve->set_description("");
    ve->set_efi_boot(true);
    ve->set_os_distro("debian-12");
    ve->set_template_("abc");
    ve->set_os_template("tpl");
    ve->set_autostop(proto::VeAutostop_Kind_SUSPEND);
    ve->set_io_priority(4);
    ve->set_nested_virt(false);
    ve->set_boot_device_menu(true);
    const auto plan = prepare_create_ve(request);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_TRUE(plan->start);

    service::CreateVmRequest want;
    // The template id gains braces on its way to the SDK, as the uuid does, while os_template is
    // passed on as it is.
    want.template_ = "{abc}";
    want.os_template = "tpl";
    want.disks =
        std::vector<service::VeDiskConfig>{{"/dev/sdc", std::nullopt, std::nullopt, std::nullopt}};
    want.cdroms = std::vector<service::VeCdromConfig>{{"/iso/a.iso"}, {std::nullopt}};
    service::VeIfaceConfig routed;
    routed.emulated_type = "ROUTED";
    routed.ips.emplace();
    routed.nameservers.emplace();
    routed.searchdomains.emplace();
    want.ifaces = std::vector<service::VeIfaceConfig>{routed};
    want.description = "";
    want.hostname = "h";
    want.os_distro = "debian-12";
    want.cpu_count = 4;
    want.memory_mb = 0;
    // The kind travels beside the number, so 50 is read as percent here and 1500 as MHz in the
    // enumeration test.
    want.cpu_limit = service::CpuLimit{50, service::CpuLimit::kPercent};
    want.cpu_hotplug = false;
    want.mem_hotplug = true;
    want.io_priority = 4;
    want.io_limit = 100;
    want.efi_boot = true;
    want.mem_guarantee = service::MemGuarantee{80, service::MemGuarantee::kPercent};
    want.iops_limit = 0;
    want.autostart = service::kAutostartAuto;
    want.autostop = service::kAutostopSuspend;
    want.nested_virt = false;
    want.boot_device_menu = true;
    EXPECT_EQ(plan->request, want);
}

// One number is put through three conversions at once. Numbers without an entry fall back to 0
// rather than being refused: 3 means something for autostart alone, and 7 and -1 for none of them.
// The CPU limit differs, since its unknown kinds are refused.
TEST(PrepareCreateVe, EnumerationTables) {
    struct Case {
        int number;
        std::uint8_t autostart;
        std::uint8_t autostop;
        std::uint8_t guarantee_kind;
    };
    // UNKNOWN, then each protocol number, then numbers outside the enumerations.
    const Case cases[] = {
        {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 1, 1, 1}, {3, 2, 0, 0}, {7, 0, 0, 0}, {-1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(autostart_to_request(c.number), c.autostart);
        EXPECT_EQ(autostop_to_request(c.number), c.autostop);
        proto::VeMemGuarantee guarantee;
        guarantee.set_kind(static_cast<proto::VeMemGuarantee_Kind>(c.number));
        // The value is kept whatever the kind becomes, so an unknown kind still comes out with its
        // 7.
        guarantee.set_value(7);
        EXPECT_EQ(mem_guarantee_to_request(guarantee),
                  (service::MemGuarantee{7, c.guarantee_kind}));
    }
    proto::VeCpuLimit mhz;
    mhz.set_kind(proto::VeCpuLimit_Kind_MHZ);
    mhz.set_value(1500);
    EXPECT_EQ(*cpu_limit_to_request(mhz), (service::CpuLimit{1500, service::CpuLimit::kMhz}));
}

// ---- ChangeVe -------------------------------------------------------------------------------

TEST(ChangeVeToRequest, Memory) {
    // Unlike CreateVe, a change rounds down to whole MiB and does not refuse a remainder: 1.5 MiB
    // becomes 1 and one byte under 1 MiB becomes 0. Only the range is checked, so the largest
    // 64-bit value gets the range message here.
    struct Case {
        std::optional<std::uint64_t> bytes;
        std::optional<std::uint32_t> mb;
        bool refused = false;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {0, 0u},
        {kMiB - 1, 0u},
        {kMiB + kMiB / 2, 1u},
        {2048 * kMiB, 2048u},
        {k2p32MiB - 1, 0xFFFF'FFFFu},
        {k2p32MiB, std::nullopt, true},
        {~0ull, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes ? std::to_string(*c.bytes) : "absent");
        proto::ChangeVeRequest request;
        auto* changes = request.mutable_changes();
        // Leaving the memory unset must leave memory_mb absent, which is distinct from a request
        // to set it to 0.
        if (c.bytes) {
            changes->set_memory(*c.bytes);
        }
        const auto result = change_ve_to_request(request);
        if (c.refused) {
            expect_refused(result, invalid("Memory must be less than 2^32 MiB"));
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->memory_mb, c.mb);
        }
    }
}

TEST(ChangeVeToRequest, RefusalsAndPresence) {
    proto::ChangeVeRequest request;
    expect_refused(change_ve_to_request(request),
                   invalid("ChangeVe request is missing changes data"));

    // Present but empty: every member absent.
    request.mutable_changes();
    ASSERT_TRUE(change_ve_to_request(request).has_value());
    // Nothing sent means nothing to change: no member may be filled in with a default, or an empty
    // change would alter the VM.
    EXPECT_EQ(*change_ve_to_request(request), service::ChangeVmRequest{});

    auto* changes = request.mutable_changes();
    // 5 is no known limit kind. The name set next is valid, so the limit alone causes the refusal.
    changes->mutable_cpu_limit()->set_kind(static_cast<proto::VeCpuLimit_Kind>(5));
    changes->set_name("");
    expect_refused(change_ve_to_request(request), invalid("Invalid CPU limit kind"));

    // The same message is repaired and extended, so the empty name set before is still in it and
    // is expected in the result.
    changes->mutable_cpu_limit()->set_kind(proto::VeCpuLimit_Kind_MHZ);
    changes->mutable_cpu_limit()->set_value(2000);
    changes->set_vcpus(0);
    changes->set_template_(false);
    changes->set_description("d");
    changes->set_iops_limit(500);
    changes->set_efi_boot(true);
    // An unknown autostart number is not refused but turns into off, as in the table for CreateVe.
    changes->set_autostart(static_cast<proto::VeAutostart_Kind>(9));
    changes->set_autostop(proto::VeAutostop_Kind_STOP);
    // No value is set, so the guarantee carries 0 along with its kind.
    changes->mutable_mem_guarantee()->set_kind(proto::VeMemGuarantee_Kind_AUTO);
    const auto result = change_ve_to_request(request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    service::ChangeVmRequest want;
    want.name = "";
    want.description = "d";
    want.cpu_count = 0;
    want.cpu_limit = service::CpuLimit{2000, service::CpuLimit::kMhz};
    want.efi_boot = true;
    want.autostart = service::kAutostartOff;
    want.template_sign = false;
    want.autostop = service::kAutostopStop;
    want.mem_guarantee = service::MemGuarantee{0, service::MemGuarantee::kAuto};
    want.iops_limit = 500;
    EXPECT_EQ(*result, want);
}

// ---- virtual networks -------------------------------------------------------------------------

TEST(PrepareCreateVn, KindAndVlan) {
    struct Case {
        int kind;
        std::uint32_t vlan;
        std::optional<std::string> message;  // none: accepted
        const char* kind_text = "";
    };
    // The tag is compared at its full 32 bits. Narrowed first, 65536 would turn into 0 and be
    // accepted.
    const Case cases[] = {
        {0, 0, "Invalid VN kind"},
        {3, 0, "Invalid VN kind"},
        {-1, 0, "Invalid VN kind"},
        {0, 70000, "Invalid VN kind"},  // the kind is checked first
        {1, 0, std::nullopt, "HOST_ONLY"},
        {2, 65535, std::nullopt, "BRIDGED"},
        {2, 65536, "VLAN tag 65536 exceeds maximum allowed value (65535)"},
        {1, 4294967295u, "VLAN tag 4294967295 exceeds maximum allowed value (65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " vlan " << c.vlan);
        proto::CreateVnRequest request;
        auto* vn = request.mutable_vn();
        vn->set_name("lan");
        vn->set_kind(static_cast<proto::Vn_Kind>(c.kind));
        vn->set_vlan_tag(c.vlan);
        vn->set_description("desc");
        // The bound MAC is handed on unchecked, so even this text has to arrive unchanged.
        vn->set_bound_mac("not a mac");
        const auto result = prepare_create_vn(request);
        if (c.message) {
            expect_refused(result, invalid(*c.message));
            // Leaving here also keeps the narrowing cast below to tags that fit in 16 bits.
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->request,
                  (service::CreateVnRequest{c.kind_text, "lan", "desc", "not a mac",
                                            static_cast<std::uint16_t>(c.vlan)}));
    }
}

TEST(VnRequests, MissingAndEmpty) {
    proto::CreateVnRequest create;
    expect_refused(prepare_create_vn(create), invalid("CreateVn request is missing Vn"));
    // With a valid kind set, the empty name is the one thing left to refuse.
    create.mutable_vn()->set_kind(proto::Vn_Kind_BRIDGED);
    expect_refused(prepare_create_vn(create), invalid("VN name is required"));

    proto::DeleteVnRequest remove;
    expect_refused(prepare_delete_vn(remove), invalid("DeleteVn request is missing Vn"));
    remove.mutable_vn();
    expect_refused(prepare_delete_vn(remove), invalid("VN name is required"));
    // A name with a space in it is accepted and returned as sent.
    remove.mutable_vn()->set_name("lan 2");
    const auto name = prepare_delete_vn(remove);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "lan 2");
}

// ---- the request steps' log lines ------------------------------------------------------------

using Lines = std::vector<std::string>;

TEST(RequestStepLines, CreateVn) {
    // Captures info lines of the compute part. Each take() hands back the lines since the previous
    // one, so every expectation below covers one step alone.
    korb_test::LogCapture capture("korb_agent::compute=info");
    proto::CreateVnRequest request;
    (void)prepare_create_vn(request);
    EXPECT_EQ(capture.take(), Lines{});  // refused before any line

    auto* vn = request.mutable_vn();
    // The newline must show up as a backslash and an "n" in the log, so that a name cannot split
    // one line into two.
    vn->set_name("lan\n");
    // The name line is written before the kind is checked and the kind line only after it, so an
    // invalid kind ends the output after the name.
    vn->set_kind(static_cast<proto::Vn_Kind>(3));
    (void)prepare_create_vn(request);
    EXPECT_EQ(capture.take(), (Lines{"INFO ComputeService: Received CreateVn request for: lan\\n",
                                     "INFO CreateVn: Name lan\\n"}));

    vn->set_kind(proto::Vn_Kind_BRIDGED);
    // The tag is refused before its line is written, so the kind is the last thing logged.
    vn->set_vlan_tag(65536);
    (void)prepare_create_vn(request);
    EXPECT_EQ(capture.take(), (Lines{"INFO ComputeService: Received CreateVn request for: lan\\n",
                                     "INFO CreateVn: Name lan\\n", "INFO CreateVn: Kind BRIDGED"}));

    vn->set_vlan_tag(7);
    ASSERT_TRUE(prepare_create_vn(request).has_value());
    EXPECT_EQ(capture.take(), (Lines{"INFO ComputeService: Received CreateVn request for: lan\\n",
                                     "INFO CreateVn: Name lan\\n", "INFO CreateVn: Kind BRIDGED",
                                     "INFO CreateVn: VLAN tag 7"}));

    proto::DeleteVnRequest remove;
    remove.mutable_vn();
    (void)prepare_delete_vn(remove);
    EXPECT_EQ(capture.take(), Lines{});
    // Unlike the call before, this one has a name; the line is written only once the name has
    // passed its check.
    remove.mutable_vn()->set_name("lan");
    (void)prepare_delete_vn(remove);
    EXPECT_EQ(capture.take(), Lines{"INFO ComputeService: Received DeleteVn request for: lan"});
}

TEST(RequestStepLines, CreateVe) {
    korb_test::LogCapture capture("korb_agent::compute=info");
    auto request = valid_create();
    request.mutable_ve()->set_uuid("u-1");
    // One byte is no whole MiB, so the request is refused after the first two lines have been
    // written.
    request.mutable_ve()->set_memory(1);
    (void)prepare_create_ve(request);
    // The uuid line comes also for a request that a later step refuses.
    EXPECT_EQ(capture.take(), (Lines{"INFO ComputeService: Received CreateVe request for: web-1",
                                     "INFO CreateVe: UUID u-1"}));

    // Memory 0 is accepted, and the closing line about the creation appears only for a request
    // that passed every check.
    request.mutable_ve()->set_memory(0);
    ASSERT_TRUE(prepare_create_ve(request).has_value());
    EXPECT_EQ(capture.take(), (Lines{"INFO ComputeService: Received CreateVe request for: web-1",
                                     "INFO CreateVe: UUID u-1",
                                     "INFO ComputeService: VM creation initiated for 'web-1'"}));
}

TEST(RequestStepLines, DevicesHandlerSteps) {
    korb_test::LogCapture capture("korb_agent::compute=info");
    proto::AddVeIfaceRequest add;
    // The mode is logged as a plain number before it is judged, so even -1 appears in the log. The
    // second call is refused too, as BRIDGED without a network, and still logs its 3.
    add.mutable_iface()->set_mode(static_cast<proto::VeIface_Mode>(-1));
    (void)add_ve_iface_to_request(add);
    add.mutable_iface()->set_mode(proto::VeIface_Mode_BRIDGED);
    (void)add_ve_iface_to_request(add);
    proto::RemoveVeIfaceRequest remove_iface;
    remove_iface.mutable_iface()->set_index(2);
    (void)remove_ve_iface_index(remove_iface);
    proto::RemoveVeDiskRequest remove_disk;
    (void)remove_ve_disk_index(remove_disk);  // no disk: no line
    // Now the disk is present with no index set, and the line reports the index 0 that it stands
    // for.
    remove_disk.mutable_disk();
    (void)remove_ve_disk_index(remove_disk);
    EXPECT_EQ(capture.take(), (Lines{"INFO ComputeService: AddVeIface mode: -1",
                                     "INFO ComputeService: AddVeIface mode: 3",
                                     "INFO ComputeService: RemoveVeIface iface index: 2",
                                     "INFO ComputeService: RemoveVeDisk disk index: 0"}));
}

}  // namespace

// ---- migration ---------------------------------------------------------------------------------

TEST(MigrateVe, TargetPassedOnAsSentWithPresenceKept) {
    // These tests stand after the unnamed namespace but still see its helpers and its using
    // directives, since its names are visible in the rest of the file.
    korb_test::LogCapture capture("korb_agent::compute=info");
    proto::MigrateVeRequest request;
    request.mutable_ve()->set_uuid("u-1");
    auto plan = prepare_migrate_ve(request);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->host, "");
    EXPECT_EQ(plan->port, 0u);
    EXPECT_FALSE(plan->name.has_value());
    EXPECT_FALSE(plan->path.has_value());
    // The step called directly writes the target line alone; the line about the received request,
    // which the handler test expects, is written outside it.
    EXPECT_EQ(capture.take(), Lines{"INFO ComputeService: MigrateVe target :0"});

    // The port takes the full 32 bits without a range check, and the path keeps its space.
    request.set_host("198.51.100.20");
    request.set_port(4294967295u);
    request.set_name("");
    request.set_path("/vz/web 2");
    plan = prepare_migrate_ve(request);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->host, "198.51.100.20");
    EXPECT_EQ(plan->port, 4294967295u);
    ASSERT_TRUE(plan->name.has_value());  // present and empty stays present
    EXPECT_EQ(*plan->name, "");
    EXPECT_EQ(plan->path, std::optional<std::string>("/vz/web 2"));
    EXPECT_EQ(capture.take(),
              Lines{"INFO ComputeService: MigrateVe target 198.51.100.20:4294967295"});
}

TEST(MigrateVe, NulCharacterRefusedBeforeAnyLine) {
    korb_test::LogCapture capture("korb_agent::compute=info");
    // The length is given because the literal would otherwise end at its NUL.
    const std::string with_nul("a\0b", 3);
    struct Case {
        const char* field;
        std::string message;
    };
    const std::vector<Case> cases{
        {"host", "MigrateVe host must not contain a NUL character"},
        {"name", "MigrateVe name must not contain a NUL character"},
        {"path", "MigrateVe path must not contain a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        proto::MigrateVeRequest request;
        request.mutable_ve()->set_uuid("u-1");
        // All three fields start out valid, and one is overwritten below, so the message has to
        // name exactly that field.
        request.set_host("h");
        request.set_name("n");
        request.set_path("p");
        // Made a std::string so that the comparisons below are by text and not by pointer.
        const std::string field = c.field;
        if (field == "host") {
            request.set_host(with_nul);
        } else if (field == "name") {
            request.set_name(with_nul);
        } else {
            request.set_path(with_nul);
        }
        expect_refused(prepare_migrate_ve(request), invalid(c.message));
        // The check for NUL comes before the target line, so a refused target never reaches the
        // log.
        EXPECT_EQ(capture.take(), Lines{});
    }
}
