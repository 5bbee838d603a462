// The simulated host of vms.json (SimHostTest), with helpers to read VM configurations.
//
// The host's VMs:
//   plain  {...a1}  stopped; disks at positions 0, 1, 2 carrying the indexes 2, 0, 1; one
//                   optical drive; two adapters (indexes 0 and 3)
//   bare   {...a2}  running, no devices
//   golden {...a3}  a template with one disk and one adapter
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/server.hpp"
#include "agent/hvx/sdk/vm_config.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/sim_host_fixture.hpp"

// In tests, an answer compares equal to the value it should carry (an error never does), and
// prints as its value or its error's debug form.
namespace korb {
template <class T, class E, class U>
requires(!std::same_as<U, Expected<T, E>>) && requires(const T& t, const U& u) {
    { t == u } -> std::convertible_to<bool>;
}
bool operator==(const Expected<T, E>& got, const U& want) {
    return got.has_value() && *got == want;
}
template <class T, class E>
void PrintTo(const Expected<T, E>& got, std::ostream* out) {
    if (got) {
        *out << ::testing::PrintToString(*got);
    } else {
        *out << got.error().debug();
    }
}
}  // namespace korb

namespace hvx_vm_test {

using namespace korb_agent;
using namespace korb_agent::hvx;
using korb_agent::hvx::job::JobFuture;
using korb_test::await_job;
using korb_test::sim;

inline constexpr const char* kPlain = "{00000000-0000-4000-8000-0000000000a1}";
inline constexpr const char* kBare = "{00000000-0000-4000-8000-0000000000a2}";
inline constexpr const char* kGolden = "{00000000-0000-4000-8000-0000000000a3}";

inline constexpr HvxResult kCode = HVX_ERR_INVALID_ARG;

// Returns once no job handle is held: the job callback that woke an awaiting task releases its
// own reference to the job on the SDK's thread, a little after the answer arrived, and counts of
// live handles must not see it.
inline void jobs_released() {
    sim().idle();
    EXPECT_EQ(sim().live_handles(HVX_HANDLE_TYPE_JOB), 0u) << "a job handle is still held";
}

// "HVX_SDK: <entry>() failed: <display text of the code's error>".
inline std::string failure_line(const std::string& entry, HvxResult code = kCode) {
    return "HVX_SDK: " + entry + "() failed: " + Error::result(code).display();
}

class SimHost : public korb_test::SimHostTest {
  protected:
    // The configuration of the VM `id`; fails the test when it cannot be read.
    static sdk::VmConfig config(const std::string& id) {
        auto got = await_job(server().get_vm_config(id));
        jobs_released();
        if (!got) {
            ADD_FAILURE() << "cannot read " << id << ": " << got.error().debug();
            std::abort();
        }
        return std::move(*got);
    }

    // The configuration of `id` with an edit open on it.
    static sdk::VmConfig editing(const std::string& id) {
        auto edit = await_job(config(id).begin_edit());
        jobs_released();
        if (!edit) {
            ADD_FAILURE() << "cannot edit " << id << ": " << edit.error().debug();
            std::abort();
        }
        return std::move(*edit);
    }
};

}  // namespace hvx_vm_test
