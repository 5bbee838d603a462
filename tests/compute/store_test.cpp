// Units: agent/compute/store.hpp and identifiers.hpp.
// The store's own operations and the identifier rules, without the SDK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/compute/compute_service.hpp"
#include "agent/compute/identifiers.hpp"

namespace korb_test {
namespace {

namespace compute = korb_agent::compute;
namespace pb = korb_common::proto;

// Lower-case hyphenated, version 4, RFC variant.
bool is_v4(const std::string& t) {
    if (t.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12: 32
        // hex digits plus 4 dashes. An upper-case digit fails, so this check suits generated ids
        // and not the upper-case form that the extractors keep.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = t[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
    // top two bits must be 10, which leaves 8, 9, a or b. The length test above keeps both indexes
    // in range.
    return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

TEST(Identifiers, AcceptedFormsAreKeptAsSentOthersGiveAFreshV4) {
    struct Case {
        // nullopt and "" are separate inputs: the first adds no header, the second adds a header
        // with an empty value. Both must lead to a fresh id.
        std::optional<std::string> value;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"6b1a3d0e000040008000000000000001", true},
        {"6b1a3d0e-0000-4000-8000-000000000001", true},
        {"6B1A3D0E-0000-4000-8000-00000000000F", true},
        {"{6b1a3d0e-0000-4000-8000-000000000001}", true},
        {"urn:uuid:6b1a3d0e-0000-4000-8000-000000000001", true},
        // Not a version-4 UUID, still a UUID text: kept.
        {"00000000-0000-0000-0000-000000000000", true},
        {std::nullopt, false},
        {"", false},
        {"not-a-uuid", false},
        {"6b1a3d0e-0000-4000-8000-00000000000", false},    // one digit short
        {"6b1a3d0e-0000-4000-8000-0000000000001", false},  // one digit long
        {"6b1a3d0e00004000-8000-000000000001", false},     // hyphens partly missing
        {"{6b1a3d0e000040008000000000000001}", false},     // braces around the simple form
        {"URN:UUID:6b1a3d0e-0000-4000-8000-000000000001", false},
        {"urn:uuid:6b1a3d0e000040008000000000000001", false},
        {" 6b1a3d0e-0000-4000-8000-000000000001", false},
        {"6b1a3d0e-0000-4000-8000-00000000000g", false},
        {"{6b1a3d0e-0000-4000-8000-000000000001", false},
        {"6b1a3d0e-0000-4000-8000-000000000001\x7f", false},
        {"6b1a3d0e-0000-4000-8000-00000000000\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        korb_agent::net::Headers md;
        // A valid id under an unrelated key must not be picked up. If it were, a rejected row
        // would return this same id for task and request, and the inequality check below would
        // fail.
        md.add("x-other", "6b1a3d0e-0000-4000-8000-000000000009");
        if (c.value) {
            md.add("x-task-id", *c.value);
            md.add("x-request-id", *c.value);
        }
        const std::string task = compute::extract_or_generate_task_id(md);
        const std::string request = compute::extract_or_generate_request_id(md);
        const std::string shown = c.value.value_or("<absent>");
        if (c.kept) {
            // The comparison is with the raw header text, so braces, the urn prefix, missing
            // hyphens and upper-case digits must all come back untouched rather than normalised.
            EXPECT_EQ(task, *c.value) << shown;
            EXPECT_EQ(request, *c.value) << shown;
        } else {
            EXPECT_TRUE(is_v4(task)) << shown << " -> " << task;
            EXPECT_TRUE(is_v4(request)) << shown << " -> " << request;
            // Both headers carried the same rejected text, so differing results show that each
            // call generates its own id instead of deriving one from the input.
            EXPECT_NE(task, request);
        }
    }
}

TEST(Identifiers, OnlyTheFirstValueOfARepeatedKeyCounts) {
    korb_agent::net::Headers md;
    md.add("x-task-id", "bogus");
    md.add("x-task-id", "6b1a3d0e-0000-4000-8000-000000000001");
    EXPECT_TRUE(is_v4(compute::extract_or_generate_task_id(md)));
    korb_agent::net::Headers md2;
    md2.add("x-request-id", "6b1a3d0e-0000-4000-8000-000000000001");
    md2.add("x-request-id", "bogus");
    // The valid value comes first here and must come back exactly; a later bad value under the
    // same key does not spoil it.
    EXPECT_EQ(compute::extract_or_generate_request_id(md2), "6b1a3d0e-0000-4000-8000-000000000001");
}

TEST(Identifiers, EventIdsAreFreshV4AndTheClockIsRead) {
    const std::string a = compute::new_uuid_v4();
    const std::string b = compute::new_uuid_v4();
    EXPECT_TRUE(is_v4(a)) << a;
    EXPECT_NE(a, b);
    // The bound lies in the past, so a clock that gives zero or seconds since boot fails. It is a
    // lower limit and needs no update as time passes.
    EXPECT_GT(compute::unix_seconds_now(), 1'700'000'000);
}

class StoreTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, and the service takes both the store and the token,
    // so it has to stay last. Sharing the store lets a test change it directly and see the effect
    // through the service.
    compute::SharedStore store = compute::make_store();
    korb_agent::runtime::CancellationToken token;
    compute::ComputeService service{compute::AppState{std::nullopt, store}, token};

    // TearDown runs before the fixture's members are destroyed, so the token is cancelled while
    // the service still exists.
    void TearDown() override { token.cancel(); }

    // The state comes in as a plain number and is cast to the enum unchecked, so callers must pass
    // a value the protocol defines.
    static pb::Task task(const std::string& id, int state, const std::string& op_note) {
        pb::Task t;
        t.set_uuid(id);
        t.set_state(static_cast<pb::Task::State>(state));
        t.set_message(op_note);
        return t;
    }
};

TEST_F(StoreTest, CheckOrInsertTaskRegistersOnceAndAnswersTheStoredTask) {
    const std::string id = "6b1a3d0e-0000-4000-8000-000000000001";
    // First look without a task: nothing stored, nothing answered.
    EXPECT_FALSE(service.check_or_insert_task("START_VE", id, std::nullopt));
    // A lookup without a task must not leave an empty entry behind, or the registration that
    // follows would be taken for a repeat.
    EXPECT_TRUE(store->lock()->tasks.empty());
    // Registration.
    EXPECT_FALSE(service.check_or_insert_task("START_VE", id, task(id, 1, "first")));
    // The stored task moves on; a repeat (of any operation) gets it in its current form.
    {
        // The guard lives in its own block because the service call after it works on the same
        // store and needs the lock released first.
        auto s = store->lock();
        // This is a copy, so changing its state does nothing to the store until the whole entry is
        // replaced below.
        auto moved_on = s->tasks.at(id).task();
        moved_on.set_state(static_cast<pb::Task::State>(3));
        s->tasks.at(id) = compute::StoredTask(moved_on);
    }
    auto again = service.check_or_insert_task("STOP_VE", id, task(id, 1, "second"));
    ASSERT_TRUE(again);
    // The repeat offered "second" in state 1, yet the answer has "first" in state 3: the offered
    // task is dropped and the stored one is neither overwritten nor reset.
    EXPECT_EQ(again->task().message(), "first");
    EXPECT_EQ(static_cast<int>(again->task().state()), 3);
    auto looked = service.check_or_insert_task("STOP_VE", id, std::nullopt);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->task().message(), "first");
    // Ids are compared exactly: the braced and the upper-case forms are other tasks.
    EXPECT_FALSE(service.check_or_insert_task("START_VE", "{" + id + "}", task(id, 1, "b")));
    EXPECT_FALSE(service.check_or_insert_task("START_VE", "6B1A3D0E-0000-4000-8000-000000000001",
                                              task(id, 1, "c")));
    // The three entries are the plain, braced and upper-case ids. All three tasks carry the same
    // uuid inside, so the key is the id argument and not the task's own field.
    EXPECT_EQ(store->lock()->tasks.size(), 3u);
}

TEST_F(StoreTest, ConnectedOnlyWithHostAndServerAndSnapshotCopiesEverything) {
    {
        auto s = store->lock();
        EXPECT_FALSE(s->is_connected());
        // Either half alone is not a connection: with the host set and the server still empty the
        // answer stays false.
        s->host.emplace().set_uuid("h");
        EXPECT_FALSE(s->is_connected());
        s->server.emplace().set_hostname("srv");
        EXPECT_TRUE(s->is_connected());
        for (const char* name : {"a", "b"}) {
            pb::Ve ve;
            ve.set_uuid(name);
            s->ves.emplace(name, ve);
            pb::Vn vn;
            vn.set_name(name);
            s->vns.emplace(name, vn);
            pb::CtTemplate t;
            t.set_name(name);
            s->ct_templates.emplace(name, t);
        }
        s->tasks.emplace("t", task("t", 1, ""));
    }
    // The lock lasts for this one statement. The snapshot is a separate value, so the checks below
    // read it without holding the store.
    const pb::State state = store->lock()->to_proto();
    EXPECT_EQ(state.host().uuid(), "h");
    EXPECT_EQ(state.server().hostname(), "srv");
    EXPECT_EQ(state.ves_size(), 2);
    EXPECT_EQ(state.vns_size(), 2);
    EXPECT_EQ(state.ct_templates_size(), 2);
    EXPECT_EQ(state.tasks_size(), 1);
    // A new store leaves the host field unset in the snapshot, so a reader can tell "no host yet"
    // from a host with empty fields.
    EXPECT_TRUE(compute::make_store()->lock()->to_proto().has_host() == false);
}

}  // namespace
}  // namespace korb_test
