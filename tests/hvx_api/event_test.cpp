// The Api object's start and stop, SDK events through the event bridge, and the server
// object's log-in paths, on the simulated host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/hvx/notifications/event_sender.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/hvx/sdk/event.hpp"
#include "agent/log/filter.hpp"
#include "agent/log/log.hpp"
#include "agent/runtime/fatal.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx/support.hpp"
#include "tests/hvx_api/sim_support.hpp"
#include "tests/hvx_api/test_wrappers.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using namespace hvx_api_test;
using job::JobFuture;
using sdk::API;
using sdk::Event;
using sdk::EventProcessor;

constexpr HvxResult kCode = static_cast<HvxResult>(0x80000003u);  // -2147483645
// The code in signed decimal, ready to be put into a fail command of the simulator.
const std::string kCodeText = std::to_string(kCode);

// ---- start and stop, each in a process of its own -------------------------------------------

// Sends the log of a child process to `path` at `filter`.
void log_to(const std::string& path, const char* filter) {
    // O_TRUNC removes what an earlier run left under the same name, so old lines cannot satisfy a
    // check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> complaints;
    log::detail::install_for_testing(log::Filter::parse(filter, complaints), fd);
}

// A file that cannot be opened gives an empty string, and the searches in the callers then fail
// with a message.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The path depends on the case name alone, so the child that writes the log and the parent that
// reads it arrive at the same file.
std::string child_log(const std::string& name) {
    return ::testing::TempDir() + "hvx_api_" + name + ".log";
}

// One start of the Api in a child process: the faults in force, how the child must end, and what
// it must have called or logged.
struct InitCase {
    const char* name;
    // Applied before the Api is created, since creation is the step under test.
    std::vector<std::string> rules;
    int status;                      // the exit status of the child
    // Compared inside the child, and so of use just when creation returns. It stays empty for the
    // cases in which the process ends during creation.
    std::vector<std::string> calls;  // HvxApi_Init calls, when the Api was created
    // Read when the expected status is not 0, so the successful cases may leave it null.
    const char* line;                // expected in the log, if any
};

