// Awaiting SDK jobs on the simulated host: completion before the first status read, between
// the two reads and after parking; every return code and result shape; cancellation; the
// poisoned registry.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/api.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "tests/hvx/job/test_wrappers.hpp"
#include "tests/support/fail_each_call.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent;
using namespace korb_agent::hvx;
using namespace hvx_api_test;
using job::JobFuture;
using korb_test::await_job;
using korb_test::block_on;
using korb_test::eventually;
using sdk::API;

constexpr HvxResult kCode = static_cast<HvxResult>(0x80000003u);  // -2147483645

class JobFutureTest : public korb_test::SimHostTest {
  protected:
    // The simulated library's count of live handles.
    static unsigned live_handles() { return sim().live_handles(); }
};

struct ListCase {
    const char* name;
    std::vector<std::string> rules;
    std::optional<Error> error;  // none: the full list
    bool empty = false;
};

TEST_F(JobFutureTest, ListJobAnswersEveryOutcomeAndReleasesEverything) {
    auto all = await_job(server().get_vms_list<test::AnyVm>());
    ASSERT_TRUE(all);
    const std::size_t vms = all->size();
    all = korb::unexpected(Error::job_lost());
    ASSERT_GE(vms, 3u) << "the default scenario has a few VMs";
    const std::string code = std::to_string(kCode);
    const ListCase cases[] = {
        {"plain", {}, std::nullopt},
        {"finished between the two reads", {"job get-vm-list finish-on-status 2"}, std::nullopt},
        {"parked, then woken", {"job get-vm-list delay 30"}, std::nullopt},
        {"return code", {"job get-vm-list rc " + code}, Error::result(kCode)},
        {"lost", {"job get-vm-list lost"}, Error::job_lost()},
        {"no parameters", {"job get-vm-list result-empty"}, std::nullopt, true},
        {"third object of another type",
         {"job get-vm-list result-wrong-type 2"},
         Error::invalid_handle()},
        {"result unreadable", {"fail HvxJob_GetResult " + code + " once"}, Error::result(kCode)},
        {"by-index read refused",
         {"fail HvxResult_GetParamByIndex " + code + " nth 2"},
         Error::result(kCode)},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim().run("clear");
        for (const auto& rule : c.rules) {
            sim().run(rule);
        }
        auto list = await_job(server().get_vms_list<test::AnyVm>());
        if (c.error) {
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error(), *c.error) << list.error().debug();
        } else {
            ASSERT_TRUE(list) << list.error().debug();
            EXPECT_EQ(list->size(), c.empty ? 0u : vms);
        }
        list = korb::unexpected(Error::job_lost());  // release the objects before counting
        sim().idle();
        EXPECT_EQ(live_handles(), baseline());
    }
}

// Every SDK call of a list job, failed in turn: the wait answers that call's code, and nothing
// is left behind (the loop checks the handles; the fixture the parked waits).
TEST_F(JobFutureTest, ListJobAnswersTheCodeOfWhicheverSdkCallFails) {
    std::vector<std::string> failed;
    const unsigned runs = korb_test::fail_each_sdk_call(sim(), [&](const korb_test::SdkCall* c) {
        auto list = await_job(server().get_vms_list<test::AnyVm>());
        if (c == nullptr) {
            EXPECT_TRUE(list) << list.error().debug();
            return;
        }
        failed.push_back(c->entry_point);
        ASSERT_FALSE(list) << c->describe();
        EXPECT_EQ(list.error(), Error::result(c->code)) << c->describe();
        EXPECT_EQ(API->job_wakers().size(), 0u) << c->describe();
    });
    // The job's start, its result, and each object of the list.
    EXPECT_GE(runs, 5u);
    EXPECT_EQ(failed.front(), "HvxSrv_GetVmListEx");
    EXPECT_NE(std::find(failed.begin(), failed.end(), "HvxJob_GetResult"), failed.end());
    EXPECT_NE(std::find(failed.begin(), failed.end(), "HvxResult_GetParamByIndex"), failed.end());
}

