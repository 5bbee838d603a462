// The notification task and the service handle on the simulated SDK: the snapshot, SDK events,
// refresh commands, a lost connection, and a failure at every SDK call of the log-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hvx/notifications/notification_task.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/service/service.hpp"
#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent;
using korb_test::block_on;
using korb_test::eventually;
using korb_test::sim;
namespace n = hvx::notifications;
using hvx::sdk::API;

std::string kind(const n::StateUpdate& u) {
    static const char* names[] = {"VmConfigUpdate", "VmConfigListUpdate",   "VmStateUpdate",
                                  "VmDeleted",      "ServerConfigUpdate",   "ServerInfoUpdate",
                                  "VnListUpdate",   "CtTemplateListUpdate", "ServerDisconnected",
                                  "TaskStateUpdate"};
    return names[u.index()];
}

const std::vector<std::string> kSnapshot = {"VmConfigListUpdate", "VnListUpdate",
                                            "CtTemplateListUpdate", "ServerConfigUpdate",
                                            "ServerInfoUpdate"};

// One notification task on a server object of its own, with its two queues.
class Notifier {
  public:
    Notifier() {
        auto [state_tx, state_rx] = n::state_update_channel();
        updates.emplace(std::move(state_rx));
        auto [service, starter] = hvx::service::Service::create(*API, std::move(state_tx));
        this->service.emplace(std::move(service));
        stopper.emplace(std::move(starter).start(token));
    }
    ~Notifier() { stop(); }

    // Cancels the task and waits for its end.
    bool stop() {
        if (!stopper) {
            return true;
        }
        token.cancel();
        auto handle = std::move(*stopper);
        stopper.reset();
        block_on([](hvx::service::ServiceStopper s) -> boost::asio::awaitable<bool> {
            co_await std::move(s).terminate();
            co_return true;
        }(std::move(handle)));
        service.reset();
        updates.reset();
        return true;
    }

    // The next update, waiting a bounded time.
    std::optional<n::StateUpdate> next() {
        std::optional<n::StateUpdate> got;
        eventually([&] {
            if (auto r = updates->try_recv()) {
                got.emplace(std::move(*r));
            }
            return got.has_value();
        });
        return got;
    }
    std::vector<std::string> next_kinds(std::size_t count) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < count; ++i) {
            auto u = next();
            out.push_back(u ? kind(*u) : "<none>");
        }
        return out;
    }

    // Sends a command and waits for its reply.
    bool command(n::NotificationCommandKind kind) {
        auto [reply_tx, reply_rx] = runtime::oneshot<n::CommandDone>();
        auto sent = block_on(service->command_tx().send(
            n::NotificationCommand{std::move(reply_tx), std::move(kind)}));
        if (!sent) {
            return false;
        }
        return block_on(reply_rx.recv()).has_value();
    }

    runtime::CancellationToken token;
    std::optional<n::StateUpdateReceiver> updates;
    std::optional<hvx::service::Service> service;
    std::optional<hvx::service::ServiceStopper> stopper;
};

// The host as the scenario gives it, whatever an earlier test changed, and no server object of
// the fixture: each Notifier makes its own.
class NotificationTask : public korb_test::SimTaskTest {
  protected:
    static bool logged(const korb_test::LogCapture& log, const std::string& text,
                       std::size_t n = 1) {
        return eventually([&] { return log.matching(text).size() >= n; });
    }
};