TEST(ApiTest, InitRetriesOnlyTheUnsupportedVersionAndEndsTheProcessOnFailure) {
    // In this style the child starts the test binary anew and runs up to the death test, instead
    // of going on from a bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One refusal with the retried code leads to a second call with the other version number and
    // success. Two refusals use up both calls and end the process with 1. Code 5 is not retried,
    // so a single refusal is enough to end it.
    const InitCase cases[] = {
        {"init_plain", {}, 0, {"HvxApi_Init(655360)"}, nullptr},
        {"init_retry",
         {"fail HvxApi_Init -2147482590 once"},
         0,
         {"HvxApi_Init(655360)", "HvxApi_Init(458752)"},
         nullptr},
        {"init_retry_twice", {"fail HvxApi_Init -2147482590 times 2"}, 1, {}, "ERROR"},
        {"init_other_code",
         {"fail HvxApi_Init 5 once"},
         1,
         {},
         "HVX_SDK: HvxApi_Init() failed: HvxError: 5("},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = child_log(c.name);
        // The block runs in the child. It exits with 7 when the recorded calls differ, which sets
        // a wrong call list apart from the agent's own exit with 1. The empty pattern accepts
        // whatever is on stderr, because the log goes to the file.
        EXPECT_EXIT(
            {
                load_sim();
                log_to(path, "error");
                for (const auto& rule : c.rules) {
                    sim(rule);
                }
                sim("journal clear");
                auto api = sdk::Api::create();
                std::vector<std::string> seen = journal("HvxApi_Init");
                const auto logging = journal("HvxApi_SwitchConsoleLogging");
                std::_Exit(seen == c.calls &&
                                   logging ==
                                       std::vector<std::string>{"HvxApi_SwitchConsoleLogging(0)"}
                               ? 0
                               : 7);
            },
            ::testing::ExitedWithCode(c.status), "");
        // The parent can look at the log when EXPECT_EXIT returns, as the child has ended by then.
        if (c.status != 0) {
            const std::string log = read_file(path);
            EXPECT_NE(log.find("HVX_SDK: HvxApi_Init() failed: HvxError: "), std::string::npos)
                << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// Shuts the Api down with no handle, with two handles and with the count refused. In each case the
// shutdown must go through to its end and log the outcome at the right level.
TEST(ApiTest, DeinitReportsTheHandlesStillOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        // Server objects still held during the shutdown; each counts as one open handle.
        int servers;
        const char* rule;
        const char* line;
    } cases[] = {
        {"deinit_none", 0, nullptr, "TRACE"},
        {"deinit_two", 2, nullptr, "WARN"},
        {"deinit_count_refused", 0, "fail HvxDbg_GetHandlesNum -2147483645 once", "WARN"},
    };
    // Matched with the cases by index, so both lists must keep the same order.
    const char* expected[] = {
        "HVX_SDK: HvxDbg_GetHandlesNum() -> 0",
        "HVX_SDK: not all handles were freed: 2",
        "HVX_SDK: HvxDbg_GetHandlesNum() failed: -2147483645",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = child_log(c.name);
        EXPECT_EXIT(
            {
                load_sim();
                auto api = sdk::Api::create();
                std::vector<sdk::Server> held;
                for (int s = 0; s < c.servers; ++s) {
                    // The vector keeps the servers alive over deinit, and _Exit then leaves
                    // without running destructors, so they are not released after the SDK has been
                    // shut down.
                    held.push_back(*api->new_server());
                }
                if (c.rule != nullptr) {
                    // Set after the servers exist and just before the shutdown that it is meant to
                    // disturb.
                    sim(c.rule);
                }
                log_to(path, "trace");
                api->deinit();
                // The SDK is gone: nothing of the process may call it any more.
                std::_Exit(api->is_deinitialised() ? 0 : 7);
            },
            ::testing::ExitedWithCode(0), "");
        const std::string log = read_file(path);
        EXPECT_NE(log.find("drop is called"), std::string::npos) << log;
        const auto at = log.find(expected[i]);
        ASSERT_NE(at, std::string::npos) << log;
        // Looks backwards from the message for the level, which is written in front of it on the
        // line.
        EXPECT_NE(log.rfind(c.line, at), std::string::npos) << log;
        // Expected in all three cases: open handles or a refused count do not keep the SDK from
        // being de-initialised.
        EXPECT_NE(log.find("hvx_sdk.HvxSrv_Deinit ->  0"), std::string::npos) << log;
    }
}

// ---- events and the server object ------------------------------------------------------------

template <class Out>
korb::Expected<Out, Error> await(JobFuture<Out> future) {
    // Runs a job future on the runtime and blocks the test until it is done. An error of the job
    // is handed back to the caller; a task that could not be joined is a test failure in itself
    // and comes back as job_lost.
    auto task = runtime::spawn("await", std::move(future).wait());
    auto joined = block_on(task.join());
    if (!joined) {
        ADD_FAILURE() << joined.error().to_string();
        return korb::unexpected(Error::job_lost());
    }
    return std::move(*joined);
}

// A processor that tells when it is freed and what the SDK still held at that moment.
struct Recorder final : EventProcessor {
    // Null marks an object that has been moved from and must not report.
    std::atomic<int>* freed;
    std::atomic<unsigned>* handles_when_freed;
    Recorder(std::atomic<int>* f, std::atomic<unsigned>* h) : freed(f), handles_when_freed(h) {}
    // Registration moves the processor to its final place. Taking the pointer out of the source
    // keeps the empty shells from counting, so freed goes up once per real processor.
    Recorder(Recorder&& o) noexcept
        : freed(std::exchange(o.freed, nullptr)), handles_when_freed(o.handles_when_freed) {}
    ~Recorder() override {
        if (freed != nullptr) {
            // The handles are stored before the counter goes up, so whoever sees the new count
            // also finds the matching number.
            handles_when_freed->store(live_handles());
            freed->fetch_add(1);
        }
    }
    void process_event(Event) const override {}
};

// Shares one runtime and one logged-in server among its tests, and checks after each test that the
// number of open handles is back where it began. A test that leaks a server, event or parameter
// handle therefore fails in TearDown.
class EventTest : public ::testing::Test {
  protected:
    // The order is fixed: the simulator must be loaded before the first SDK call, and the runtime
    // must exist before the log-in is awaited.
    static void SetUpTestSuite() {
        load_sim();
        runtime_ = new runtime::Runtime();
        auto created = API->new_server();
        ASSERT_TRUE(created);
        server_ = new sdk::Server(std::move(*created));
        ASSERT_TRUE(await(server_->login_local()));
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of creation, the server before the runtime.
        delete server_;
        delete runtime_;
    }
    void SetUp() override {
        sim("clear");
        sim("journal clear");
        // Taken after the faults are cleared and the count has settled, so that late releases of
        // an earlier test do not distort it.
        baseline_ = settled_handles();
    }
    void TearDown() override {
        sim("clear");
        // Polls instead of comparing once, because handles may be released on another thread
        // shortly after the test body ends.
        EXPECT_TRUE(eventually([&] { return live_handles() == baseline_; }))
            << live_handles() << " != " << baseline_;
    }

    // The next queued event, waiting a bounded time.
    static std::optional<Event> next(runtime::Receiver<Event>& rx) {
        std::optional<Event> got;
        // Polls the queue until an event is there or the time is up; in the second case the result
        // is empty and the caller's assertion fails.
        eventually([&] {
            auto r = rx.try_recv();
            if (r) {
                got.emplace(std::move(*r));
            }
            return got.has_value();
        });
        return got;
    }

    // Static because SetUpTestSuite has no fixture object to store them in. They are plain
    // pointers so that TearDownTestSuite decides when they are freed.
    static inline runtime::Runtime* runtime_ = nullptr;
    static inline sdk::Server* server_ = nullptr;
    unsigned baseline_ = 0;
};

TEST_F(EventTest, EveryKindOfEventReachesTheQueueWithItsParameters) {
    auto [sender, rx] = notifications::EventSender::new_channel();
    // Registers through a copy of the shared server object, so the guard has a reference of its
    // own and server_ stays usable.
    auto guard = sdk::Server(*server_).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard) << guard.error().debug();
    for (const unsigned type : {100001u, 100002u, 100005u, 100006u, 100202u, 100403u}) {
        SCOPED_TRACE(type);
        sim("event " + std::to_string(type) + " issuer {5e0f-issuer}");
        auto ev = next(rx);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->get_type(), type);
        EXPECT_FALSE(ev->get_type_string().empty());
        EXPECT_EQ(ev->get_issuer_uuid().value(), "{5e0f-issuer}");
        EXPECT_EQ(ev->get_params_count().value(), 0u);
        EXPECT_TRUE(ev->get_server());
    }
}

