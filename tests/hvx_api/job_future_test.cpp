// Awaiting SDK jobs on the simulated host: completion before the first status read, between
// the two reads and after parking; every return code and result shape; cancellation; the
// poisoned registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hvx/job/job_future.hpp"
#include "agent/hvx/sdk/api.hpp"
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

// Travels to the simulator as decimal text through std::to_string and is compared on the way back
// with Error::result(kCode), so the sign has to survive the round trip. The log check further down
// searches for the same negative decimal.
constexpr HvxResult kCode = static_cast<HvxResult>(0x80000003u);  // -2147483645

// Awaits `future` inside a task on the workers and hands back its answer.
template <class Out>
korb::Expected<Out, Error> await(JobFuture<Out> future) {
    // wait() consumes the future, hence the move. Two results are nested: the outer one says
    // whether the task itself ended normally, the inner one is the job's answer.
    auto task = runtime::spawn("await", std::move(future).wait());
    auto joined = block_on(task.join());
    // A task that died is a test failure in its own right. The job_lost value only satisfies the
    // return type, so a test that expects job_lost cannot pass by this route.
    if (!joined) {
        ADD_FAILURE() << joined.error().to_string();
        return korb::unexpected(Error::job_lost());
    }
    return std::move(*joined);
}

// One runtime and one logged-in server are shared by the whole suite, while simulator rules,
// journal and handle baseline are renewed for each test. A test must therefore leave the server
// logged in and keep no SDK object beyond its own scope.
class JobFutureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        load_sim();
        // runtime::spawn takes no runtime argument, so this object has to exist before the first
        // await(), which is the log-in below.
        runtime_ = new runtime::Runtime();
        auto created = API->new_server();
        ASSERT_TRUE(created) << created.error().debug();
        server_ = new sdk::Server(std::move(*created));
        auto login = await(server_->login_local());
        ASSERT_TRUE(login) << login.error().debug();
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the server's handles go while the runtime still exists.
        delete server_;
        server_ = nullptr;
        delete runtime_;
        runtime_ = nullptr;
    }
    void SetUp() override {
        sim("clear");
        sim("journal clear");
        // Taken after the rules are cleared and the simulator is idle, so that a callback still
        // finishing from the previous test is not counted.
        baseline_ = settled_handles();
    }
    void TearDown() override {
        sim("clear");
        // Polled because the SDK's own thread may drop its last references shortly after the test
        // body returns. The comparison is for equality, so one release too many fails as well as a
        // leak.
        EXPECT_TRUE(eventually([&] { return live_handles() == baseline_; }))
            << "handles leaked: " << live_handles() << " != " << baseline_;
        EXPECT_EQ(API->job_wakers().size(), 0u);
    }

    static inline runtime::Runtime* runtime_ = nullptr;
    static inline sdk::Server* server_ = nullptr;
    unsigned baseline_ = 0;
};

// With `error` set the case must fail with exactly that error and `empty` is not looked at;
// otherwise `empty` chooses between zero objects and the full count.
struct ListCase {
    const char* name;
    std::vector<std::string> rules;
    std::optional<Error> error;  // none: the full list
    bool empty = false;
};

TEST_F(JobFutureTest, ListJobAnswersEveryOutcomeAndReleasesEverything) {
    auto all = await(server_->get_vms_list<test::AnyVm>());
    ASSERT_TRUE(all);
    const std::size_t vms = all->size();
    // The count is copied first, then the list is dropped. Its objects are not part of baseline_,
    // so keeping them would fail the handle check in each case below.
    all = korb::unexpected(Error::job_lost());
    // The wrong-type case spoils index 2, the third object, so it needs at least three VMs to have
    // any effect.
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
        // Rules without "once" would otherwise carry over from the previous case, for example the
        // return code into the lost job.
        sim("clear");
        for (const auto& rule : c.rules) {
            sim(rule);
        }
        auto list = await(server_->get_vms_list<test::AnyVm>());
        if (c.error) {
            ASSERT_FALSE(list);
            EXPECT_EQ(list.error(), *c.error) << list.error().debug();
        } else {
            ASSERT_TRUE(list) << list.error().debug();
            EXPECT_EQ(list->size(), c.empty ? 0u : vms);
        }
        list = korb::unexpected(Error::job_lost());  // release the objects before counting
        EXPECT_TRUE(eventually([&] { return live_handles() == baseline_; })) << live_handles();
    }
}