TEST_F(NotificationTask, LogsInSendsTheSnapshotInOrderAndStopsCleanly) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=debug");
    Notifier task;
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    ASSERT_TRUE(logged(log, "Event processing started."));
    auto lines = log.lines();
    const auto at = [&](const std::string& text) {
        return std::find_if(
                   lines.begin(), lines.end(),
                   [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("Got CT templates list, updating store"), at("Successfully logged in to server"));
    EXPECT_LT(at("Successfully logged in to server"), at("Event processing started."));
    // The built-in host has two templates of type 0 and one of type 1.
    EXPECT_EQ(log.matching("CT Template details: ").size(), 2u);
    EXPECT_EQ(log.matching("CT Template details: ubuntu-22.04-x86_64, ").size(), 1u);
    EXPECT_TRUE(task.stop());
    EXPECT_TRUE(log.matching("Failed to join service").empty());
    EXPECT_TRUE(log.matching("Event processing stopped.").empty());
}

TEST_F(NotificationTask, TemplatesOfOtherTypesOrUnreadableAreLeftOut) {
    sim("fail HvxCtTemplate_GetType 0x80000003 nth 2");
    korb_test::LogCapture log("korb_agent::hvx::notifications=info");
    Notifier task;
    auto kinds = task.next_kinds(2);
    auto templates = task.next();
    ASSERT_TRUE(templates);
    ASSERT_EQ(kind(*templates), "CtTemplateListUpdate");
    // Of the built-in host's templates the first is of type 0, the second one's type is
    // unreadable and the third is of type 1.
    EXPECT_EQ(std::get<n::CtTemplateListUpdate>(*templates).templates.size(), 1u);
    EXPECT_EQ(task.next_kinds(2),
              (std::vector<std::string>{"ServerConfigUpdate", "ServerInfoUpdate"}));

    // An unreadable list: a warning, no template update, and the log-in still completes.
    sim("clear");
    sim("job get-ct-template-list rc 0x80000003 once");
    sim("disconnect");
    EXPECT_EQ(task.next_kinds(1), std::vector<std::string>{"ServerDisconnected"});
    EXPECT_EQ(task.next_kinds(4),
              (std::vector<std::string>{"VmConfigListUpdate", "VnListUpdate", "ServerConfigUpdate",
                                        "ServerInfoUpdate"}));
    EXPECT_TRUE(logged(log, "Failed to get CT template list: HvxError: -2147483645("));
    EXPECT_TRUE(logged(log, "Successfully logged in to server", 2));
}

TEST_F(NotificationTask, EventsBecomeUpdatesWithTheirLogLines) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=debug");
    Notifier task;
    task.next_kinds(5);
    ASSERT_TRUE(logged(log, "Event processing started."));

    sim("set-state " + korb_test::kWeb01.sdk_id + " 0x30000005");
    auto state = task.next();
    ASSERT_TRUE(state);
    const auto& s = std::get<n::VmStateUpdate>(*state);
    EXPECT_EQ(s.vm_uuid, korb_test::kWeb01.sdk_id);
    EXPECT_EQ(s.state.value, 0x30000005u);
    EXPECT_TRUE(
        logged(log, "VM state changed for " + korb_test::kWeb01.sdk_id + " to Paused(805306373)"));
    EXPECT_TRUE(logged(log, "Event param name: vm_state"));

    sim("edit-vm " + korb_test::kWeb01.sdk_id + " name renamed");
    auto changed = task.next();
    ASSERT_TRUE(changed);
    EXPECT_EQ(kind(*changed), "VmConfigUpdate");
    EXPECT_TRUE(logged(log, "VM config changed for " + korb_test::kWeb01.sdk_id));
    EXPECT_TRUE(logged(log, "VM name: renamed"));

    // The host cannot read the configuration: nothing is logged for 0x80000105, a warning for
    // anything else; nothing is sent either way.
    sim("job get-vm-config rc 0x80000105 once");
    sim("event 100002 issuer {gone}");
    sim("job get-vm-config rc 0x80000003 once");
    sim("event 100005 issuer {broken}");
    sim("event 100006 issuer {gone}");
    auto deleted = task.next();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(std::get<n::VmDeleted>(*deleted).vm_uuid, "{gone}");
    EXPECT_TRUE(logged(log, "VM added: {broken}"));
    EXPECT_EQ(log.matching("get_vm_config failed: HvxError: -2147483645(").size(), 1u);
    EXPECT_TRUE(log.matching("get_vm_config failed: HvxError: -2147483387").empty());
    EXPECT_TRUE(logged(log, "Event has no params."));

    sim("set-vn Bridged vlan 9");
    EXPECT_EQ(task.next_kinds(2), (std::vector<std::string>{"ServerConfigUpdate", "VnListUpdate"}));
    EXPECT_TRUE(logged(log, "Server config changed for {5b1c6f64-8a43-4c5e-9d1a-000000000001}"));

    sim("event 424242");  // an unknown type: logged and passed over
    sim("add-vm {0b3c2f10-7777-4a5b-8c9d-0000000000aa} fresh");
    auto added = task.next();
    ASSERT_TRUE(added);
    EXPECT_EQ(kind(*added), "VmConfigUpdate");
    sim("delete-vm {0b3c2f10-7777-4a5b-8c9d-0000000000aa}");
    EXPECT_EQ(task.next_kinds(1), std::vector<std::string>{"VmDeleted"});
    sim("edit-vm " + korb_test::kWeb01.sdk_id + " name web-01");
    task.next_kinds(1);
}

