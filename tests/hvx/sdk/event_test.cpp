// Units: agent/hvx/sdk/event.hpp, sdk/api.hpp (start and stop), sdk/server.hpp (log-in and the
// SSH key) and agent/hvx/notifications/event_sender.hpp (the event bridge).
// The Api object's start and stop, SDK events through the event bridge, and the server
// object's log-in paths, on the simulated host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "tests/hvx/job/test_wrappers.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"
#include "tests/support/temp_path.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using namespace hvx_api_test;
using job::JobFuture;
using korb_test::await_job;
using sdk::API;
using sdk::Event;
using sdk::EventProcessor;

constexpr HvxResult kEventFailure = static_cast<HvxResult>(0x80000003u);  // -2147483645
const std::string kEventFailureText = std::to_string(kEventFailure);

// ---- start and stop, each in a process of its own -------------------------------------------

// Sends the log of a child process to `path` at `filter`.
void log_to(const std::string& path, const char* filter) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> complaints;
    log::install_for_testing(log::Filter::parse(filter, complaints), fd);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removes the children's logs when the test ends. Not earlier: a death test's child runs the
// test body again up to its own case and reads the logs of the cases before it.
struct ChildLogs {
    std::vector<std::string> paths;
    ~ChildLogs() {
        for (const auto& p : paths) {
            std::remove(p.c_str());
        }
    }
};

std::string child_log(const std::string& name) {
    // In a directory of this run's own, so that several runs of the binary may go on at once. A
    // death test's child runs the binary again: it inherits the directory through the
    // environment; the test process removes it at its end.
    static const std::string dir = [] {
        if (const char* inherited = std::getenv("KORB_TEST_CHILD_LOGS")) {
            return std::string(inherited);
        }
        static const korb_test::TempDir own("hvx_api_child_logs");
        ::setenv("KORB_TEST_CHILD_LOGS", own.path().c_str(), 1);
        return own.path();
    }();
    return dir + "/" + name + ".log";
}

struct InitCase {
    const char* name;
    std::vector<std::string> rules;
    int status;                      // the exit status of the child
    std::vector<std::string> calls;  // HvxApi_Init calls, when the Api was created
    const char* line;                // expected in the log, if any
};