TEST_F(JobFutureTest, StatusIsReadOnceWhenFinishedAndTwiceWhenItFinishesBetweenTheReads) {
    // A server object without the job-completion callback: these jobs must be answered without
    // ever parking, and the only status reads are the awaiting side's.
    HvxHandle raw = nullptr;
    ASSERT_EQ(binding::HVX_SDK->HvxSrv_Create(&raw), 0);
    const sdk::Server quiet{UntypedHandle(raw)};
    // The call itself starts the job and await() only collects it, so the sleep between them lets
    // the job finish first. With no callback registered, a wait that parked would have nobody to
    // wake it.
    auto login = quiet.login_local();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the job ends on its own
    ASSERT_TRUE(await(std::move(login)));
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
        sim("clear");
        if (c.rule != nullptr) {
            sim(c.rule);
        }
        auto future = quiet.get_config<test::AnyServerConfig>();
        // Only the first case needs the pause. In the second the rule ties completion to the
        // second status read, so the timing does not matter.
        if (c.rule == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Cleared after the job has started and before it is awaited, so the count covers this one
        // wait.
        sim("journal clear");
        auto config = await(std::move(future));
        ASSERT_TRUE(config) << config.error().debug();
        EXPECT_EQ(journal("HvxJob_GetStatus").size(), c.reads);
        EXPECT_EQ(API->job_wakers().size(), 0u);
    }
    auto logoff = quiet.logoff();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(await(std::move(logoff)));
}

TEST_F(JobFutureTest, OneObjectJobChecksTheHandleTypeAndReportsARefusedRead) {
    hvx_test::LogCapture log("warn");
    auto right = await(server_->get_config<test::AnyServerConfig>());
    EXPECT_TRUE(right);
    right = korb::unexpected(Error::job_lost());
    // The same request read through another wrapper type: the job succeeds, but the handle in its
    // result is a server configuration and not a VM.
    auto wrong = await(server_->get_config<test::AnyVm>());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Error::invalid_handle());
    EXPECT_TRUE(log.matching("HVX_SDK:").empty()) << "a type mismatch is not logged";

    sim("fail HvxResult_GetParam " + std::to_string(kCode) + " once");
    auto refused = await(server_->get_config<test::AnyServerConfig>());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::result(kCode));
    EXPECT_EQ(log.matching("HVX_SDK: HvxResult_GetParam() failed: HvxError: -2147483645(").size(),
              1u);
}

TEST_F(JobFutureTest, LoginAndLogoffJobsAnswerTheirCodes) {
    // This server object is logged in already: the SDK answers the local log-in with
    // "already connected", which the caller treats as logged in.
    auto again = await(server_->login_local());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error::result(HVX_ERR_ALREADY_CONNECTED));

    auto other = API->new_server();
    ASSERT_TRUE(other);
    auto login = await(other->login_local());
    EXPECT_TRUE(login) << login.error().debug();
    login = korb::unexpected(Error::job_lost());
    EXPECT_TRUE(await(other->logoff()));
}

TEST_F(JobFutureTest, TextWithANulFailsTheJobWithoutReachingTheSdk) {
    // The explicit length 9 keeps the whole text, {abc, the NUL and def}. Without it the string
    // would end at the NUL, after 4 characters.
    auto config = await(server_->get_vm_config<test::AnyVm>(std::string("{abc\0def}", 9)));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), Error::invalid_string());
    EXPECT_TRUE(journal("HvxSrv_GetVmConfig").empty());
}

