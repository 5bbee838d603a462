// CreateVn and DeleteVn through the ComputeService on the simulated host: each request's answer
// (the refusals with their texts, or the PENDING task with its target), the request step's lines
// and their order around the registration, a repeated task id answered with the stored task even
// when the request would be refused, and the started operation's end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/compute/task_handler_test.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace korb_test::task_handlers;

// Builds a table of CreateVn and DeleteVn requests, each with the refusal or the accepted task,
// log lines and final message it must lead to. The shared fixture runs the whole table in one
// test. The other test finishes one DeleteVn and then sends different requests under its task id,
// expecting the stored task back each time. Since the expected lines stop where a request is
// refused, the table also pins the order of the checks.
std::vector<Case> vn_cases() {
    const auto invalid = [](std::string m) {
        return std::optional<std::pair<grpc::Code, std::string>>({grpc::Code::InvalidArgument, m});
    };
    // Both expect no lines, so these two checks come before the "Received" line, which prints the
    // name.
    std::vector<Case> out = {
        {"create without vn",
         [](ComputeService& c, const std::string& id) {
             return call_create(c, id, proto::CreateVnRequest());
         },
         invalid("CreateVn request is missing Vn"),
         {}},
        {"create with an empty name",
         [](ComputeService& c, const std::string& id) { return call_create(c, id, create("", 1)); },
         invalid("VN name is required"),
         {}},
    };
    // Kind 2 is the one accepted further down. For these three the lines end at the name: the kind
    // is checked after the name is logged and before a Kind line is written.
    for (int kind : {0, 3, -1}) {
        // `kind` is captured by value because the closure is called after the loop variable is
        // gone.
        out.push_back({"create with an invalid kind",
                       [kind](ComputeService& c, const std::string& id) {
                           return call_create(c, id, create("lan", kind));
                       },
                       invalid("Invalid VN kind"),
                       {"INFO ComputeService: Received CreateVn request for: lan",
                        "INFO CreateVn: Name lan"}});
    }
    // The lines of a request whose kind passed; the VLAN refusal ends here, and the accepted case
    // adds to them.
    const Lines bridged = {"INFO ComputeService: Received CreateVn request for: lan",
                           "INFO CreateVn: Name lan", "INFO CreateVn: Kind BRIDGED"};
    // Kind 0 and VLAN 70000 are both invalid, and the answer names the kind, so the kind is
    // checked first.
    out.push_back(
        {"create with an invalid kind and VLAN",
         [](ComputeService& c, const std::string& id) {
             return call_create(c, id, create("lan", 0, 70000));
         },
         invalid("Invalid VN kind"),
         {"INFO ComputeService: Received CreateVn request for: lan", "INFO CreateVn: Name lan"}});
    // One above the limit. The Kind line is present but no VLAN line, so the tag is checked before
    // it is logged.
    out.push_back({"create with VLAN 65536",
                   [](ComputeService& c, const std::string& id) {
                       return call_create(c, id, create("lan", 2, 65536));
                   },
                   invalid("VLAN tag 65536 exceeds maximum allowed value (65535)"), bridged});
    // A copy of the shared lines with the tag and the registration added. {ID} stands for the task
    // id, which is not known while the table is built.
    Lines accepted = bridged;
    accepted.push_back("INFO CreateVn: VLAN tag 65535");
    accepted.push_back("INFO CREATE_VN: Added task {ID} to store");
    out.push_back({"create with VLAN 65535",
                   [](ComputeService& c, const std::string& id) {
                       return call_create(c, id, create("lan", 2, 65535));
                   },
                   std::nullopt, accepted, proto::Operation::CREATE_VN, "", "lan",
                   "Operation create VN completed"});

    // DeleteVn.
    out.push_back({"delete without vn",
                   [](ComputeService& c, const std::string& id) {
                       return call_delete(c, id, remove(std::nullopt));
                   },
                   invalid("DeleteVn request is missing Vn"),
                   {}});
    // Here `vn` is present with an empty name, unlike the case above, where it is absent; the two
    // have different texts.
    out.push_back({"delete with an empty name",
                   [](ComputeService& c, const std::string& id) {
                       return call_delete(c, id, remove(std::string()));
                   },
                   invalid("VN name is required"),
                   {}});
    // Deleting a network that does not exist is accepted, and the operation completes rather than
    // fails.
    out.push_back({"delete of a name nobody knows",
                   [](ComputeService& c, const std::string& id) {
                       return call_delete(c, id, remove(std::string("korb-nowhere")));
                   },
                   std::nullopt,
                   {"INFO ComputeService: Received DeleteVn request for: korb-nowhere",
                    "INFO DELETE_VN: Added task {ID} to store"},
                   proto::Operation::DELETE_VN,
                   "",
                   "korb-nowhere",
                   "Operation delete VN completed"});
    return out;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class VnHandlersTest : public TaskHandlerTest {};

TEST_F(VnHandlersTest, EachRequestIsRefusedOrAcceptedWithItsLinesAndTarget) {
    expect_each_refused_or_accepted(vn_cases());
}

TEST_F(VnHandlersTest, ARepeatedTaskIdIsAnsweredWithTheStoredTaskEvenWhenRefusable) {
    const std::string id = fresh_id(100);
    auto first = call_delete(*compute_, id, remove(std::string("korb-nowhere")));
    ASSERT_TRUE(first);
    // Waits for the operation to end, so the repeats meet a finished task, and a finished task is
    // still returned.
    ASSERT_TRUE(final_update(id));
    // The first three would be refused under a fresh id, and the last asks for another kind of
    // operation. The closures capture by reference, so they must be called within this test.
    const std::vector<std::function<Answer()>> repeats = {
        [&] { return call_create(*compute_, id, proto::CreateVnRequest()); },
        [&] { return call_create(*compute_, id, create("lan", 0)); },
        [&] { return call_delete(*compute_, id, remove(std::nullopt)); },
        [&] { return call_migrate(*compute_, id, migrate("h", 1)); },
    };
    for (const auto& repeat : repeats) {
        // One capture for each repeat, so the count of one line below covers that call alone.
        korb_test::LogCapture capture("korb_agent::compute=info");
        auto again = repeat();
        ASSERT_TRUE(again) << again.error().message;
        // Operation and target are those of the first DeleteVn, whatever the repeat asked for.
        EXPECT_EQ(again->message.task().operation(), proto::Operation::DELETE_VN);
        EXPECT_EQ(again->message.task().vn_id(), "korb-nowhere");
        const Lines lines = capture.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": Task " + id + " already exists, returning existing task"),
                  std::string::npos)
            << lines[0];
    }
    // Still the first task alone: no repeat registered another.
    EXPECT_EQ(stored_tasks(), 1u);
}

}  // namespace