TEST_F(JobFutureTest, StatusIsReadOnceWhenFinishedAndTwiceWhenItFinishesBetweenTheReads) {
    // A server object without the job-completion callback: these jobs must be answered without
    // ever parking, and the only status reads are the awaiting side's.
    HvxHandle raw = nullptr;
    ASSERT_EQ(binding::HVX_SDK->HvxSrv_Create(&raw), 0);
    const sdk::Server quiet{UntypedHandle(raw)};
    auto login = quiet.login_local();
    sim().idle();  // the job has ended, and nobody was told
    ASSERT_TRUE(await_job(std::move(login)));
    struct Case {
        const char* name;
        const char* rule;
        std::size_t reads;
    } cases[] = {
        {"finished before the first read", nullptr, 1},
        {"finished under the lock", "job get-srv-config finish-on-status 2", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().run("clear");
        if (c.rule != nullptr) {
            sim().run(c.rule);
        }
        auto future = quiet.get_config<test::AnyServerConfig>();
        sim().idle();  // without a rule the job has ended; with it, it waits for a status read
        sim().run("journal clear");
        auto config = await_job(std::move(future));
        ASSERT_TRUE(config) << config.error().debug();
        EXPECT_EQ(sim().journal("HvxJob_GetStatus").size(), c.reads);
        EXPECT_EQ(API->job_wakers().size(), 0u);
    }
    auto logoff = quiet.logoff();
    sim().idle();
    EXPECT_TRUE(await_job(std::move(logoff)));
}

TEST_F(JobFutureTest, OneObjectJobChecksTheHandleTypeAndReportsARefusedRead) {
    korb_test::LogCapture log("warn");
    auto right = await_job(server().get_config<test::AnyServerConfig>());
    EXPECT_TRUE(right);
    right = korb::unexpected(Error::job_lost());
    auto wrong = await_job(server().get_config<test::AnyVm>());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Error::invalid_handle());
    EXPECT_TRUE(log.matching("HVX_SDK:").empty()) << "a type mismatch is not logged";

    sim().run("fail HvxResult_GetParam " + std::to_string(kCode) + " once");
    auto refused = await_job(server().get_config<test::AnyServerConfig>());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::result(kCode));
    EXPECT_EQ(log.matching("HVX_SDK: HvxResult_GetParam() failed: HvxError: -2147483645(").size(),
              1u);
}

TEST_F(JobFutureTest, LoginAndLogoffJobsAnswerTheirCodes) {
    // This server object is logged in already: the SDK answers the local log-in with
    // "already connected", which the caller treats as logged in.
    auto again = await_job(server().login_local());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error::result(HVX_ERR_ALREADY_CONNECTED));

    auto other = API->new_server();
    ASSERT_TRUE(other);
    auto login = await_job(other->login_local());
    EXPECT_TRUE(login) << login.error().debug();
    login = korb::unexpected(Error::job_lost());
    EXPECT_TRUE(await_job(other->logoff()));
}

TEST_F(JobFutureTest, TextWithANulFailsTheJobWithoutReachingTheSdk) {
    auto config = await_job(server().get_vm_config<test::AnyVm>(std::string("{abc\0def}", 9)));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), Error::invalid_string());
    EXPECT_TRUE(sim().journal("HvxSrv_GetVmConfig").empty());
}

TEST_F(JobFutureTest, GetVmConfigPassesTheIdAndItsLength) {
    auto all = await_job(server().get_vms_list<test::AnyVm>());
    ASSERT_TRUE(all && !all->empty());
    // Exactly as the host names it: the operation passes the identifier through unchanged.
    std::uint32_t size = 0;
    ASSERT_EQ(binding::HVX_SDK->HvxVmCfg_GetUuid(all->front().raw(), nullptr, &size), 0);
    std::string id(size, '\0');
    ASSERT_EQ(binding::HVX_SDK->HvxVmCfg_GetUuid(all->front().raw(), id.data(), &size), 0);
    id.resize(id.find('\0'));
    all = korb::unexpected(Error::job_lost());
    auto config = await_job(server().get_vm_config<test::AnyVm>(id));
    EXPECT_TRUE(config) << config.error().debug();
    const auto calls = sim().journal("HvxSrv_GetVmConfig");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("\"" + id + "\", " + std::to_string(id.size())), std::string::npos)
        << calls[0];
}

TEST_F(JobFutureTest, CancelledWaitRemovesItsEntryAndReleasesTheJob) {
    sim().run("job get-vm-list hang");
    auto task = runtime::spawn("parked", server().get_vms_list<test::AnyVm>().wait());
    ASSERT_TRUE(eventually([] { return API->job_wakers().size() == 1; }));
    task.abort();
    auto joined = block_on(task.join());
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
    EXPECT_EQ(API->job_wakers().size(), 0u);
    // The job goes on in the SDK; only the agent's reference is gone (checked in TearDown).
}

TEST_F(JobFutureTest, DroppedFutureReleasesItsJobWithoutLocking) {
    {
        auto future = server().get_vms_list<test::AnyVm>();
        EXPECT_GT(live_handles(), baseline());
    }
    EXPECT_EQ(API->job_wakers().size(), 0u);
}

TEST_F(JobFutureTest, CallbackForAJobNobodyAwaitsWakesNothing) {
    auto future = server().get_config<test::AnyServerConfig>();
    // The SDK reports the job on its own thread; nobody waits, the callback only releases.
    sim().idle();
    EXPECT_EQ(API->job_wakers().size(), 0u);
    EXPECT_TRUE(await_job(std::move(future)));
}