TEST(ApiTest, InitRetriesOnlyTheUnsupportedVersionAndEndsTheProcessOnFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
    ChildLogs logs;
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = child_log(c.name);
        logs.paths.push_back(path);
        EXPECT_EXIT(
            {
                korb_test::SimControl& sim = korb_test::load_sim_into_table();
                log_to(path, "error");
                for (const auto& rule : c.rules) {
                    sim.run(rule);
                }
                sim.run("journal clear");
                auto api = sdk::Api::create();
                std::vector<std::string> seen = sim.journal("HvxApi_Init");
                const auto logging = sim.journal("HvxApi_SwitchConsoleLogging");
                std::_Exit(seen == c.calls &&
                                   logging ==
                                       std::vector<std::string>{"HvxApi_SwitchConsoleLogging(0)"}
                               ? 0
                               : 7);
            },
            ::testing::ExitedWithCode(c.status), "");
        const std::string log = read_file(path);
        if (c.status != 0) {
            EXPECT_NE(log.find("HVX_SDK: HvxApi_Init() failed: HvxError: "), std::string::npos)
                << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

TEST(ApiTest, DeinitReportsTheHandlesStillOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int servers;
        const char* rule;
        const char* line;
    } cases[] = {
        {"deinit_none", 0, nullptr, "TRACE"},
        {"deinit_two", 2, nullptr, "WARN"},
        {"deinit_count_refused", 0, "fail HvxDbg_GetHandlesNum -2147483645 once", "WARN"},
    };
    const char* expected[] = {
        "HVX_SDK: HvxDbg_GetHandlesNum() -> 0",
        "HVX_SDK: not all handles were freed: 2",
        "HVX_SDK: HvxDbg_GetHandlesNum() failed: -2147483645",
    };
    ChildLogs logs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = child_log(c.name);
        logs.paths.push_back(path);
        EXPECT_EXIT(
            {
                korb_test::SimControl& sim = korb_test::load_sim_into_table();
                auto api = sdk::Api::create();
                std::vector<sdk::Server> held;
                for (int s = 0; s < c.servers; ++s) {
                    held.push_back(*api->new_server());
                }
                if (c.rule != nullptr) {
                    sim.run(c.rule);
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
        EXPECT_NE(log.rfind(c.line, at), std::string::npos) << log;
        EXPECT_NE(log.find("hvx_sdk.HvxSrv_Deinit ->  0"), std::string::npos) << log;
    }
}

// The SDK is marked de-initialised before HvxApi_Deinit runs: a callback that is still running
// while the library tears down (the library waits for it) already sees the mark, so nothing it
// releases reaches the SDK.
TEST(ApiTest, SdkIsMarkedDeinitialisedBeforeItsDeinitialisationRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            korb_test::SimControl& sim = korb_test::load_sim_into_table();
            auto api = sdk::Api::create();
            HvxHandle raw = nullptr;
            if (binding::HVX_SDK->HvxSrv_Create(&raw) != 0) {
                std::_Exit(2);
            }
            // 1: the callback runs; 2: it saw the mark; 3: it gave up waiting for it.
            static std::atomic<int> state{0};
            auto callback = +[](HvxHandle h, void*) -> HvxResult {
                binding::HVX_SDK->HvxHandle_Free(h);
                state = 1;
                korb_test::eventually([] { return binding::sdk_deinitialised(); },
                                      std::chrono::seconds(5));
                state = binding::sdk_deinitialised() ? 2 : 3;
                return 0;
            };
            if (binding::HVX_SDK->HvxSrv_RegEventHandler(raw, callback, nullptr) != 0) {
                std::_Exit(2);
            }
            sim.run("event 100202");
            korb_test::eventually([] { return state.load() != 0; });
            api->deinit();
            std::_Exit(state.load() == 2 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// An event processor still registered when the SDK was de-initialised calls nothing when its
// guard goes: a fatal error, reported, that ends the process with status 101 on the main
// thread and only the task on a worker; never std::terminate.
TEST(ApiTest, GuardAliveAtDeinitialisationFollowsTheFatalConventions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool in_task;
        int status;
        const char* report;
    } cases[] = {
        {"main thread", false, 101,
         "fatal error in thread 'main' at .*event processor still registered when the SDK was "
         "de-initialised"},
        {"task", true, 0,
         "\\(task 'holder'\\) at .*event processor still registered when the SDK was "
         "de-initialised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                korb_test::load_sim_into_table();
                runtime::Runtime rt;
                auto api = sdk::Api::create();
                auto server = api->new_server();
                if (!server) {
                    std::_Exit(2);
                }
                auto channel = notifications::EventSender::new_channel();
                auto guard =
                    sdk::Server(*server).register_event_processor(std::move(std::get<0>(channel)));
                if (!guard) {
                    std::_Exit(2);
                }
                api->deinit();
                if (c.in_task) {
                    auto task = runtime::spawn(
                        "holder", []([[maybe_unused]] auto held) -> boost::asio::awaitable<void> {
                            co_return;
                        }(std::move(*guard)));
                    (void)korb_test::block_on(task.join());
                } else {
                    std::optional<std::decay_t<decltype(*guard)>> held;
                    held.emplace(std::move(*guard));
                    held.reset();
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(c.status), c.report);
    }
}

// The agent's own event callback still running when the stop de-initialises the SDK finishes
// its calls first: the de-initialisation waits for it, so the library answers it to the end.
// Its processor waits for the mark, then watches for a second whether the library refuses a
// call (it would, at once, were HvxApi_Deinit already running).
TEST(ApiTest, DeinitialisationWaitsForARunningCallback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            korb_test::SimControl& sim = korb_test::load_sim_into_table();
            auto api = sdk::Api::create();
            auto server = api->new_server();
            if (!server) {
                std::_Exit(2);
            }
            // 1: the callback runs; 2: it saw the mark and the library answered throughout;
            // 3: the library refused a call inside it; 4: it never saw the mark.
            static std::atomic<int> state{0};
            struct Watcher final : EventProcessor {
                void process_event(Event) const override {
                    state = 1;
                    if (!korb_test::eventually([] { return binding::sdk_deinitialised(); },
                                               std::chrono::seconds(5))) {
                        state = 4;
                        return;
                    }
                    const bool refused = korb_test::eventually(
                        [] {
                            std::uint32_t n = 0;
                            return binding::HVX_SDK->HvxDbg_GetHandlesNum(&n, 0) != 0;
                        },
                        std::chrono::seconds(1));
                    state = refused ? 3 : 2;
                }
            };
            auto guard = sdk::Server(*server).register_event_processor(Watcher{});
            if (!guard) {
                std::_Exit(2);
            }
            sim.run("event 100202");
            korb_test::eventually([] { return state.load() != 0; });
            api->deinit();
            // The guard outlives the SDK on purpose: the process ends before it goes.
            std::_Exit(state.load() == 2 ? 0 : 10 + state.load());
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- events and the server object ------------------------------------------------------------

// A processor that tells when it is freed and what the SDK still held at that moment.
struct Recorder final : EventProcessor {
    std::atomic<int>* freed;
    std::atomic<unsigned>* handles_when_freed;
    Recorder(std::atomic<int>* f, std::atomic<unsigned>* h) : freed(f), handles_when_freed(h) {}
    Recorder(Recorder&& o) noexcept
        : freed(std::exchange(o.freed, nullptr)), handles_when_freed(o.handles_when_freed) {}
    ~Recorder() override {
        if (freed != nullptr) {
            handles_when_freed->store(korb_test::SimControl::in_process().live_handles());
            freed->fetch_add(1);
        }
    }
    void process_event(Event) const override {}
};

class EventTest : public korb_test::SimHostTest {
  protected:
    // The next queued event: every callback has run once the simulated SDK is idle.
    static std::optional<Event> next(runtime::Receiver<Event>& rx) {
        sim().idle();
        auto r = rx.try_recv();
        if (!r) {
            return std::nullopt;
        }
        return std::optional<Event>(std::move(*r));
    }
    static unsigned live_handles() { return sim().live_handles(); }
    static std::vector<std::string> journal(const std::string& entry_point) {
        return sim().journal(entry_point);
    }
};

TEST_F(EventTest, EveryKindOfEventReachesTheQueueWithItsParameters) {
    auto [sender, rx] = notifications::EventSender::new_channel();
    auto guard = sdk::Server(server()).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard) << guard.error().debug();
    for (const unsigned type : {100001u, 100002u, 100005u, 100006u, 100202u, 100403u}) {
        SCOPED_TRACE(type);
        sim().run("event " + std::to_string(type) + " issuer {5e0f-issuer}");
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
    korb_test::LogCapture log("warn");
    auto [sender, rx] = notifications::EventSender::new_channel();
    auto guard = sdk::Server(server()).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard);
    sim().run("event 100001 issuer {vm} param vm_state 2 -7 param note 5 text");
    auto ev = next(rx);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->get_params_count().value(), 2u);

    auto state = ev->get_param(0);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->get_name().value(), "vm_state");
    EXPECT_EQ(sdk::get_event_param_value<std::int32_t>(*state).value(), -7);

    sim().run("journal clear");
    auto note = ev->get_param(1);
    ASSERT_TRUE(note);
    auto wrong = sdk::get_event_param_value<std::int32_t>(*note);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Error::invalid_handle());
    EXPECT_EQ(
        log.matching("Invalid event value is requested with incorrect param type: 5 != expected 2")
            .size(),
        1u);
    EXPECT_TRUE(journal("HvxEvtPrm_ToInt32").empty());

    sim().run("fail HvxEvtPrm_GetType " + kEventFailureText + " once");
    auto refused = sdk::get_event_param_value<std::int32_t>(*note);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::result(kEventFailure));
    EXPECT_EQ(log.matching("HVX_SDK: HvxEvtPrm_GetType() failed: ").size(), 1u);
    EXPECT_EQ(log.matching("Invalid event value").size(), 1u) << "no second ERROR line";

    auto beyond = ev->get_param(9);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(log.matching("HVX_SDK: HvxEvent_GetParam() failed: ").size(), 1u);
}

TEST_F(EventTest, GuardFreesTheProcessorBeforeItsServerReference) {
    std::atomic<int> freed{0};
    std::atomic<unsigned> handles_when_freed{0};
    {
        auto guard =
            sdk::Server(server()).register_event_processor(Recorder(&freed, &handles_when_freed));
        ASSERT_TRUE(guard);
        EXPECT_EQ(live_handles(), baseline() + 1);  // the guard's server reference
        EXPECT_EQ(journal("HvxSrv_RegEventHandler").size(), 1u);
    }
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(handles_when_freed.load(), baseline() + 1)
        << "the server reference outlives the processor";
    EXPECT_EQ(journal("HvxSrv_UnregEventHandler").size(), 1u);
}

TEST_F(EventTest, RefusedRegistrationAndUnregistration) {
    korb_test::LogCapture log("warn");
    std::atomic<int> freed{0};
    std::atomic<unsigned> at{0};

    sim().run("fail HvxSrv_RegEventHandler " + kEventFailureText + " once");
    auto refused = sdk::Server(server()).register_event_processor(Recorder(&freed, &at));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::result(kEventFailure));
    EXPECT_EQ(freed.load(), 1) << "a refused registration frees the processor at once";
    EXPECT_EQ(live_handles(), baseline());
    EXPECT_EQ(log.matching("HVX_SDK: HvxSrv_RegEventHandler() failed: ").size(), 1u);

    freed = 0;
    std::string reason;
    const Recorder* kept = nullptr;
    try {
        auto registered = sdk::Server(server()).register_event_processor(Recorder(&freed, &at));
        ASSERT_TRUE(registered);
        auto guard = std::move(*registered);  // its drop may raise: held as a plain local
        kept = &guard.processor();
        sim().run("fail HvxSrv_UnregEventHandler " + kEventFailureText + " once");
    } catch (const runtime::FatalError& e) {
        reason = e.message();
    }
    EXPECT_EQ(reason, "REASON: " + Error::result(kEventFailure).debug());
    EXPECT_EQ(freed.load(), 0) << "the SDK may still call the processor: it stays allocated";
    EXPECT_EQ(log.matching("HVX_SDK: HvxSrv_UnregEventHandler() failed: ").size(), 1u);
    // A late event still finds a live processor.
    sim().run("event 100202");
    sim().idle();
    // The test's own clean-up of what the agent keeps for good.
    ASSERT_EQ(binding::HVX_SDK->HvxSrv_UnregEventHandler(
                  server().raw(), &sdk::event_handler,
                  const_cast<EventProcessor*>(static_cast<const EventProcessor*>(kept))),
              0);
    delete kept;
}