TEST_F(EventTest, ParameterValuesAreReadOnlyAsTheirOwnValueType) {
    hvx_test::LogCapture log("warn");
    auto [sender, rx] = notifications::EventSender::new_channel();
    auto guard = sdk::Server(*server_).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard);
    // Each parameter is given as name, type and value: vm_state has type 2 and value -7, note has
    // type 5 and a text.
    sim("event 100001 issuer {vm} param vm_state 2 -7 param note 5 text");
    auto ev = next(rx);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->get_params_count().value(), 2u);

    auto state = ev->get_param(0);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->get_name().value(), "vm_state");
    EXPECT_EQ(sdk::get_event_param_value<std::int32_t>(*state).value(), -7);

    // Forgets the conversion made for the first parameter, so that the check for no conversion
    // below concerns the second alone.
    sim("journal clear");
    auto note = ev->get_param(1);
    ASSERT_TRUE(note);
    // Type 5 does not fit the type 2 expected for an int32, so the read is refused before the
    // conversion function of the SDK is called.
    auto wrong = sdk::get_event_param_value<std::int32_t>(*note);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Error::invalid_handle());
    EXPECT_EQ(
        log.matching("Invalid event value is requested with incorrect param type: 5 != expected 2")
            .size(),
        1u);
    EXPECT_TRUE(journal("HvxEvtPrm_ToInt32").empty());

    // Now the question for the type fails itself. The caller must get the SDK's code and not the
    // error for a wrong type.
    sim("fail HvxEvtPrm_GetType " + kCodeText + " once");
    auto refused = sdk::get_event_param_value<std::int32_t>(*note);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::result(kCode));
    EXPECT_EQ(log.matching("HVX_SDK: HvxEvtPrm_GetType() failed: ").size(), 1u);
    // Still 1 from the mismatch above: the refused type query has not added another such line.
    EXPECT_EQ(log.matching("Invalid event value").size(), 1u) << "no second ERROR line";

    // The event has two parameters, so index 9 lies beyond the end.
    auto beyond = ev->get_param(9);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(log.matching("HVX_SDK: HvxEvent_GetParam() failed: ").size(), 1u);
}

