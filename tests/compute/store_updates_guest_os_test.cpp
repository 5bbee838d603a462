// The guest OS catalogue as the store takes it from a server configuration update, on the
// simulated host of guest_oses.json: each pair of names with the protocol's support type for the
// SDK's support code (0 supported, 1 experimental, anything else unknown), in catalogue order.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/compute/store_updates.hpp"
#include "agent/hvx/sdk/server_config.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_test;
namespace compute = korb_agent::compute;
namespace proto = korb_common::proto;
namespace n = korb_agent::hvx::notifications;

class GuestOsSupport : public SimHostTest {};

TEST_F(GuestOsSupport, EachSupportCodeBecomesItsProtocolType) {
    struct Row {
        const char* os_type;
        const char* os_distro;
        std::uint32_t sdk_code;  // as guest_oses.json gives it
        proto::GuestOsSupport::SupportType support;
    };
    const std::vector<Row> table = {
        {"Linux", "ubuntu", 0, proto::GuestOsSupport::SUPPORTED},
        {"Linux", "debian", 1, proto::GuestOsSupport::EXPERIMENTAL},
        {"Linux", "centos", 7, proto::GuestOsSupport::UNKNOWN},
        {"Windows", "win-2022", 2, proto::GuestOsSupport::UNKNOWN},
        {"Windows", "win-2019", 1, proto::GuestOsSupport::EXPERIMENTAL},
        {"Windows", "win-11", 4294967295u, proto::GuestOsSupport::UNKNOWN},
    };
    auto config = await_job(server().get_config());
    ASSERT_TRUE(config) << config.error().debug();
    compute::SharedStore store = compute::make_store();
    const auto events =
        compute::apply_state_update(*store, n::ServerConfigUpdate{std::move(*config), server()});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type(), "server_config_changed");

    auto locked = store->lock();
    ASSERT_TRUE(locked->server);
    const auto& listed = locked->server->guest_oses();
    ASSERT_EQ(static_cast<std::size_t>(listed.size()), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(testing::Message()
                     << row.os_type << "/" << row.os_distro << ", code " << row.sdk_code);
        const proto::GuestOsSupport& got = listed[static_cast<int>(i)];
        EXPECT_EQ(got.os_type(), row.os_type);
        EXPECT_EQ(got.os_distro(), row.os_distro);
        EXPECT_EQ(got.support_type(), row.support)
            << proto::GuestOsSupport::SupportType_Name(got.support_type());
    }
}

}  // namespace
