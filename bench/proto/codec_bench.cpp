// Decode and encode throughput of typical messages, beside libprotobuf's own parser and
// serializer on the same bytes. Prints figures; judge them in a Release build.
//
//   korb_bench_proto [seconds per measurement, default 0.5]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/proto/decoder.hpp"
#include "common/proto/messages.hpp"

namespace {

namespace kp = korb_common::proto;
using Clock = std::chrono::steady_clock;

// All values are fixed, so every run encodes the same message and figures from different builds
// can be compared. It covers nested messages, repeated messages, repeated strings, enums, flags
// and integers in one small request.
kp::CreateVeRequest make_create_request() {
    kp::CreateVeRequest req;
    req.set_start(true);
    auto* ve = req.mutable_ve();
    ve->set_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    ve->set_name("build-runner-eu-west-17");
    ve->set_kind(kp::Ve_Kind_VM);
    ve->set_vcpus(8);
    // 16 GiB is 17,179,869,184, which does not fit in 32 bits; the ull suffix makes the shift
    // happen in 64.
    ve->set_memory(16ull << 30);
    ve->mutable_cpu_limit()->set_kind(kp::VeCpuLimit_Kind_PERCENT);
    ve->mutable_cpu_limit()->set_value(80);
    ve->mutable_mem_guarantee()->set_kind(kp::VeMemGuarantee_Kind_AUTO);
    ve->set_cpu_hotplug(true);
    ve->set_hostname("runner17.ci.example.net");
    ve->set_description("CI runner, autoscaled pool B");
    ve->set_autostart(kp::VeAutostart_Kind_AUTO);
    ve->set_autostop(kp::VeAutostop_Kind_SUSPEND);
    ve->set_os_distro("debian12");
    ve->set_efi_boot(true);
    for (int i = 0; i < 4; ++i) {
        auto* d = ve->add_disks();
        d->set_mode(kp::VeDisk_Mode_IMAGE);
        d->set_index(static_cast<std::uint32_t>(i));
        // Gives 64, 128, 192 and 256 GiB for i = 0 to 3. The cast and the suffixes keep the
        // arithmetic unsigned and 64 bits wide before the shift.
        d->set_size((64ull + 64ull * static_cast<unsigned>(i)) << 30);
        d->set_bus(kp::Bus_Kind_VIRTIO);
        d->set_path("/qz/vmprivate/runner17/harddisk" + std::to_string(i) + ".hdd");
    }
    for (int i = 0; i < 2; ++i) {
        auto* n = ve->add_ifaces();
        // The two interfaces differ in mode, and only the first carries a network id, so the
        // repeated elements do not all have the same set of fields.
        n->set_mode(i == 0 ? kp::VeIface_Mode_BRIDGED : kp::VeIface_Mode_ROUTED);
        n->set_index(static_cast<std::uint32_t>(i));
        if (i == 0)
            n->set_network_id("Bridged");
        n->set_mac("00:1C:42:5B:7A:0" + std::to_string(i));
        n->add_ips("10.20." + std::to_string(i) + ".17/24");
        n->add_ips("fd00:20:" + std::to_string(i) + "::17/64");
        n->add_nameservers("10.20.0.1");
        n->add_searchdomains("ci.example.net");
        n->set_gateway("10.20." + std::to_string(i) + ".1");
        n->set_dhcp_v4(false);
        n->set_ip_filter(true);
    }
    return req;
}

// The large counterpart of the create request: 100 VEs with two disks, one CD-ROM and one
// interface each, so the decoder spends its time on many small nested messages and short strings.
kp::ListVesResponse make_list_response() {
    kp::ListVesResponse resp;
    for (int v = 0; v < 100; ++v) {
        auto* ve = resp.add_ves();
        char uuid[40];
        // The text is 36 characters plus the terminator, which fits in 40. For v = 99 the product
        // is 783,981, and the result is 5f0c0063-2b1d-4c3e-9a8b-0000000bf66d.
        std::snprintf(uuid, sizeof uuid, "5f0c%04x-2b1d-4c3e-9a8b-%012x", v, v * 7919);
        ve->set_uuid(uuid);
        ve->set_name("vm-" + std::to_string(v));
        ve->set_kind(kp::Ve_Kind_VM);
        // Multiples of three are stopped: 34 of the 100 VEs, with 66 running.
        ve->set_state(v % 3 ? kp::RUNNING : kp::STOPPED);
        ve->set_vcpus(4);
        ve->set_memory(8ull << 30);
        ve->mutable_cpu_limit()->set_kind(kp::VeCpuLimit_Kind_MHZ);
        ve->mutable_cpu_limit()->set_value(2400);
        ve->mutable_mem_guarantee()->set_kind(kp::VeMemGuarantee_Kind_AUTO);
        ve->set_hostname("vm-" + std::to_string(v) + ".example.net");
        ve->set_autostart(kp::VeAutostart_Kind_ENABLED);
        ve->set_os_distro("ubuntu22");
        ve->set_os_type("linux");
        ve->set_vnc_ws_port(static_cast<std::uint32_t>(5900 + v));
        for (int i = 0; i < 2; ++i) {
            auto* d = ve->add_disks();
            d->set_index(static_cast<std::uint32_t>(i));
            // i is only 0 or 1, so v * 10 + i never repeats: v = 12, i = 1 gives SN121.
            d->set_serial("SN" + std::to_string(v * 10 + i));
            d->set_path("/qz/vmprivate/vm-" + std::to_string(v) + "/disk" + std::to_string(i));
            d->set_size(64ull << 30);
            d->set_connected(true);
            d->set_enabled(true);
            d->set_bus(kp::Bus_Kind_SCSI);
            d->set_position(static_cast<std::uint32_t>(i));
        }
        auto* c = ve->add_cdroms();
        c->set_path("/iso/ubuntu-22.04.iso");
        c->set_enabled(true);
        auto* n = ve->add_ifaces();
        n->set_mode(kp::VeIface_Mode_BRIDGED);
        n->set_iface("vme0");
        n->set_network("Bridged");
        n->set_mac("00:1C:42:00:00:01");
        n->add_ips("192.168.1." + std::to_string(v) + "/24");
        n->set_gateway("192.168.1.1");
        n->set_connected(true);
        n->set_enabled(true);
    }
    return resp;
}

// Three views of one result: both rates are computed from ns_per_op of the best round, so they
// always agree with each other.
struct Figure {
    double per_second;
    double mb_per_second;
    double ns_per_op;
};

// The fastest of five rounds: on a shared machine the slower rounds measure the neighbours.
template <class Fn>
Figure measure(double seconds, std::size_t bytes, Fn&& fn) {
    for (int i = 0; i < 100; ++i)
        fn();  // warm caches and allocators
    double best_ns = 0;
    for (int round = 0; round < 5; ++round) {
        std::size_t ops = 0;
        const auto start = Clock::now();
        // Each round gets a fifth of the requested time, 0.1 s for the default 0.5. seconds must
        // be above zero, or a round would end with no operations to divide by.
        const auto until = start + std::chrono::duration<double>(seconds / 5);
        auto now = start;
        while (now < until) {
            // Sixteen calls share one clock read, which keeps the clock's cost out of short
            // operations. A round may overrun its end by up to one batch; that does no harm, since
            // the division below uses the time really spent.
            for (int i = 0; i < 16; ++i)
                fn();
            ops += 16;
            now = Clock::now();
        }
        const double ns = std::chrono::duration<double, std::nano>(now - start).count() / ops;
        if (round == 0 || ns < best_ns)
            best_ns = ns;
    }
    // Bytes per nanosecond times 1000 is MB/s, with a megabyte of 10^6 bytes: 500 bytes in 250 ns
    // is 2000 MB/s.
    return {1e9 / best_ns, static_cast<double>(bytes) * 1e3 / best_ns, best_ns};
}

void print(const char* what, const Figure& f) {
    std::printf("  %-34s %12.0f msg/s %9.1f MB/s %9.0f ns/msg\n", what, f.per_second,
                f.mb_per_second, f.ns_per_op);
}

template <class T>
void run(const char* title, const T& original, double seconds) {
    // Both parsers read this one buffer, and its size is the basis of every MB/s figure, for
    // decoding and encoding alike.
    const std::string bytes = kp::encode(original);
    std::printf("%s (%zu bytes)\n", title, bytes.size());

    // These two outlive the timed loops, so a decode can reuse the storage left by the one before.
    // The fresh variants further down build and destroy a message inside the timed body and so pay
    // for allocation too.
    T ours, theirs;
    // Every call folds its outcome into ok, so one failure among millions is still caught
    // afterwards, without a branch in the timed loop; using the result also keeps the call from
    // being discarded.
    bool ok = true;
    const Figure d_ours =
        measure(seconds, bytes.size(), [&] { ok &= !!kp::decode_into(bytes, ours); });
    const Figure d_lib = measure(seconds, bytes.size(), [&] {
        ok &= theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    });
    const Figure d_fresh = measure(seconds, bytes.size(), [&] { ok &= !!kp::decode<T>(bytes); });
    const Figure d_lib_fresh = measure(seconds, bytes.size(), [&] {
        T m;
        ok &= m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    });
    // The check comes before any printing, so no figure appears for a decoder that failed or whose
    // last reused message differs from the original.
    if (!ok || !(ours == original) || !(theirs == original)) {
        std::fprintf(stderr, "decode mismatch for %s\n", title);
        std::exit(1);
    }
    print("decode (korb, reused message)", d_ours);
    print("ParseFromArray (reused message)", d_lib);
    print("decode<T> (korb, fresh message)", d_fresh);
    print("ParseFromArray (fresh message)", d_lib_fresh);
    // Below 1 means the korb decoder is faster: 200 ns against 400 ns prints 0.50.
    std::printf("  decode time / ParseFromArray time: %.2f (reused), %.2f (fresh)\n",
                d_ours.ns_per_op / d_lib.ns_per_op, d_fresh.ns_per_op / d_lib_fresh.ns_per_op);

    std::string out;
    std::vector<char> buffer(bytes.size());
    const Figure e_ours = measure(seconds, bytes.size(), [&] {
        // Clearing a std::string keeps its capacity, so after the first call the encoder writes
        // into memory already allocated.
        out.clear();
        kp::encode_to(original, out);
    });
    // The buffer has exactly the size that kp::encode produced. SerializeToArray returns false
    // when a message does not fit, so an encoding longer than ours would show up in ok.
    const Figure e_lib = measure(seconds, bytes.size(), [&] {
        ok &= original.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()));
    });
    if (!ok || out != bytes) {
        std::fprintf(stderr, "encode mismatch for %s\n", title);
        std::exit(1);
    }
    print("encode_to (korb, reused buffer)", e_ours);
    print("SerializeToArray (fixed buffer)", e_lib);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    run("CreateVeRequest, 4 disks, 2 interfaces", make_create_request(), seconds);
    run("ListVesResponse, 100 VEs", make_list_response(), seconds);
    return 0;
}
