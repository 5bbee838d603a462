// The simulated host of vms.json, logged in once per test binary, with the handle count checked
// after every test; helpers to read VM configurations and to await jobs on the workers.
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
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx/support.hpp"
#include "tests/hvx_api/sim_support.hpp"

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
using namespace hvx_api_test;

inline constexpr const char* kPlain = "{00000000-0000-4000-8000-0000000000a1}";
inline constexpr const char* kBare = "{00000000-0000-4000-8000-0000000000a2}";
inline constexpr const char* kGolden = "{00000000-0000-4000-8000-0000000000a3}";

inline constexpr HvxResult kCode = HVX_ERR_INVALID_ARG;

// Awaits `future` inside a task on the workers and hands back its answer.
template <class Out>
korb::Expected<Out, Error> await(JobFuture<Out> future) {
    auto task = runtime::spawn("await", std::move(future).wait());
    auto joined = block_on(task.join());
    if (!joined) {
        ADD_FAILURE() << joined.error().to_string();
        return korb::unexpected(Error::job_lost());
    }
    return std::move(*joined);
}

// Returns once no job handle is held: the job callback that woke an awaiting task releases its
// own reference to the job on the SDK's thread, a little after the answer arrived, and counts of
// live handles must not see it.
inline void jobs_released() {
    EXPECT_TRUE(eventually([] {
        return sim("handles " + std::to_string(HVX_HANDLE_TYPE_JOB)) ==
               std::vector<std::string>{"0"};
    })) << "a job handle is still held";
}

// "HVX_SDK: <entry>() failed: <display text of the code's error>".
inline std::string failure_line(const std::string& entry, HvxResult code = kCode) {
    return "HVX_SDK: " + entry + "() failed: " + Error::result(code).display();
}

class SimHost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("HVX_SIM_SCENARIO", KORB_VM_SCENARIO, 1);
        load_sim();
        if (runtime_ == nullptr) {
            runtime_ = new runtime::Runtime();
        }
        if (server_ == nullptr) {
            auto created = sdk::API->new_server();
            ASSERT_TRUE(created) << created.error().debug();
            server_ = new sdk::Server(std::move(*created));
            auto login = await(server_->login_local());
            ASSERT_TRUE(login) << login.error().debug();
        }
    }
    void SetUp() override {
        sim("restore");
        sim("clear");
        sim("journal clear");
        baseline_ = settled_handles();
    }
    void TearDown() override {
        sim("clear");
        EXPECT_TRUE(settled()) << "SDK handles leaked or over-released: " << live_handles()
                               << " != " << baseline_;
    }

    // True once the simulated host's count of live handles is back at the test's start.
    bool settled() const {
        return eventually([&] { return live_handles() == baseline_; });
    }

    static const sdk::Server& server() { return *server_; }

    // The configuration of the VM `id`; fails the test when it cannot be read.
    static sdk::VmConfig config(const std::string& id) {
        auto got = await(server_->get_vm_config(id));
        jobs_released();
        if (!got) {
            ADD_FAILURE() << "cannot read " << id << ": " << got.error().debug();
            std::abort();
        }
        return std::move(*got);
    }

    // The configuration of `id` with an edit open on it.
    static sdk::VmConfig editing(const std::string& id) {
        auto edit = await(config(id).begin_edit());
        jobs_released();
        if (!edit) {
            ADD_FAILURE() << "cannot edit " << id << ": " << edit.error().debug();
            std::abort();
        }
        return std::move(*edit);
    }

    // The process's runtime and server object live for the whole binary, as the agent's do.
    static inline runtime::Runtime* runtime_ = nullptr;
    static inline sdk::Server* server_ = nullptr;
    unsigned baseline_ = 0;
};

}  // namespace hvx_vm_test
