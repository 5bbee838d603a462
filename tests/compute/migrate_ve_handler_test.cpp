// MigrateVe through the ComputeService on the simulated host: each request's answer (the
// refusals with their texts, or the PENDING task with its target), the request step's lines and
// their order around the registration, and the started operation's end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/compute/task_handler_test.hpp"
#include "tests/support/builtin_host.hpp"

namespace {

using namespace korb_test::task_handlers;

// The service logs this line once it has found a Ve in the request and before it looks at host,
// name and path. The NUL refusals below therefore still expect it, while the request without Ve
// expects no line at all.
const std::string kReceivedMigrate =
    std::string("INFO ComputeService: Received MIGRATE_VE request for: ") + korb_test::kWeb01.uuid;

std::vector<Case> migrate_cases() {
    // The explicit length 3 keeps the NUL and the "b" after it; built from the literal alone, the
    // string would end at "a" and the refusals below would never be reached.
    const std::string nul("a\0b", 3);
    const auto invalid = [](std::string m) {
        return std::optional<std::pair<grpc::Code, std::string>>({grpc::Code::InvalidArgument, m});
    };
    return {
        {"migrate without ve",
         [](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, proto::MigrateVeRequest());
         },
         invalid("MIGRATE_VE request is missing Ve"),
         {}},
        {"migrate with NUL in host",
         [nul](ComputeService& c, const std::string& id) {
             // Each NUL case spoils one field and leaves the others plain, so the field named in
             // the refusal can come from that one alone.
             return call_migrate(c, id, migrate(nul, 1));
         },
         invalid("MigrateVe host must not contain a NUL character"),
         {kReceivedMigrate}},
        {"migrate with NUL in name",
         [nul](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, migrate("h", 1, nul));
         },
         invalid("MigrateVe name must not contain a NUL character"),
         {kReceivedMigrate}},
        {"migrate with NUL in path",
         [nul](ComputeService& c, const std::string& id) {
             return call_migrate(c, id, migrate("h", 1, std::nullopt, nul));
         },
         invalid("MigrateVe path must not contain a NUL character"),
         {kReceivedMigrate}},
        {"migrate without host and port",
         [](ComputeService& c, const std::string& id) {
             // An empty host and port 0 are no refusal: the request becomes a task, the target
             // line reads ":0", and the failure shows up later as the operation's end.
             return call_migrate(c, id, migrate("", 0));
         },
         std::nullopt,
         {kReceivedMigrate, "INFO ComputeService: MigrateVe target :0",
          "INFO MIGRATE_VE: Added task {ID} to store"},
         proto::Operation::MIGRATE_VE,
         korb_test::kWeb01.uuid,
         "",
         // The log-in to no host fails; nothing else happens.
         "Operation migrate VM failed: " + hvx::Error::result(HVX_ERR_HOST_UNREACHABLE).display()},
        {"migrate to the highest port with an empty name",
         [](ComputeService& c, const std::string& id) {
             // The port is 2^32 - 1, the largest 32-bit value, and must reach the target line
             // unchanged. The name is present but empty, which is accepted just as an absent one
             // is.
             return call_migrate(c, id, migrate("203.0.113.9", 4294967295u, std::string()));
         },
         std::nullopt,
         {kReceivedMigrate, "INFO ComputeService: MigrateVe target 203.0.113.9:4294967295",
          "INFO MIGRATE_VE: Added task {ID} to store"},
         proto::Operation::MIGRATE_VE,
         korb_test::kWeb01.uuid,
         "",
         "Operation migrate VM failed: " + hvx::Error::result(HVX_ERR_HOST_UNREACHABLE).display()},
    };
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class MigrateVeHandlerTest : public TaskHandlerTest {};

TEST_F(MigrateVeHandlerTest, EachRequestIsRefusedOrAcceptedWithItsLinesAndTarget) {
    expect_each_refused_or_accepted(migrate_cases());
}

}  // namespace
