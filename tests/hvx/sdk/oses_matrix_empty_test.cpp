// Units: agent/hvx/sdk/oses_matrix.hpp and the catalogue lookups of sdk/server.hpp.
// A host whose catalogue lists no OS type at all (empty_catalogue.json).
#include <gtest/gtest.h>

#include "agent/hvx/sdk/server.hpp"
#include "tests/hvx/sdk/os_fixture.hpp"

namespace {

using namespace hvx_os_test;

class EmptyCatalogue : public SimHost {};

TEST_F(EmptyCatalogue, IsAnEmptyListAndNoNameIsFound) {
    korb_test::LogCapture log("trace");
    const auto list = server().get_supported_os_list();
    ASSERT_TRUE(list) << list.error().debug();
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(sim().journal("HvxOpTypeList_GetItem").size(), 0u);

    const auto id = server().get_os_distro_id("");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), Error::invalid_parameter());
    EXPECT_TRUE(log.matching("HVX_SDK").empty());
}

}  // namespace
