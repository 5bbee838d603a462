// Units: agent/hvx/accessors.hpp, wrapper.hpp, untyped_handle.hpp, error.hpp, job/job.hpp,
// job/extract.hpp, job/job_operation.hpp, sdk/login_response.hpp.
// The SDK access layer against the simulated SDK library, loaded through the table's test seam:
// handle ownership checked with the library's live-handle count, the string getter under the
// library's text faults, refused calls, job results and list extraction.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/job/extract.hpp"
#include "agent/hvx/job/job.hpp"
#include "agent/hvx/job/job_operation.hpp"
#include "agent/hvx/sdk/login_response.hpp"
#include "agent/hvx/untyped_handle.hpp"
#include "agent/hvx/wrapper.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sim_host_fixture.hpp"

namespace {

using namespace korb_agent::hvx;
using namespace korb_agent::hvx::binding;
using namespace korb_agent::hvx::job;
using korb_agent::hvx::sdk::LoginResponse;
using korb_test::LogCapture;

// Exercises handle ownership, error text, the string getter and job extraction by putting faults
// into a simulated library with `sim(...)` commands and then reading results, captured log lines
// and the live-handle count. Tests create a server handle through the HVX_SDK table and compare
// the count with the fixture's `baseline()`, so handles that existed before do not disturb them. A
// fault may outlive the call it was meant for, hence the `clear` commands between steps. The list
// test must log in first, then start a job, wait for it and extract from it, which uses the job
// up.
struct VmConfig : TypedWrapper<VmConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_CONFIG;
};

// The fixture's library without its server object: these tests make their own, through the
// table.
class Sim : public korb_test::SimTaskTest {
  protected:
    // Asks the library itself, so a reference the wrappers lost track of still shows. A failing
    // call is reported but does not stop the test.
    static std::uint32_t live_handles() {
        std::uint32_t n = 0;
        EXPECT_EQ(HVX_SDK->HvxDbg_GetHandlesNum(&n, 0), 0);
        return n;
    }
    // Calls the table directly and hands the created reference to the wrapper, which adds none of
    // its own: the count rises by exactly one.
    static UntypedHandle new_server() {
        HvxHandle h = nullptr;
        EXPECT_EQ(HVX_SDK->HvxSrv_Create(&h), 0);
        return UntypedHandle(h);
    }
    // Test-only wait: the agent awaits jobs through the job callback, never by polling.
    static void wait_finished(const Job& job) {
        // Gives up after 5000 sleeps of 1 ms, so a stuck job fails the test instead of hanging it.
        // The ASSERT below leaves this helper only; the calling test carries on.
        for (int i = 0; i < 5000 && job.get_status() == kJobStatusRunning; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(job.get_status(), kJobStatusRunning);
    }
};

TEST_F(Sim, CopiesAndMovesKeepTheLiveHandleCountExact) {
    for (int copies : {0, 1, 7}) {
        SCOPED_TRACE(copies);
        // Refused releases are logged at error level, so a double release would show here even if
        // the count happened to come out right.
        LogCapture log("error");
        {
            UntypedHandle server = new_server();
            EXPECT_EQ(live_handles(), baseline() + 1);
            std::vector<UntypedHandle> owners;
            for (int i = 0; i < copies; ++i) {
                owners.push_back(server);  // each copy is one more reference to the same object
            }
            EXPECT_EQ(live_handles(), baseline() + 1 + copies);
            UntypedHandle moved = std::move(server);  // `server` must not release any more
            // Leaves `moved` as the single owner: with 7 copies the count falls from baseline + 8
            // to baseline + 1.
            owners.clear();
            EXPECT_EQ(live_handles(), baseline() + 1);
        }
        EXPECT_EQ(live_handles(), baseline());
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();  // no refused release
    }
}

TEST_F(Sim, ErrorsDisplayTheSdksTextFetchedAtDisplayTime) {
    const Error e = Error::result(HVX_ERR_NOT_LOGGED_IN);
    // The code is printed as a signed 32-bit number: 0x80000100 - 2^32 = -2147483392.
    EXPECT_EQ(e.display(), "HvxError: -2147483392(HVX_ERR_NOT_LOGGED_IN)");
    EXPECT_EQ(e.debug(), "Result(HvxError: -2147483392(HVX_ERR_NOT_LOGGED_IN))");
    // The same Error object is displayed three times with different outcomes, which shows that it
    // stores the code and not the text. A refused lookup gives "Unknown" instead of a second
    // error.
    sim("fail HvxDbg_HvxResultToString 0x80000001");
    EXPECT_EQ(e.display(), "HvxError: -2147483392(Unknown)");
    sim("clear");
    sim("text HvxDbg_HvxResultToString invalid-utf8");
    EXPECT_EQ(e.display(), "HvxError: -2147483392(Non utf-8)");
}

TEST_F(Sim, HandleTypeNamesComeFromTheSdk) {
    UntypedHandle server = new_server();
    // Copied before the text fault is set, because the log checks below need the real name.
    const std::string name(server.get_type_string());
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name, untyped_handle::handle_type_to_string(HVX_HANDLE_TYPE_SERVER));
    sim("text HvxDbg_HandleTypeToString invalid-utf8");
    EXPECT_EQ(server.get_type_string(), "Invalid UTF-8 in handler type");
    // The drop line contains the type name, so the fault has to go before the copy is made and
    // dropped.
    sim("clear");
    LogCapture log("trace");
    { UntypedHandle copy = server; }
    EXPECT_EQ(
        log.matching("drop " + name + "(" + fmt::format("{:#x}", server.value()) + ")").size(), 1u);
    // `$name` is literal text in the log line; fmt fills in the handle value alone. The server was
    // created before the capture began, so the one match belongs to the copy.
    EXPECT_EQ(log.matching(fmt::format("new $name({:#x})", server.value())).size(), 1u);
}