TEST_F(JobFutureTest, GetVmConfigPassesTheIdAndItsLength) {
    auto all = await(server_->get_vms_list<test::AnyVm>());
    ASSERT_TRUE(all && !all->empty());
    // Exactly as the host names it: the operation passes the identifier through unchanged.
    std::uint32_t size = 0;
    // The usual two calls: a null buffer asks for the size, the second call fills the buffer.
    ASSERT_EQ(binding::HVX_SDK->HvxVmCfg_GetUuid(all->front().raw(), nullptr, &size), 0);
    std::string id(size, '\0');
    ASSERT_EQ(binding::HVX_SDK->HvxVmCfg_GetUuid(all->front().raw(), id.data(), &size), 0);
    // Cuts the terminator off. Left in, it would be a NUL inside the text, which get_vm_config
    // refuses with invalid_string.
    id.resize(id.find('\0'));
    all = korb::unexpected(Error::job_lost());
    auto config = await(server_->get_vm_config<test::AnyVm>(id));
    EXPECT_TRUE(config) << config.error().debug();
    const auto calls = journal("HvxSrv_GetVmConfig");
    ASSERT_EQ(calls.size(), 1u);
    // The journal shows the text in quotes followed by its length, so an id of ab would have to
    // appear as "ab", 2.
    EXPECT_NE(calls[0].find("\"" + id + "\", " + std::to_string(id.size())), std::string::npos)
        << calls[0];
}

TEST_F(JobFutureTest, CancelledWaitRemovesItsEntryAndReleasesTheJob) {
    sim("job get-vm-list hang");
    auto task = runtime::spawn("parked", server_->get_vms_list<test::AnyVm>().wait());
    // Aborting is only interesting once the task is parked. The hanging job keeps its entry in the
    // registry, so the size stays at 1 until the abort.
    ASSERT_TRUE(eventually([] { return API->job_wakers().size() == 1; }));
    task.abort();
    auto joined = block_on(task.join());
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
    // Checked without polling: the entry must be gone by the time join() reports the cancellation.
    EXPECT_EQ(API->job_wakers().size(), 0u);
    // The job goes on in the SDK; only the agent's reference is gone (checked in TearDown).
}

TEST_F(JobFutureTest, DroppedFutureReleasesItsJobWithoutLocking) {
    {
        auto future = server_->get_vms_list<test::AnyVm>();
        // Shows that the job was started and is held by the future, so the release at the closing
        // brace has something to release.
        EXPECT_GT(live_handles(), baseline_);
    }
    EXPECT_EQ(API->job_wakers().size(), 0u);
}

TEST_F(JobFutureTest, CallbackForAJobNobodyAwaitsWakesNothing) {
    auto future = server_->get_config<test::AnyServerConfig>();
    // The SDK reports the job on its own thread; nobody waits, the callback only releases.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(API->job_wakers().size(), 0u);
    // The completion callback has had time to run by now, so the answer has to come from the
    // status read, not from a wake-up.
    EXPECT_TRUE(await(std::move(future)));
}

// A status read that fails under the registry lock poisons the registry: that task ends with
// the fatal error, and so does every later wait that needs the lock.
TEST(JobFuturePoisonTest, FailureUnderTheLockPoisonsTheRegistry) {
    // This style runs the test binary afresh for the child, so the child does not inherit a
    // process with running threads. The poisoned registry also stays in the child and cannot reach
    // other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            load_sim();
            runtime::Runtime rt;
            auto server = API->new_server();
            if (!server || !await(server->login_local())) {
                // Exit code 2 means the setup failed and 3 that the tasks ended differently than
                // expected; only 0 passes. _Exit skips destructors, so the jobs left hanging need
                // no cleanup.
                std::_Exit(2);
            }
            sim("job * hang");
            sim("fail HvxJob_GetStatus " + std::to_string(kCode) + " nth 2");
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

}  // namespace