TEST_F(EventTest, EventsThatCanNoLongerBeDeliveredAreReleasedAtOnce) {
    auto [sender, rx] = notifications::EventSender::new_channel();
    auto guard = sdk::Server(server()).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard);
    sim().run("event 100002");
    sim().run("event 100005");
    sim().idle();
    ASSERT_EQ(rx.size(), 2u);
    { auto gone = std::move(rx); }  // the queued events go with the receiver
    sim().run("event 100006");      // refused by the queue, released by the sender
    sim().idle();
    EXPECT_EQ(live_handles(), baseline() + 1);  // the guard's server reference
}

TEST_F(EventTest, CallbackLogsAndReleasesEveryKindOfHandle) {
    korb_test::LogCapture log("korb_agent::hvx::sdk=debug");
    auto [sender, rx] = notifications::EventSender::new_channel();
    auto guard = sdk::Server(server()).register_event_processor(std::move(sender));
    ASSERT_TRUE(guard);

    // A job of this server object reaches the event callback too: logged and released.
    ASSERT_TRUE(await_job(server().get_config<test::AnyServerConfig>()));
    sim().idle();
    EXPECT_EQ(log.matching("Job op code ").size(), 1u);
    EXPECT_EQ(log.matching("Job result_handle 0x").size(), 1u);
    EXPECT_EQ(log.matching("process job 0x").size(), 1u);

    // A handle of another type, and an event without a processor: the callback owns the
    // reference it is given and answers 0.
    ASSERT_EQ(binding::HVX_SDK->HvxHandle_AddRef(server().raw()), 0);
    EXPECT_EQ(sdk::event_handler(server().raw(), nullptr), 0);
    EXPECT_EQ(log.matching("Unknown type! " + std::to_string(HVX_HANDLE_TYPE_SERVER)).size(), 1u);
    sim().run("event 100202");
    auto ev = next(rx);
    ASSERT_TRUE(ev);
    ASSERT_EQ(binding::HVX_SDK->HvxHandle_AddRef(ev->raw()), 0);
    const auto processed = log.matching("process event ").size();
    EXPECT_EQ(sdk::event_handler(ev->raw(), nullptr), 0);
    EXPECT_EQ(log.matching("process event ").size(), processed);
    EXPECT_FALSE(log.matching("HvxDbg_GetHandlesNum ->  0 ").empty());
}