TEST_F(NotificationTask, CommandsAreAnsweredAfterTheirUpdateIsQueuedAlsoWhenAReadFails) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=debug");
    Notifier task;
    task.next_kinds(5);
    struct Case {
        n::NotificationCommandKind command;
        std::optional<std::string> update;  // the kind queued before the reply
        std::string debug_line;
    };
    const std::vector<Case> cases = {
        {n::RefreshVmState{korb_test::kWeb01.sdk_id}, "VmStateUpdate", ""},
        {n::RefreshVmConfig{korb_test::kWeb01.sdk_id}, "VmConfigUpdate", ""},
        {n::AnnounceVmDeleted{"{not-on-the-host}"}, "VmDeleted", ""},
        {n::RefreshVmState{"{not-on-the-host}"}, std::nullopt, "get_vm_config"},
        {n::RefreshVmConfig{"{not-on-the-host}"}, std::nullopt, "get_vm_config"},
    };
    for (const auto& c : cases) {
        sim("journal clear");
        ASSERT_TRUE(task.command(c.command));
        // Queued before the reply: there at once, without waiting.
        auto queued = task.updates->try_recv();
        if (c.update) {
            ASSERT_TRUE(queued);
            EXPECT_EQ(kind(*queued), *c.update);
        } else {
            EXPECT_FALSE(queued);
            EXPECT_FALSE(log.matching(c.debug_line).empty());
        }
    }
    // RefreshVmState reports under the command's own id.
    ASSERT_TRUE(task.command(n::RefreshVmState{korb_test::kWeb01.sdk_id}));
    auto state = task.updates->try_recv();
    ASSERT_TRUE(state);
    EXPECT_EQ(std::get<n::VmStateUpdate>(*state).vm_uuid, korb_test::kWeb01.sdk_id);
    // AnnounceVmDeleted calls nothing.
    sim("journal clear");
    ASSERT_TRUE(task.command(n::AnnounceVmDeleted{korb_test::kWeb01.sdk_id}));
    EXPECT_TRUE(sim().journal("HvxSrv_GetVmConfig").empty());
}

// An event queued before a refresh read the host is older than what the refresh read: a state
// event that the SDK delivered before a job's completion must not overwrite the state that the
// refresh after the completion reads. Here the task is held on a full update queue while such an
// event (web-01 "Starting", the host has it Running) and then the refresh command queue up
// behind it. The command may be served before the event or after it (each wait starts at a
// random source): either way the refreshed state is the last one the consumer sees for web-01.
// A marker event queued after the reply shows that the older event has been handled by then.
TEST_F(NotificationTask, AnEventQueuedBeforeARefreshNeverOverwritesIt) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=debug");
    Notifier task;
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    // The command wins the first wait after the hold in a third of the rounds: 40 rounds leave
    // that path untaken once in some ten million runs.
    constexpr int kRounds = 40;
    // One more than the update queue holds: handling the last of them waits for the consumer.
    constexpr int kHolding = 33;
    constexpr std::uint32_t kStarting = 0x30000002u;
    constexpr std::uint32_t kRunning = 0x30000004u;
    const std::string stale = "event 100001 issuer " + korb_test::kWeb01.sdk_id +
                              " param vm_state 2 " + std::to_string(kStarting);
    int passed_over = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < kHolding; ++i) {
            sim("event 100006 issuer {holding-" + std::to_string(i) + "}");
        }
        sim(stale);
        sim("idle");  // every event is in the task's queue now
        auto [reply_tx, reply_rx] = runtime::oneshot<n::CommandDone>();
        ASSERT_TRUE(block_on(task.service->command_tx().send(n::NotificationCommand{
            std::move(reply_tx), n::RefreshVmState{korb_test::kWeb01.sdk_id}})));
        bool marker_sent = false;
        std::vector<std::uint32_t> states;
        for (;;) {
            auto update = task.next();
            ASSERT_TRUE(update);
            if (auto* gone = std::get_if<n::VmDeleted>(&*update)) {
                if (gone->vm_uuid == "{marker}") {
                    break;
                }
            } else {
                ASSERT_EQ(kind(*update), "VmStateUpdate");
                EXPECT_EQ(std::get<n::VmStateUpdate>(*update).vm_uuid, korb_test::kWeb01.sdk_id);
                states.push_back(std::get<n::VmStateUpdate>(*update).state.value);
                // The refresh's update; its reply follows.
                if (states.back() == kRunning && !marker_sent) {
                    EXPECT_TRUE(block_on(reply_rx.recv()).has_value());
                    sim("event 100006 issuer {marker}");
                    marker_sent = true;
                }
            }
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), kRunning) << "the refreshed state (Running) must come last";
        EXPECT_LE(states.size(), 2u);
        if (states.size() == 1) {
            ++passed_over;
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // The command overtakes the older event in most rounds: the event is then passed over.
    EXPECT_GT(passed_over, 0);
    EXPECT_EQ(log.matching("reported before its last refresh, not applied").size(),
              static_cast<std::size_t>(passed_over));
}