TEST_F(EventTest, GuardFreesTheProcessorBeforeItsServerReference) {
    std::atomic<int> freed{0};
    std::atomic<unsigned> handles_when_freed{0};
    {
        auto guard =
            sdk::Server(*server_).register_event_processor(Recorder(&freed, &handles_when_freed));
        ASSERT_TRUE(guard);
        // One more than the baseline: the temporary server object is gone and the guard's
        // reference remains.
        EXPECT_EQ(live_handles(), baseline_ + 1);  // the guard's server reference
        EXPECT_EQ(journal("HvxSrv_RegEventHandler").size(), 1u);
    }
    // Exactly 1, so the objects emptied by moves were not counted.
    EXPECT_EQ(freed.load(), 1);
    // When the processor was destroyed the count still included the guard's reference. The
    // processor may therefore use the server until its own end.
    EXPECT_EQ(handles_when_freed.load(), baseline_ + 1)
        << "the server reference outlives the processor";
    EXPECT_EQ(journal("HvxSrv_UnregEventHandler").size(), 1u);
}

// Covers both refusals, which have opposite results. After a refused registration the SDK does not
// know the processor and it is freed; after a refused unregistration the SDK still holds its
// address and it must live on.
TEST_F(EventTest, RefusedRegistrationAndUnregistration) {
    hvx_test::LogCapture log("warn");
    std::atomic<int> freed{0};
    std::atomic<unsigned> at{0};

    sim("fail HvxSrv_RegEventHandler " + kCodeText + " once");
    auto refused = sdk::Server(*server_).register_event_processor(Recorder(&freed, &at));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::result(kCode));
    EXPECT_EQ(freed.load(), 1) << "a refused registration frees the processor at once";
    EXPECT_EQ(live_handles(), baseline_);
    EXPECT_EQ(log.matching("HVX_SDK: HvxSrv_RegEventHandler() failed: ").size(), 1u);

    // Set back to 0, since the refused registration above has already counted one.
    freed = 0;
    std::string reason;
    const Recorder* kept = nullptr;
    try {
        auto registered = sdk::Server(*server_).register_event_processor(Recorder(&freed, &at));
        ASSERT_TRUE(registered);
        auto guard = std::move(*registered);  // its drop may raise: held as a plain local
        // Remembered while the guard still exists, because the test needs the address later to
        // free the processor.
        kept = &guard.processor();
        // Set after the registration, so the fault hits the guard's destructor at the end of the
        // block, and the exception from there is caught below.
        sim("fail HvxSrv_UnregEventHandler " + kCodeText + " once");
    } catch (const runtime::FatalError& e) {
        reason = e.message();
    }
    EXPECT_EQ(reason, "REASON: " + Error::result(kCode).debug());
    EXPECT_EQ(freed.load(), 0) << "the SDK may still call the processor: it stays allocated";
    EXPECT_EQ(log.matching("HVX_SDK: HvxSrv_UnregEventHandler() failed: ").size(), 1u);
    // A late event still finds a live processor.
    sim("event 100202");
    // Gives the late event time to reach the processor before it is unregistered and deleted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The test's own clean-up of what the agent keeps for good.
    ASSERT_EQ(binding::HVX_SDK->HvxSrv_UnregEventHandler(
                  server_->raw(), &sdk::event_handler,
                  const_cast<EventProcessor*>(static_cast<const EventProcessor*>(kept))),
              0);
    // Possible just after the unregistration above has succeeded; before that the SDK could still
    // call into freed memory. The destructor also writes to freed and at, which are still in
    // scope.
    delete kept;
}

TEST_F(EventTest, EventsThatCanNoLongerBeDeliveredAreReleasedAtOnce) {
    auto [sender, rx] = notifications::EventSender::new_channel();
    auto guard = sdk::Server(*server_).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard);
    sim("event 100002");
    sim("event 100005");
    // Both events must be in the queue before the receiver goes, otherwise the test would not
    // cover events released from a queue.
    ASSERT_TRUE(eventually([&] { return rx.size() == 2; }));
    { auto gone = std::move(rx); }  // the queued events go with the receiver
    sim("event 100006");            // refused by the queue, released by the sender
    // What remains above the baseline is the guard's server reference; none of the three events is
    // still held.
    EXPECT_TRUE(eventually([&] { return live_handles() == baseline_ + 1; })) << live_handles();
}