TEST_F(EventTest, NewServerReleasesTheObjectWhenTheCallbackIsRefused) {
    sim().run("fail HvxSrv_RegEventHandler " + kEventFailureText + " once");
    auto server = API->new_server();
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), Error::result(kEventFailure));
    EXPECT_EQ(journal("HvxHandle_Free").size(), 1u);
}

TEST(SshKeyTest, PathHasOneSeparatorAfterTheHomeDirectory) {
    EXPECT_EQ(sdk::ssh_public_key_path("/"), "/.qz/keys/id_rsa.pub");
    EXPECT_EQ(sdk::ssh_public_key_path("/home/op"), "/home/op/.qz/keys/id_rsa.pub");
    EXPECT_EQ(sdk::ssh_public_key_path("/home/op/"), "/home/op/.qz/keys/id_rsa.pub");
}

TEST_F(EventTest, RemoteLoginGoesOnWithAnEmptyKeyWhenTheKeyCannotBeRead) {
    // A home directory without a key file, in the place of the user's own.
    const korb_test::TempDir home("korb_key_home");
    sdk::set_ssh_key_home_for_testing(home.path());
    korb_test::LogCapture log("warn");
    auto login = await_job(server().login_remote("root", "target.example", 22));
    (void)login;
    sdk::set_ssh_key_home_for_testing(std::nullopt);
    EXPECT_EQ(log.matching(std::string("Failed to read SSH public key from \"") + home.path() +
                           "/.qz/keys/id_rsa.pub\": No such file or directory")
                  .size(),
              1u);
    EXPECT_EQ(log.matching("Failed to load SSH public key: Result(HvxError: -2147483639(").size(),
              1u);
    const auto calls = journal("HvxSrv_LoginEx");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("\"target.example\", \"root\", \"\", NULL, 22, 0, 2, 16388"),
              std::string::npos)
        << calls[0];

    auto bad_host = await_job(server().login_remote("root", std::string("a\0b", 3), 22));
    ASSERT_FALSE(bad_host);
    EXPECT_EQ(bad_host.error(), Error::invalid_string());
    EXPECT_EQ(journal("HvxSrv_LoginEx").size(), 1u);
}

}  // namespace