// A state change or a removal that the host reports while a refresh reads it may be older or
// newer than what the refresh read (the host may be read anywhere within the read's job): it is
// neither applied nor dropped but answered by a fresh read. The simulator reads here at the
// start of the job and hands the read over 300 ms later; the change comes in between.
TEST_F(NotificationTask, AReportThatCameWhileARefreshReadTheHostIsReadAgain) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=debug");
    Notifier task;
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    sim("job get-vm-config read-first");
    sim("job get-vm-config delay 300");
    struct Case {
        std::string name;
        std::string vm;
        std::uint32_t state_read;  // what the refresh reads before the change
        std::string change;
        std::string report;  // the update that follows the refresh's
        std::uint32_t state_reported = 0;
    };
    const std::vector<Case> cases = {
        {"a state change", korb_test::kDb01.sdk_id, 0x30000001u,
         "set-state " + korb_test::kDb01.sdk_id + " 0x30000005", "VmStateUpdate", 0x30000005u},
        {"a removal", korb_test::kWeb01.sdk_id, 0x30000004u,
         "delete-vm " + korb_test::kWeb01.sdk_id, "VmDeleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [reply_tx, reply_rx] = runtime::oneshot<n::CommandDone>();
        ASSERT_TRUE(block_on(task.service->command_tx().send(
            n::NotificationCommand{std::move(reply_tx), n::RefreshVmState{c.vm}})));
        ASSERT_TRUE(eventually([] { return sim().job_under_way("get-vm-config"); }));
        sim(c.change);
        // The refresh sends what it read, before the change.
        auto refreshed = task.next();
        ASSERT_TRUE(refreshed);
        ASSERT_EQ(kind(*refreshed), "VmStateUpdate");
        EXPECT_EQ(std::get<n::VmStateUpdate>(*refreshed).state.value, c.state_read);
        EXPECT_TRUE(block_on(reply_rx.recv()).has_value());
        // The change's report came while the read was under way: the host is read again.
        auto reported = task.next();
        ASSERT_TRUE(reported);
        ASSERT_EQ(kind(*reported), c.report);
        if (c.report == "VmStateUpdate") {
            EXPECT_EQ(std::get<n::VmStateUpdate>(*reported).vm_uuid, c.vm);
            EXPECT_EQ(std::get<n::VmStateUpdate>(*reported).state.value, c.state_reported);
        } else {
            EXPECT_EQ(std::get<n::VmDeleted>(*reported).vm_uuid, c.vm);
        }
        sim("idle");
        EXPECT_FALSE(task.updates->try_recv()) << "one update for the report, no more";
    }
    EXPECT_EQ(log.matching("reported while its last refresh read the host, read again").size(), 2u);
}

// Such a report is never dropped: when the host answers none of the reads that would tell
// whether it is newer (each fails with a code, or its job is lost), it is applied as it came, with
// a warning; later reports of the VM follow it in arrival order.
TEST_F(NotificationTask, AReportWhoseReadsAllFailIsAppliedAsItCame) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=warn");
    Notifier task;
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    struct Report {
        std::string name;
        std::string vm;
        std::string change;
        std::string update;
        std::uint32_t state = 0;
    };
    const std::vector<Report> reports = {
        {"a state change", korb_test::kDb01.sdk_id,
         "set-state " + korb_test::kDb01.sdk_id + " 0x30000005", "VmStateUpdate", 0x30000005u},
        {"a removal", korb_test::kWeb01.sdk_id, "delete-vm " + korb_test::kWeb01.sdk_id,
         "VmDeleted"},
    };
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"a failing code", "job get-vm-config rc 0x8000010E"},
        {"a lost job", "job get-vm-config lost"},
    };
    for (const auto& [failure, rule] : failures) {
        for (const auto& r : reports) {
            SCOPED_TRACE(failure + ", " + r.name);
            sim("clear");
            sim("restore");
            sim("job get-vm-config read-first");
            sim("job get-vm-config delay 100");
            auto [reply_tx, reply_rx] = runtime::oneshot<n::CommandDone>();
            ASSERT_TRUE(block_on(task.service->command_tx().send(
                n::NotificationCommand{std::move(reply_tx), n::RefreshVmState{r.vm}})));
            ASSERT_TRUE(eventually([] { return sim().job_under_way("get-vm-config"); }));
            // Every read from now on fails; the host changes while the refresh's read is under
            // way.
            sim(rule);
            sim(r.change);
            auto refreshed = task.next();
            ASSERT_TRUE(refreshed);
            ASSERT_EQ(kind(*refreshed), "VmStateUpdate");
            EXPECT_TRUE(block_on(reply_rx.recv()).has_value());
            auto reported = task.next();
            ASSERT_TRUE(reported);
            ASSERT_EQ(kind(*reported), r.update);
            if (r.update == "VmStateUpdate") {
                EXPECT_EQ(std::get<n::VmStateUpdate>(*reported).vm_uuid, r.vm);
                EXPECT_EQ(std::get<n::VmStateUpdate>(*reported).state.value, r.state);
            } else {
                EXPECT_EQ(std::get<n::VmDeleted>(*reported).vm_uuid, r.vm);
            }
            sim("idle");
            EXPECT_FALSE(task.updates->try_recv()) << "one update for the report, no more";
        }
    }
    sim("clear");
    EXPECT_EQ(log.matching("the host did not answer 3 reads").size(), 4u) << log.text();
}