// Jobs that end while their waits' context runs nothing: the first wake-up is posted to the
// context and the others queue behind it; once the context runs, every wait resumes with its
// value. A context destroyed instead takes its waits with it, and their jobs are released.
TEST_F(JobFutureTest, WakeUpsQueueBehindTheFirstAndGoWithTheirContext) {
    constexpr int kWaits = 16;
    for (const bool run : {true, false}) {
        SCOPED_TRACE(run ? "the context runs" : "the context is destroyed");
        sim().run("clear");
        sim().run("job get-srv-config delay 200");
        int resumed = 0;
        {
            boost::asio::io_context context;
            for (int i = 0; i < kWaits; ++i) {
                boost::asio::co_spawn(
                    context,
                    [&]() -> boost::asio::awaitable<void> {
                        auto config = co_await server().get_config<test::AnyServerConfig>().wait();
                        resumed += config ? 1 : 0;
                    },
                    boost::asio::detached);
            }
            // Each wait parks, or (on a very slow machine) finds its job over already.
            while (API->job_wakers().size() + static_cast<std::size_t>(resumed) < kWaits) {
                context.poll();
            }
            const int early = resumed;
            sim().idle();  // every job has ended and been reported
            EXPECT_EQ(API->job_wakers().size(), 0u);
            if (run) {
                context.run_for(std::chrono::seconds(30));
                EXPECT_EQ(resumed, kWaits);
            } else {
                EXPECT_EQ(resumed, early);
            }
        }
        EXPECT_EQ(API->job_wakers().size(), 0u);
        sim().idle();
        EXPECT_EQ(live_handles(), baseline());
    }
}

// A status read that fails under the registry lock poisons the registry: that task ends with
// the fatal error, and so does every later wait that needs the lock.
TEST(JobFuturePoisonTest, FailureUnderTheLockPoisonsTheRegistry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            korb_test::SimControl& sim = korb_test::load_sim_into_table();
            runtime::Runtime rt;
            auto server = API->new_server();
            if (!server || !await_job(server->login_local())) {
                std::_Exit(2);
            }
            // The log-in job's callback is over before the rules apply: its status read would
            // otherwise be the one that fails, or it would meet the poisoned lock.
            sim.run("idle");
            sim.run("job * hang");
            sim.run("fail HvxJob_GetStatus " + std::to_string(kCode) + " nth 2");
            auto first = runtime::spawn("first", server->get_vms_list<test::AnyVm>().wait());
            auto r1 = block_on(first.join());
            auto second = runtime::spawn("second", server->get_vms_list<test::AnyVm>().wait());
            auto r2 = block_on(second.join());
            const bool ok = !r1 &&
                            r1.error().message().find("HvxJob_GetStatus") != std::string::npos &&
                            !r2 && r2.error().message().find("poisoned") != std::string::npos;
            std::_Exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// A parked wait destroyed once the registry is poisoned cannot remove its entry: a fatal error,
// reported, that ends the process with status 101 on the main thread and only the task on a
// worker; never std::terminate.
TEST(JobFuturePoisonTest, ParkedWaitDestroyedAfterThePoisonFollowsTheFatalConventions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool in_task;
        int status;
        const char* report;
    } cases[] = {
        {"main thread", false, 101, "fatal error in thread 'main' at .*lock poisoned"},
        {"task", true, 0, "\\(task 'dropper'\\) at .*lock poisoned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                korb_test::SimControl& sim = korb_test::load_sim_into_table();
                runtime::Runtime rt;
                auto server = API->new_server();
                if (!server || !await_job(server->login_local())) {
                    std::_Exit(2);
                }
                sim.run("idle");  // the log-in job's callback is over before the lock is poisoned
                sim.run("job get-vm-list hang");
                HvxHandle raw =
                    binding::HVX_SDK->HvxSrv_GetVmListEx(server->raw(), HVX_VM_LIST_FLAGS);
                auto* wait = new job::JobFutureImpl(job::Job{UntypedHandle(raw)});
                const auto parked =
                    wait->check([](job::JobWakerRegistry::Map&, std::uintptr_t, std::uint64_t) {
                        return std::optional<job::JobWakerRegistry::Entry>();
                    });
                if (parked != job::JobFutureImpl::Readiness::NotReady) {
                    std::_Exit(3);
                }
                try {
                    auto held = API->job_wakers().lock();
                    throw std::runtime_error("a holder fails");
                } catch (const std::runtime_error&) {
                }
                if (c.in_task) {
                    // The wait travels as the coroutine's parameter, which lives in its frame.
                    auto task = runtime::spawn(
                        "dropper", [](job::JobFutureImpl* doomed) -> boost::asio::awaitable<void> {
                            delete doomed;
                            co_return;
                        }(wait));
                    (void)block_on(task.join());
                } else {
                    delete wait;
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(c.status), c.report);
    }
}

}  // namespace