TEST_F(Sim, StringGetterUnderTextFaults) {
    UntypedHandle server = new_server();
    auto vm = get_object<ep::HvxSrv_CreateVm, VmConfig>(server);
    ASSERT_TRUE(vm);
    // The stored name is the starting point of all the cases: "shrinking", for example, delivers
    // its first three characters, "web".
    ASSERT_TRUE(set_string<ep::HvxVmCfg_SetName>(vm->handle, "web-01"));
    struct Case {
        const char* command;  // "" for none
        korb::Expected<std::string, Error> expected;
        const char* line;  // the one WARN line, or ""
    };
    // The getter asks for the size first and fetches the text second. `once` hits the size query,
    // whose failure is logged with the entry point and error text; `nth 2` hits the fetch, logged
    // with the method name passed in and no error text. Text that is not UTF-8 is an error without
    // a log line.
    const Case cases[] = {
        {"", std::string("web-01"), ""},
        {"text HvxVmCfg_GetName empty", std::string(""), ""},
        {"text HvxVmCfg_GetName invalid-utf8", korb::unexpected(Error::invalid_string()), ""},
        {"text HvxVmCfg_GetName no-nul", std::string("web-01"), ""},
        {"text HvxVmCfg_GetName size0", std::string(""), ""},
        {"text HvxVmCfg_GetName shrinking", std::string("web"), ""},
        {"text HvxVmCfg_GetName long256", std::string(256, 'x'), ""},
        {"text HvxVmCfg_GetName growing", korb::unexpected(Error::result(HVX_ERR_BUFFER_TOO_SMALL)),
         "HVX_SDK: get_name() failed."},
        {"fail HvxVmCfg_GetName 0x80000100 once",
         korb::unexpected(Error::result(HVX_ERR_NOT_LOGGED_IN)),
         "HVX_SDK: HvxVmCfg_GetName() failed: HvxError: -2147483392(HVX_ERR_NOT_LOGGED_IN)"},
        {"fail HvxVmCfg_GetName 0x80000100 nth 2",
         korb::unexpected(Error::result(HVX_ERR_NOT_LOGGED_IN)), "HVX_SDK: get_name() failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Faults without `once` would otherwise still be in force in the next case.
        sim("clear");
        if (*c.command != '\0') {
            sim(c.command);
        }
        LogCapture log("warn");
        const auto got = get_string<ep::HvxVmCfg_GetName>(vm->handle, "get_name");
        // Has to be an ASSERT: the branches below read the value or the error of both sides, which
        // is valid only when they agree.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
        const auto lines = log.lines();
        if (*c.line == '\0') {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
        }
    }
}

TEST_F(Sim, ListJobsExtractEveryObjectOrFailAtTheWrongOne) {
    UntypedHandle server = new_server();
    {
        // The cast turns the literal into a plain `const char*` argument. The block ends the login
        // job and its response before handles are counted.
        auto login = start_job<ep::HvxSrv_LoginLocal>(server, static_cast<const char*>(""), 0u, 2u);
        ASSERT_TRUE(login);
        wait_finished(*login);
        // Read before the extraction, which takes the job over.
        ASSERT_EQ(login->get_return_code(), 0);
        ASSERT_TRUE(ExtractFromJob<LoginResponse>::extract_from_job(std::move(*login)));
    }
    std::size_t vm_count = 0;
    {
        auto job = start_job<ep::HvxSrv_GetVmListEx>(server, HVX_VM_LIST_FLAGS);
        ASSERT_TRUE(job);
        wait_finished(*job);
        auto list = ExtractFromJob<std::vector<VmConfig>>::extract_from_job(std::move(*job));
        ASSERT_TRUE(list);
        vm_count = list->size();
        // Three entries are needed because the wrong-type loop below targets index 2.
        ASSERT_GE(vm_count, 3u);
        for (const auto& vm : *list) {
            EXPECT_TRUE(get_string<ep::HvxVmCfg_GetName>(vm.handle, "get_name"));
        }
        // Extraction has released the job and its result by now; with 3 machines the count is
        // baseline + 4.
        EXPECT_EQ(live_handles(), baseline() + 1 + vm_count);  // the server and the list only
    }
    // Index 0 fails before any element is kept; index 2 fails with two good ones already
    // extracted, and these must be released too.
    for (std::size_t wrong : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(wrong);
        sim("job get-vm-list result-wrong-type " + std::to_string(wrong) + " 1");
        auto job = start_job<ep::HvxSrv_GetVmListEx>(server, HVX_VM_LIST_FLAGS);
        ASSERT_TRUE(job);
        wait_finished(*job);
        EXPECT_EQ(ExtractFromJob<std::vector<VmConfig>>::extract_from_job(std::move(*job)).error(),
                  Error::invalid_handle());
        EXPECT_EQ(live_handles(), baseline() + 1);
    }
    {
        LogCapture log("warn");
        // 0x80000001 is -2147483647 as a signed number, the code expected in the log line. Index 1
        // lets the first read succeed.
        sim("fail HvxResult_GetParamByIndex 0x80000001 index 1");
        auto job = start_job<ep::HvxSrv_GetVmListEx>(server, HVX_VM_LIST_FLAGS);
        ASSERT_TRUE(job);
        wait_finished(*job);
        EXPECT_EQ(ExtractFromJob<std::vector<VmConfig>>::extract_from_job(std::move(*job)).error(),
                  Error::result(HVX_ERR_UNEXPECTED));
        EXPECT_EQ(
            log.matching("HVX_SDK: HvxResult_GetParamByIndex() failed: HvxError: -2147483647(")
                .size(),
            1u);
        EXPECT_EQ(live_handles(), baseline() + 1);
    }
    // The read fault above is still set, but extracting `void` does not read a result, so it
    // cannot disturb the logoff.
    auto logoff = start_job<ep::HvxSrv_Logoff>(server);
    ASSERT_TRUE(logoff);
    wait_finished(*logoff);
    EXPECT_TRUE(ExtractFromJob<void>::extract_from_job(std::move(*logoff)));
}

}  // namespace