// A command sent while the task logs in again after a lost connection waits in its queue and is
// served after the new snapshot, neither dropped nor run on the lost connection.
TEST_F(NotificationTask, ACommandSentDuringARelogInIsServedAfterTheNewSnapshot) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=info");
    Notifier task;
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    sim("disconnect");
    EXPECT_EQ(task.next_kinds(1), std::vector<std::string>{"ServerDisconnected"});
    // The task now logs off, pauses a second and logs in again.
    auto [reply_tx, reply_rx] = runtime::oneshot<n::CommandDone>();
    ASSERT_TRUE(block_on(task.service->command_tx().send(
        n::NotificationCommand{std::move(reply_tx), n::RefreshVmState{korb_test::kWeb01.sdk_id}})));
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    auto refreshed = task.next();
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(kind(*refreshed), "VmStateUpdate");
    EXPECT_EQ(std::get<n::VmStateUpdate>(*refreshed).state.value, 0x30000004u);
    EXPECT_TRUE(block_on(reply_rx.recv()).has_value());
    EXPECT_EQ(log.matching("Successfully logged in to server").size(), 2u);
}

// A backlog of SDK events does not hold a flow's refresh back. Each event asks for a
// configuration read of 200 ms, and the backlog never shrinks: a new event for every one
// handled, as when events arrive faster than the task handles them. Working through the
// backlog would take a minute, twice the flow's reply limit; a start of db-01 in the middle of
// it still completes, its refresh served after a few events at most.
TEST_F(NotificationTask, ABacklogOfEventsDoesNotHoldAFlowsRefreshBack) {
    Notifier task;
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    sim("job get-vm-config delay 200");
    const std::string event = "event 100002 issuer " + korb_test::kWeb01.sdk_id;
    constexpr int kBacklog = 300;
    for (int i = 0; i < kBacklog; ++i) {
        sim(event);
    }
    sim("idle");
    const std::string db = korb_test::kDb01.sdk_id;
    const auto started = std::chrono::steady_clock::now();
    auto flow = runtime::spawn(
        "start_vm",
        [](hvx::service::Service service, std::string vm) -> boost::asio::awaitable<void> {
            co_await service.start_vm(std::move(vm), std::string("start-in-a-flood"));
        }(*task.service, db));
    std::optional<n::TaskStateUpdate> end;
    unsigned handled = 0;
    while (!end) {
        auto update = task.next();
        ASSERT_TRUE(update) << "no update for 10 s after " << handled << " events handled";
        if (kind(*update) == "VmConfigUpdate") {
            ++handled;
            sim(event);
        } else if (auto* t = std::get_if<n::TaskStateUpdate>(&*update)) {
            ASSERT_EQ(t->task_id, "start-in-a-flood");
            if (t->state == hvx::TaskState::Completed || t->state == hvx::TaskState::Failed) {
                end = std::move(*t);
            }
        }
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(hvx::debug(end->state), "Completed");
    EXPECT_EQ(end->message, "Operation start VM completed");
    EXPECT_TRUE(block_on(flow.join()).has_value());
    std::printf(
        "start of db-01 behind a backlog of %d events: %s in %.1f s, %u events handled "
        "meanwhile\n",
        kBacklog, end->message.c_str(), took.count(), handled);
}

TEST_F(NotificationTask, ALostConnectionLogsOffPausesDrainsAndLogsInAgain) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=trace");
    Notifier task;
    task.next_kinds(5);
    ASSERT_TRUE(logged(log, "Event processing started."));
    sim("journal clear");
    sim("disconnect");
    EXPECT_EQ(task.next_kinds(1), std::vector<std::string>{"ServerDisconnected"});
    ASSERT_TRUE(logged(log, "Relogin required, reconnecting..."));
    // Events arriving during the pause belong to the lost connection: drained, not handled.
    sim("event 100006 issuer {during-pause}");
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    ASSERT_TRUE(logged(log, "Event processing started.", 2));
    const auto lines = log.lines();
    std::vector<std::string> order;
    for (const auto& l : lines) {
        for (const char* t :
             {"Process event Event { handle: ", "Relogin required, reconnecting...",
              "drained event from channel: Event { handle: ", "Event processing stopped.",
              "Successfully logged in to server", "Event processing started."}) {
            if (l.find(t) != std::string::npos) {
                order.push_back(t);
            }
        }
    }
    const std::vector<std::string> expected = {"Successfully logged in to server",
                                               "Event processing started.",
                                               "Process event Event { handle: ",
                                               "Relogin required, reconnecting...",
                                               "drained event from channel: Event { handle: ",
                                               "Event processing stopped.",
                                               "Successfully logged in to server",
                                               "Event processing started."};
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(log.matching("VM deleted: {during-pause}").empty());
    EXPECT_EQ(sim().journal("HvxSrv_Logoff").size(), 1u);
}

