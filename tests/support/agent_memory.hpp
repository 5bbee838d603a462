// What a test or a benchmark reads of the agent as a process and asks of it over plain sockets:
// its resident memory now and at its peak (which can start again from now), its open
// descriptors, and an HTTP/1.1 exchange on a fresh connection.
//
//     korb_test::reset_peak(pid);
//     const long before = korb_test::status_kib(pid, "VmRSS");
//     ... load ...
//     const long growth = korb_test::status_kib(pid, "VmHWM") - before;
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korb_test {

// A value of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& key);
// The peak ("VmHWM") starts again from the resident memory now.
void reset_peak(pid_t pid);
std::size_t open_descriptors(pid_t pid);

// A TCP connection to 127.0.0.1:`port`; -1 when it cannot be made.
int connect_to(std::uint16_t port);
// A whole HTTP/1.1 exchange on a fresh connection, which the client ends after sending: the
// status line's code (0 when none came within 30 s).
int http1_status(std::uint16_t port, const std::string& request);

// Raises this process's descriptor limit as far as allowed (an agent started afterwards
// inherits it); returns the new soft limit.
rlim_t raise_descriptor_limit();

}  // namespace korb_test