TEST_F(EventTest, CallbackLogsAndReleasesEveryKindOfHandle) {
    hvx_test::LogCapture log("korb_agent::hvx::sdk=debug");
    auto [sender, rx] = notifications::EventSender::new_channel();
    auto guard = sdk::Server(*server_).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard);

    // A job of this server object reaches the event callback too: logged and released.
    ASSERT_TRUE(await(server_->get_config<test::AnyServerConfig>()));
    // The callback may run on another thread after the job's result has arrived, so its line is
    // waited for.
    ASSERT_TRUE(eventually([&] { return !log.matching("process job 0x").empty(); }));
    EXPECT_EQ(log.matching("Job op code ").size(), 1u);
    EXPECT_EQ(log.matching("Job result_handle 0x").size(), 1u);
    EXPECT_EQ(log.matching("process job 0x").size(), 1u);

    // A handle of another type, and an event without a processor: the callback owns the
    // reference it is given and answers 0.
    ASSERT_EQ(binding::HVX_SDK->HvxHandle_AddRef(server_->raw()), 0);
    // The reference added just before is the one the callback releases. Without it the callback
    // would use up the reference that belongs to server_.
    EXPECT_EQ(sdk::event_handler(server_->raw(), nullptr), 0);
    EXPECT_EQ(log.matching("Unknown type! " + std::to_string(HVX_HANDLE_TYPE_SERVER)).size(), 1u);
    sim("event 100202");
    auto ev = next(rx);
    ASSERT_TRUE(ev);
    ASSERT_EQ(binding::HVX_SDK->HvxHandle_AddRef(ev->raw()), 0);
    // The count is taken first because the event's normal delivery has already logged a line; the
    // direct call without a processor must not add one.
    const auto processed = log.matching("process event ").size();
    EXPECT_EQ(sdk::event_handler(ev->raw(), nullptr), 0);
    EXPECT_EQ(log.matching("process event ").size(), processed);
    EXPECT_FALSE(log.matching("HvxDbg_GetHandlesNum ->  0 ").empty());
}

// A new server object registers the callback as part of its making. When that is refused, the
// handle already obtained has to be freed once, and the caller gets the SDK's code.
TEST_F(EventTest, NewServerReleasesTheObjectWhenTheCallbackIsRefused) {
    sim("fail HvxSrv_RegEventHandler " + kCodeText + " once");
    auto server = API->new_server();
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), Error::result(kCode));
    EXPECT_EQ(journal("HvxHandle_Free").size(), 1u);
}

// A home directory with a trailing slash, the root included, is used as it is, and one without
// gets a slash, so the path never has two in a row.
TEST(SshKeyTest, PathHasOneSeparatorAfterTheHomeDirectory) {
    EXPECT_EQ(sdk::ssh_public_key_path("/"), "/.qz/keys/id_rsa.pub");
    EXPECT_EQ(sdk::ssh_public_key_path("/home/op"), "/home/op/.qz/keys/id_rsa.pub");
    EXPECT_EQ(sdk::ssh_public_key_path("/home/op/"), "/home/op/.qz/keys/id_rsa.pub");
}

TEST_F(EventTest, RemoteLoginGoesOnWithAnEmptyKeyWhenTheKeyCannotBeRead) {
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/";
    // With a key file present the read could succeed and the warnings expected below would not
    // appear, so the test is skipped.
    if (::access(sdk::ssh_public_key_path(home).c_str(), F_OK) == 0) {
        GTEST_SKIP() << "this user has a key file";
    }
    hvx_test::LogCapture log("warn");
    // The outcome of the log-in does not matter here; the test looks at the warnings and at the
    // arguments that reached the SDK.
    auto login = await(server_->login_remote("root", "target.example", 22));
    (void)login;
    EXPECT_EQ(log.matching("Failed to read SSH public key from \"").size(), 1u);
    EXPECT_EQ(log.matching("Failed to load SSH public key: Result(HvxError: -2147483639(").size(),
              1u);
    const auto calls = journal("HvxSrv_LoginEx");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("\"target.example\", \"root\", \"\", NULL, 22, 0, 2, 16388"),
              std::string::npos)
        << calls[0];

    // The length is given because the text contains a zero byte; without it the string would end
    // after "a". A C string cannot carry such a name, so it is refused with invalid_string.
    auto bad_host = await(server_->login_remote("root", std::string("a\0b", 3), 22));
    ASSERT_FALSE(bad_host);
    EXPECT_EQ(bad_host.error(), Error::invalid_string());
    // Still the one call from the first log-in: the bad host name was stopped before it reached
    // the SDK.
    EXPECT_EQ(journal("HvxSrv_LoginEx").size(), 1u);
}

}  // namespace
