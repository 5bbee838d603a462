// The method list that the router dispatches by (KORB_COMPUTE_UNARY_METHODS, then StateEvents)
// against the compiled schema: the same names, in the same order, with the same message types.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/grpc/compute.hpp"

namespace {

namespace pb = korb_common::proto;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::ServiceDescriptor;

// One list is made by expanding the method macro, with StateEvents added by hand, and is compared
// with the service found in the generated descriptor pool. Entry i is held against method i, so a
// missing, renamed or swapped method fails the test.
struct Listed {
    std::string name;
    const Descriptor* request;
    const Descriptor* response;
    bool server_streaming;
};

std::vector<Listed> listed_methods() {
    std::vector<Listed> methods = {
#define KORB_LIST_METHOD(Method, op, Req, Resp) \
    {#Method, pb::Req::descriptor(), pb::Resp::descriptor(), false},
        KORB_COMPUTE_UNARY_METHODS(KORB_LIST_METHOD)
#undef KORB_LIST_METHOD
    };
    // Has to be added last, since position counts in the comparison.
    methods.push_back({"StateEvents", pb::StateEventSubscription::descriptor(),
                       pb::StateEvent::descriptor(), true});
    return methods;
}

TEST(ComputeMethods, TheListMatchesTheCompiledServiceInOrderNamesAndTypes) {
    const ServiceDescriptor* service =
        DescriptorPool::generated_pool()->FindServiceByName("protocol.Compute");
    ASSERT_NE(service, nullptr);
    const std::vector<Listed> listed = listed_methods();
    // Stops before the loop, which indexes `listed` by the service's own count.
    ASSERT_EQ(static_cast<int>(listed.size()), service->method_count());
    for (int i = 0; i < service->method_count(); ++i) {
        const auto* method = service->method(i);
        const Listed& mine = listed[static_cast<std::size_t>(i)];
        EXPECT_EQ(mine.name, method->name()) << "method " << i;
        // Comparing pointers is enough: the generated pool holds a single descriptor for each
        // message type, and both sides take theirs from it.
        EXPECT_EQ(mine.request, method->input_type()) << method->name();
        EXPECT_EQ(mine.response, method->output_type()) << method->name();
        EXPECT_EQ(mine.server_streaming, method->server_streaming()) << method->name();
        EXPECT_FALSE(method->client_streaming()) << method->name();
    }
}

}  // namespace