// A session that lost its connection refuses log-ins until it is logged off: when the log-off
// after the loss fails, the failed log-in that follows logs off again, and the next one works.
TEST_F(NotificationTask, AFailedLogOffAfterALostConnectionIsMadeGoodBeforeTheNextLogIn) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=info");
    Notifier task;
    task.next_kinds(5);
    ASSERT_TRUE(logged(log, "Event processing started."));
    sim("journal clear");
    sim("fail HvxSrv_Logoff 0x80000003 once");
    sim("disconnect");
    EXPECT_EQ(task.next_kinds(1), std::vector<std::string>{"ServerDisconnected"});
    ASSERT_TRUE(logged(log, "Login failed with error: login local"));
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    ASSERT_TRUE(logged(log, "Successfully logged in to server", 2));
    EXPECT_EQ(log.matching("Login failed with error: login local").size(), 1u);
    EXPECT_EQ(sim().journal("HvxSrv_Logoff").size(), 2u);
    EXPECT_EQ(sim().journal("HvxSrv_LoginLocal").size(), 2u);
}

// What a failure at one SDK call of the log-in leads to, as the task's log shows it: "ends"
// (the task ends at once), "none" (the log-in completes at the first attempt), or the one
// failure line logged before the next attempt (or, for the template list, before the log-in
// completes without it).
std::string login_outcome(const Notifier& task, const korb_test::LogCapture& log) {
    if (task.stopper->task_ended()) {
        return "ends";
    }
    struct Failure {
        std::string_view text;
        bool whole;  // the message to its end; else only its start (the template list's line
                     // ends in the SDK error's text)
    };
    constexpr Failure kFailures[] = {{"Login failed with error: ", true},
                                     {"Failed to get all server info: ", true},
                                     {"Failed to get CT template list", false}};
    std::string seen;
    for (const auto& line : log.lines()) {
        for (const Failure& f : kFailures) {
            if (const auto at = line.find(f.text); at != std::string::npos) {
                seen +=
                    (seen.empty() ? "" : "; ") + (f.whole ? line.substr(at) : std::string(f.text));
            }
        }
    }
    return seen.empty() ? "none" : seen;
}

// Every SDK call of the log-in and the snapshot failing once, one after the other. The table
// gives, per call of a clean log-in on the built-in host (five VMs, two networks, three
// templates of which two have type 0), what that failure must lead to; every run also ends
// with nothing leaked.
TEST_F(NotificationTask, AFailureAtEverySdkCallOfTheLogInEndsInARetryOrACleanEnd) {
    // The calls of one clean log-in, in order.
    std::vector<std::string> calls;
    {
        korb_test::LogCapture log("korb_agent::hvx::notifications=info");
        sim("journal clear");
        Notifier task;
        task.next_kinds(5);
        ASSERT_TRUE(logged(log, "Event processing started."));
        for (const auto& line : sim("journal")) {
            calls.push_back(line.substr(0, line.find('(')));
        }
    }
    // Service::create makes the server object, registers the job callback and copies the
    // object (all fatal on failure, at start-up): the task's own calls come after those three.
    ASSERT_GT(calls.size(), 3u);
    ASSERT_EQ(
        std::vector<std::string>(calls.begin(), calls.begin() + 3),
        (std::vector<std::string>{"HvxSrv_Create", "HvxSrv_RegEventHandler", "HvxHandle_AddRef"}));

    const std::string ends = "ends", none = "none";
    const std::string login = "Login failed with error: login local";
    const std::string vms = "Failed to get all server info: VM list";
    const std::string vns = "Failed to get all server info: VN list";
    const std::string config = "Failed to get all server info: Server config";
    const std::string info = "Failed to get all server info: Server info";
    const std::string templates = "Failed to get CT template list";
    struct Row {
        std::string entry_point;
        int first, last;  // the calls of that entry point, counted from 1
        std::string outcome;
        // The job callback reads every job's result too, on the SDK's thread; which of the
        // two reads of a job comes first varies, and a failure of the callback's read changes
        // nothing.
        std::optional<std::string> or_outcome = std::nullopt;
    };
    const std::vector<Row> table = {
        {"HvxHandle_AddRef", 2, 2, ends},  // the registration's copy of the server object
        {"HvxSrv_RegEventHandler", 2, 2, ends},
        {"HvxSrv_LoginLocal", 1, 1, login},
        {"HvxResult_GetParam", 1, 1, login},
        {"HvxJob_GetRetCode", 1, 5, ends},
        {"HvxJob_GetResult", 1, 2, none, login},
        {"HvxDbg_GetHandlesNum", 1, 5, none},  // the job callback's debug count
        {"HvxSrv_GetVmListEx", 1, 1, vms},
        {"HvxJob_GetResult", 3, 4, none, vms},
        {"HvxResult_GetParamsCount", 1, 3, ends},
        {"HvxResult_GetParamByIndex", 1, 5, vms},
        {"HvxSrv_GetVirtualNetworkList", 1, 1, vns},
        {"HvxJob_GetResult", 5, 6, none, vns},
        {"HvxResult_GetParamByIndex", 6, 7, vns},
        {"HvxSrv_GetCtTemplateList", 1, 1, templates},
        {"HvxJob_GetResult", 7, 8, none, templates},
        {"HvxResult_GetParamByIndex", 8, 10, templates},
        // A template whose type cannot be read is left out; the values of the details line
        // are shown as unreadable.
        {"HvxCtTemplate_GetType", 1, 3, none},
        {"HvxCtTemplate_GetName", 1, 4, none},
        {"HvxCtTemplate_GetOsType", 1, 2, none},
        {"HvxCtTemplate_GetOsVersion", 1, 2, none},
        {"HvxApi_GuestToString", 1, 4, none},
        {"HvxCtTemplate_GetOsTemplate", 1, 4, none},
        {"HvxCtTemplate_GetCpuMode", 1, 2, none},
        {"HvxCtTemplate_GetDescription", 1, 4, none},
        {"HvxSrv_GetSrvConfig", 1, 1, config},
        {"HvxJob_GetResult", 9, 10, none, config},
        {"HvxResult_GetParam", 2, 2, config},
        {"HvxHandle_AddRef", 3, 3, ends},  // the server object's copy in the configuration update
        {"HvxSrv_GetServerInfo", 1, 1, info},
    };
    const auto row_of = [&](const std::string& ep, int nth) -> const Row* {
        for (const Row& row : table) {
            if (row.entry_point == ep && row.first <= nth && nth <= row.last) {
                return &row;
            }
        }
        return nullptr;
    };

    std::map<const Row*, int> covered;
    korb_test::FailEachOptions options;
    // Service::create's three calls are fatal at start-up; every later one is failed, the
    // infallible ones too (those whose failure ends the task).
    options.fail = [](const korb_test::SdkCall& call) { return call.index > 3; };
    korb_test::fail_each_sdk_call(
        sim(),
        [&](const korb_test::SdkCall* failing) {
            sim("journal on");
            korb_test::LogCapture log("korb_agent::hvx::notifications=info");
            Notifier task;
            if (failing == nullptr) {
                EXPECT_EQ(task.next_kinds(5), kSnapshot);
                ASSERT_TRUE(logged(log, "Event processing started."));
                // The calls of the log-in, not those of the stop; the job callback of the last
                // job may still be running on the SDK's thread (its reads come after the wake).
                sim().idle();
                sim("journal off");
                return;
            }
            const Row* row = row_of(failing->entry_point, static_cast<int>(failing->ordinal));
            if (row == nullptr) {
                ADD_FAILURE() << "the table gives no outcome for " << failing->describe();
                return;
            }
            ++covered[row];
            ASSERT_TRUE(eventually([&] {
                return !log.matching("Event processing started.").empty() ||
                       task.stopper->task_ended();
            }));
            const std::string outcome = login_outcome(task, log);
            if (row->or_outcome && outcome == *row->or_outcome) {
                // The task's own read of the job's result failed.
            } else {
                EXPECT_EQ(outcome, row->outcome);
            }
            if (outcome != ends) {
                // One attempt more at most, and then a complete log-in.
                EXPECT_EQ(log.matching("Successfully logged in to server").size(), 1u);
            }
            EXPECT_TRUE(task.stop());
        },
        options);
    sim("journal on");
    // The clean log-in made every call the table names.
    for (const Row& row : table) {
        EXPECT_EQ(covered[&row], row.last - row.first + 1)
            << row.entry_point << " #" << row.first << ".." << row.last;
    }
}

// Cancels the task and waits a bounded time for its end; false when it did not end in time (the
// job waits still parked are then dropped, which ends it).
bool stops_in_time(Notifier& task) {
    task.token.cancel();
    auto stopping = runtime::spawn("stopping", std::move(*task.stopper).terminate());
    task.stopper.reset();
    const bool stopped = eventually([&] { return stopping.is_finished(); });
    if (!stopped) {
        (void)API->job_wakers().drop_all();
    }
    (void)block_on(stopping.join());
    task.service.reset();
    task.updates.reset();
    return stopped;
}

// An SDK job that never finishes, in the log-in, the snapshot, a command's refresh, an event's
// refresh or the log-off after a lost connection: the task waits for it and serves nothing
// else, but the stop ends it at once, and nothing is leaked.
TEST_F(NotificationTask, AJobThatNeverFinishesHoldsNeitherTheStopNorAHandle) {
    korb_test::LogCapture log("korb_agent::hvx::notifications=info");
    // The jobs of one clean log-in.
    unsigned login_jobs = 0;
    {
        sim("journal clear");
        Notifier task;
        EXPECT_EQ(task.next_kinds(5), kSnapshot);
        ASSERT_TRUE(logged(log, "Event processing started."));
        login_jobs = sim().jobs_started();
    }
    ASSERT_GE(login_jobs, 5u);
    unsigned runs = 0;
    for (unsigned k = 1; k <= login_jobs; ++k) {
        SCOPED_TRACE("log-in job " + std::to_string(k));
        sim("reset");
        sim("journal clear");
        sim("job * hang nth " + std::to_string(k));
        Notifier task;
        ASSERT_TRUE(
            eventually([&] { return API->job_wakers().size() == 1 && sim().jobs_started() == k; }));
        EXPECT_TRUE(stops_in_time(task));
        sim("clear");
        EXPECT_TRUE(eventually([&] { return sim().live_handles() == baseline(); }))
            << sim().live_handles() << " != " << baseline();
        ++runs;
    }
    struct Case {
        const char* name;
        const char* hang;     // the rule
        std::string trigger;  // a control command, or "" for a refresh command
    };
    const Case cases[] = {
        {"command", "job get-vm-config hang", ""},
        {"event", "job get-vm-config hang", "edit-vm " + korb_test::kWeb01.sdk_id + " memory 2048"},
        {"lost connection", "job logoff hang", "disconnect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim("reset");
        const std::size_t started = log.matching("Event processing started.").size();
        Notifier task;
        EXPECT_EQ(task.next_kinds(5), kSnapshot);
        ASSERT_TRUE(logged(log, "Event processing started.", started + 1));
        sim(c.hang);
        std::optional<runtime::OneshotReceiver<n::CommandDone>> reply;
        if (c.trigger.empty()) {
            auto [reply_tx, reply_rx] = runtime::oneshot<n::CommandDone>();
            ASSERT_TRUE(block_on(task.service->command_tx().send(n::NotificationCommand{
                std::move(reply_tx), n::RefreshVmState{korb_test::kWeb01.sdk_id}})));
            reply.emplace(std::move(reply_rx));
        } else {
            sim(c.trigger);
        }
        ASSERT_TRUE(eventually([&] { return API->job_wakers().size() == 1; }));
        EXPECT_TRUE(stops_in_time(task));
        if (reply) {
            // The command is dropped unanswered.
            EXPECT_FALSE(block_on(reply->recv()).has_value());
        }
        sim("clear");
        EXPECT_TRUE(eventually([&] { return sim().live_handles() == baseline(); }))
            << sim().live_handles() << " != " << baseline();
        ++runs;
    }
    // Serving on: a new task logs in as before.
    sim("reset");
    Notifier task;
    EXPECT_EQ(task.next_kinds(5), kSnapshot);
    std::printf("notification task: %u runs with one job never finishing\n", runs);
}

TEST_F(NotificationTask, ServiceCopiesCountSendersAndServerReferences) {
    auto [state_tx, state_rx] = n::state_update_channel();
    auto [service, starter] = hvx::service::Service::create(*API, std::move(state_tx));
    const unsigned servers = sim().live_handles();
    {
        std::vector<hvx::service::Service> copies(10, service);
        EXPECT_EQ(sim().live_handles(), servers + 10);
    }
    EXPECT_EQ(sim().live_handles(), servers);
    // Without a started task nobody answers: a command's reply never comes, and the command
    // queue closes when the starter and the last Service copy are gone.
    { auto dropped = std::move(starter); }
    auto [reply_tx, reply_rx] = runtime::oneshot<n::CommandDone>();
    auto sent = block_on(service.command_tx().send(
        n::NotificationCommand{std::move(reply_tx), n::RefreshVmState{korb_test::kWeb01.sdk_id}}));
    EXPECT_FALSE(sent);
}

}  // namespace
