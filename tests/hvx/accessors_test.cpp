// Units: agent/hvx/accessors.hpp, wrapper.hpp, untyped_handle.hpp, error.hpp, enums.hpp,
// job/job.hpp, job/extract.hpp, job/job_operation.hpp, sdk/login_response.hpp and the binding's
// missing-entry-point path.
// The SDK access layer against a scripted SDK library: handles, errors, enumerations, the
// accessor families, jobs and job results, the missing-entry-point path.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/accessors.hpp"
#include "agent/hvx/enums.hpp"
#include "agent/hvx/error.hpp"
#include "agent/hvx/job/extract.hpp"
#include "agent/hvx/job/job.hpp"
#include "agent/hvx/job/job_operation.hpp"
#include "agent/hvx/sdk/login_response.hpp"
#include "agent/hvx/untyped_handle.hpp"
#include "agent/hvx/wrapper.hpp"
#include "agent/runtime/fatal.hpp"
#include "tests/hvx/fake_sdk.hpp"
#include "tests/hvx/support.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace korb_agent::hvx;
using namespace korb_agent::hvx::binding;
using namespace korb_agent::hvx::job;
using korb_agent::hvx::sdk::LoginResponse;
using korb_agent::runtime::FatalError;
using korb_test::LogCapture;

// Checks the access layer against a scripted library whose `Control` block the tests write and
// read directly. A test typically creates handles with `make`, sets object fields or failure
// rules, calls an accessor, and then compares the result with call counts, reference counts and
// captured log lines. `Sdk` loads the library and finds the block before its first test, resets it
// before each one and demands afterwards that no handle is left alive. `Extract` adds finished
// jobs, whose results also carry references that stand for the SDK's own and must be dropped by
// the test.
struct VmConfig : TypedWrapper<VmConfig> {
    using TypedWrapper::TypedWrapper;
    // Printed by `debug()` as the outer name, as CheckedConversion expects. The other wrappers
    // here are not printed and have none.
    static constexpr std::string_view kTypeName = "VmConfig";
    // Checked conversion and job extraction compare the handle's reported type with this value and
    // refuse a different one.
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VM_CONFIG;
};
// Doubles as the wrong type: the tests try to turn VM configuration handles into it and expect a
// refusal.
struct VnConfig : TypedWrapper<VnConfig> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_VN_CONFIG;
};
struct CtTemplate : TypedWrapper<CtTemplate> {
    using TypedWrapper::TypedWrapper;
    static constexpr std::uint32_t kHandleType = HVX_HANDLE_TYPE_CT_TEMPLATE;
};
// Has no `kHandleType` because it is used with `get_object` alone, which wraps the handle without
// asking for its type.
struct VmInfo : TypedWrapper<VmInfo> {
    using TypedWrapper::TypedWrapper;
};

// Negative, since the top bit is set. Tests pair it with the positive code 5 to show that either
// sign counts as a failure.
constexpr std::int32_t kCode = static_cast<std::int32_t>(0x80000003u);  // -2147483645

class Sdk : public ::testing::Test {
  protected:
    // Runs once for each suite, so again for `Extract`, which inherits it.
    static void SetUpTestSuite() {
        hvx_test::load_sdk(KORB_FAKE_SDK_PATH);
        // The control function is not part of the table, so it is looked up in the same loaded
        // library; that way the block found is the one the table's calls work on.
        auto* lookup = reinterpret_cast<fake_sdk::Control* (*)()>(
            ::dlsym(HVX_SDK->library.handle, "fake_sdk_control"));
        ASSERT_NE(lookup, nullptr);
        fake = lookup();
    }
    void SetUp() override {
        fake->reset();
        // Codes without an entry here make the text lookup fail, which displays as "Unknown".
        fake->result_texts = {{kCode, "Invalid handle"}, {5, "five"}};
        fake->type_names.clear();
    }
    // Runs after the test body's locals are gone, so a handle still alive has either leaked or is
    // an SDK reference that the test forgot to drop.
    void TearDown() override { EXPECT_EQ(fake->live(), 0) << "SDK handles leaked"; }

    // A new SDK object whose one reference the caller's wrapper takes over.
    static HvxHandle make(std::uint32_t type) {
        // The fake identifies objects by integers; the handle is that integer cast to a pointer
        // type, and `value()` gives it back for lookups.
        return reinterpret_cast<HvxHandle>(fake->make(type));
    }
    // Returns the fake's own record, so writing to it scripts what later SDK calls on this handle
    // deliver.
    static fake_sdk::Object& obj(const UntypedHandle& h) { return fake->at(h.value()); }
    // With `nth` 0 the next call fails however many came before. A positive `nth` picks one call,
    // counted from when the rule is set and not from the start of the test. A rule stays until it
    // is replaced or cleared, so loops have to clear it.
    static void fail(const std::string& entry, std::int32_t rc, int nth = 0) {
        fake->fail[entry] = {rc, nth};
    }

    // Points into the loaded library and is not owned here; null until the suite's set-up has run.
    static inline fake_sdk::Control* fake = nullptr;
};

// ---- errors and enumerations ----------------------------------------------------------------

TEST_F(Sdk, ErrorDisplayAndDebugForms) {
    // 0xff and 0xfe cannot occur in UTF-8, so this text exists but cannot be shown.
    fake->result_texts[7] = "\xff\xfe";
    struct Case {
        Error error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {Error::result(kCode), "HvxError: -2147483645(Invalid handle)",
         "Result(HvxError: -2147483645(Invalid handle))"},
        {Error::result(5), "HvxError: 5(five)", "Result(HvxError: 5(five))"},
        {Error::result(6), "HvxError: 6(Unknown)", "Result(HvxError: 6(Unknown))"},  // refused
        {Error::result(7), "HvxError: 7(Non utf-8)", "Result(HvxError: 7(Non utf-8))"},
        {Error::invalid_string(), "Invalid string", "InvalidString"},
        {Error::invalid_handle(), "Invalid handle", "InvalidHandle"},
        {Error::invalid_parameter(), "Invalid parameter", "InvalidParameter"},
        {Error::job_lost(), "Job lost", "JobLost"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // The bare code has no `Result(...)` around it; that belongs to Error's debug form.
    EXPECT_EQ(HvxError{5}.debug(), "HvxError: 5(five)");
    // The text is fetched at each display, never kept.
    fake->result_texts[5] = "changed";
    EXPECT_EQ(Error::result(5).display(), "HvxError: 5(changed)");
    // Four of the cases carry an SDK code and are formatted three times each, 12 lookups; the two
    // single checks above make 14. The other four kinds of error have fixed texts and ask nothing.
    EXPECT_EQ(fake->count("HvxDbg_HvxResultToString"), 4 * 3 + 2);
}

TEST_F(Sdk, EnumerationForms) {
    using namespace korb_agent::hvx::enums;
    // Zero has a name of its own, "Unknown", while numbers without a name give "Unknown State".
    // 0x30000000 and 0x30000014 lie just outside the named values.
    const std::pair<std::uint32_t, const char*> states[] = {
        {0, "Unknown"},
        {0x30000001, "Stopped"},
        {0x30000004, "Running"},
        {0x3000000F, "Deleting State"},
        {0x30000011, "Suspending Sync"},
        {0x30000013, "Mounted"},
        {0x30000014, "Unknown State"},
        {0x30000000, "Unknown State"},
        {1, "Unknown State"},
    };
    for (auto [value, name] : states) {
        EXPECT_EQ(display(_VIRTUAL_MACHINE_STATE{value}), name) << value;
        EXPECT_EQ(fmt::format("{}", _VIRTUAL_MACHINE_STATE{value}), name);
    }
    // A word matches in all lower or all upper case, not mixed, and spaces are not trimmed.
    // Unmatched text gives 0. "bridge" and "bridged" lead to different values, 6 and 2, so
    // matching by prefix would be wrong.
    const std::pair<const char*, std::uint32_t> modes[] = {
        {"shared", 1},          {"SHARED", 1},
        {"Shared", 0},          {"bridged", 2},
        {"bridged_network", 2}, {"BRIDGED_ETHERNET", 2},
        {"physical", 4},        {"routed", 5},
        {"ROUTED", 5},          {"Routed", 0},
        {"bridge", 6},          {"BRIDGE", 6},
        {"host_only", 0},       {"", 0},
        {" routed", 0},         {"routed ", 0},
    };
    for (auto [text, value] : modes) {
        EXPECT_EQ(emulated_type_from_text(text).value, value) << text;
    }
    // The view is 8 characters long with a NUL after "bridge". A comparison that stopped at the
    // NUL would return 6.
    EXPECT_EQ(emulated_type_from_text(std::string_view("bridge\0d", 8)).value, 0u);
    EXPECT_EQ(binding::debug(_HVX_VM_AUTOSTOP_OPTION{1}), "_HVX_VM_AUTOSTOP_OPTION(1)");
    EXPECT_EQ(binding::debug(_HVX_VM_AUTOSTART_OPTION{2}), "_HVX_VM_AUTOSTART_OPTION(2)");
    // The value is printed in decimal: 0x30000004 is 805306372.
    EXPECT_EQ(binding::debug(_VIRTUAL_MACHINE_STATE{0x30000004}),
              "_VIRTUAL_MACHINE_STATE(805306372)");
}

// ---- handles ----------------------------------------------------------------------------------

TEST_F(Sdk, CopyAddsOneReferenceAndEveryOwnerReleasesOne) {
    // Needs trace level, as the drop line is not written above it.
    LogCapture log("trace");
    fake->type_names[HVX_HANDLE_TYPE_VM_CONFIG] = "PHT_VM_CONFIGURATION";
    {
        UntypedHandle a(make(HVX_HANDLE_TYPE_VM_CONFIG));
        {
            UntypedHandle b = a;
            EXPECT_EQ(b.get(), a.get());
            EXPECT_EQ(fake->refs(a.value()), 2);
        }
        EXPECT_EQ(fake->refs(a.value()), 1);
    }
    // Wrapping a raw handle takes over its reference without an AddRef; the single call comes from
    // the copy `b`. Both owners release, hence two calls to free.
    EXPECT_EQ(fake->count("HvxHandle_AddRef"), 1);
    EXPECT_EQ(fake->count("HvxHandle_Free"), 2);
    EXPECT_EQ(log.matching("new $name(0x").size(), 1u);
    const auto drops = log.matching("drop PHT_VM_CONFIGURATION(0x");
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_NE(drops[0].find("TRACE"), std::string::npos);
}

TEST_F(Sdk, MovesAndAssignmentsNeverReleaseTwiceOrLeak) {
    UntypedHandle a(make(HVX_HANDLE_TYPE_JOB));
    const auto value = a.value();
    UntypedHandle b(std::move(a));  // moved-from `a` owns nothing
    UntypedHandle c(make(HVX_HANDLE_TYPE_JOB));
    // Copy assignment adds a reference to the new object and releases the one `c` held before.
    c = b;  // c's old object released, one AddRef
    c = c;  // self-assignment changes nothing
    UntypedHandle d(make(HVX_HANDLE_TYPE_JOB));
    d = std::move(c);  // d's old object released
    // The two owners are now `b` and `d`; `a` and `c` have been moved from. The two releases so
    // far were the objects `c` and `d` started with.
    EXPECT_EQ(fake->refs(value), 2);
    EXPECT_EQ(fake->count("HvxHandle_AddRef"), 1);
    EXPECT_EQ(fake->count("HvxHandle_Free"), 2);
    std::vector<UntypedHandle> many;
    for (int i = 0; i < 100; ++i) {
        // A vector copies its elements on growth unless their move cannot throw, so a move
        // constructor without `noexcept` would push the AddRef count past 101.
        many.push_back(b);  // growth moves elements: no extra SDK calls
    }
    EXPECT_EQ(fake->count("HvxHandle_AddRef"), 101);
}

TEST_F(Sdk, DropAboveTraceIsOneSdkCallAndSilent) {
    // One level above trace. The type and its name are needed for the trace line alone, so the two
    // lookups must not be made here.
    LogCapture log("debug");
    { UntypedHandle h(make(HVX_HANDLE_TYPE_EVENT)); }
    EXPECT_EQ(fake->count("HvxHandle_Free"), 1);
    EXPECT_EQ(fake->count("HvxHandle_GetType"), 0);
    EXPECT_EQ(fake->count("HvxDbg_HandleTypeToString"), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Sdk, RefusedReleaseIsLoggedAndCarriesOn) {
    // A null handle is passed to the SDK like any other, and the fake refuses it with `kCode`. The
    // destructor logs this and returns, since it has no way to report an error.
    LogCapture log("error");
    { UntypedHandle null_handle(nullptr); }
    const auto lines =
        log.matching("HANDLE FREE() failed: Result(HvxError: -2147483645(Invalid handle))");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
}

TEST_F(Sdk, RefusedAddRefIsFatal) {
    LogCapture log("warn");
    UntypedHandle a(make(HVX_HANDLE_TYPE_JOB));
    fail("HvxHandle_AddRef", kCode);
    try {
        // The constructor throws, so `b` never exists and its destructor does not run. That is why
        // `a` still has exactly one reference below.
        UntypedHandle b = a;
        FAIL() << "copied";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.message(),
                  "HVX_SDK: HvxHandle_AddRef() failed: HvxError: -2147483645(Invalid handle)");
    }
    EXPECT_EQ(log.matching("WARN").size(), 1u);
    EXPECT_EQ(fake->refs(a.value()), 1);
}

TEST_F(Sdk, TypeQueriesAndNames) {
    UntypedHandle event(make(HVX_HANDLE_TYPE_EVENT));
    fake->type_names[HVX_HANDLE_TYPE_EVENT] = "PHT_EVENT";
    // 0xc3 opens a two-byte character, but 0x28 is not a continuation byte, so the text is invalid
    // in the middle.
    fake->type_names[0x1234] = "bad \xc3\x28 text";
    EXPECT_EQ(event.get_type(), HVX_HANDLE_TYPE_EVENT);
    EXPECT_EQ(event.get_type_string(), "PHT_EVENT");
    EXPECT_EQ(untyped_handle::handle_type_to_string(0x1234), "Invalid UTF-8 in handler type");
    EXPECT_EQ(event.debug(), fmt::format("UntypedHandle {{ handle: {:#x} }}", event.value()));
    // The braces are single here because this literal does not go through fmt, unlike the one
    // above.
    EXPECT_EQ(UntypedHandle(nullptr).debug(), "UntypedHandle { handle: 0x0 }");
    fail("HvxHandle_GetType", 5);
    EXPECT_THROW((void)event.get_type(), FatalError);
    fail("HvxDbg_HandleTypeToString", 5);
    try {
        (void)untyped_handle::handle_type_to_string(1);
        FAIL();
    } catch (const FatalError& e) {
        // The fatal message includes the debug form of the error, recognisable by `Result(...)`.
        EXPECT_NE(e.message().find("Result(HvxError: 5(five))"), std::string::npos) << e.message();
    }
}

// GoogleTest runs suites whose name ends in DeathTest before the others, and this one does not use
// the fixture, so it loads the library and finds the control block itself.
TEST(SdkDeathTest, TypeQueryFailingInATracedDropAborts) {
    hvx_test::load_sdk(KORB_FAKE_SDK_PATH);
    auto* control = reinterpret_cast<fake_sdk::Control* (*)()>(
        ::dlsym(HVX_SDK->library.handle, "fake_sdk_control"))();
    // EXPECT_DEATH runs this in a child process, so the failure rule and the lost handle do not
    // reach the other tests.
    auto drop_with_failing_type_query = [control] {
        LogCapture log("trace");
        control->fail["HvxHandle_GetType"] = fake_sdk::FailRule{5, 0};
        // Declared after the capture and therefore destroyed before it, while trace is still on.
        // The drop then asks for the type, and the fatal error escaping a destructor ends the
        // process.
        UntypedHandle h(reinterpret_cast<HvxHandle>(control->make(HVX_HANDLE_TYPE_JOB)));
    };
    EXPECT_DEATH(drop_with_failing_type_query(),
                 "HVX_SDK: HvxHandle_GetType\\(\\) failed: HvxError: 5");
}

// ---- accessor families ------------------------------------------------------------------------

TEST_F(Sdk, NumberAndFlagGettersKeepTheSdksWidthAndValue) {
    UntypedHandle h(make(HVX_HANDLE_TYPE_VM_CONFIG));
    // More than 32 bits hold. The 64-bit getter returns it whole, while the 32-bit and 16-bit ones
    // see the low part, 2.
    obj(h).number = 0x1'0000'0002ull;
    EXPECT_EQ(get_number<ep::HvxSrvCfgHdd_GetDevSize>(h).value(), 0x1'0000'0002ull);
    EXPECT_EQ(get_number<ep::HvxVmCfg_GetRamSize>(h).value(), 2u);
    EXPECT_EQ(get_flag<ep::HvxVmCfg_IsTemplate>(h).value(), 2u);  // not squashed to 1
    EXPECT_EQ(get_number<ep::HvxVirtNet_GetVlanTag>(h).value(), std::uint16_t{2});
    // Guards the type as well: a getter widened to 32 bits would still return 2 and pass the check
    // above.
    static_assert(std::is_same_v<decltype(get_number<ep::HvxVirtNet_GetVlanTag>(h))::value_type,
                                 std::uint16_t>);
    // The fake packs the record into one number, the limit type in the upper 32 bits and the value
    // in the lower: type 3, value 50.
    obj(h).number = (std::uint64_t{3} << 32) | 50;
    const auto limit = get_number<ep::HvxVmCfg_GetCpuLimitEx>(h).value();
    EXPECT_EQ(limit.value, 50u);
    EXPECT_EQ(limit.limit_type, 3u);
    obj(h).number = 0x30000004;
    EXPECT_EQ((get_number_as<ep::HvxVmCfg_GetRamSize, binding::_VIRTUAL_MACHINE_STATE>(h).value()),
              binding::_VIRTUAL_MACHINE_STATE{0x30000004});
}

TEST_F(Sdk, GettersRefusedByTheSdkLogTheEntryPointAndReturnItsCode) {
    UntypedHandle h(make(HVX_HANDLE_TYPE_VM_CONFIG));
    const std::int32_t positive = 5;
    for (std::int32_t rc : {kCode, positive}) {
        // A new capture for each code keeps the counts below at one line per getter.
        LogCapture log("warn");
        fail("HvxVmCfg_GetRamSize", rc);
        fail("HvxVmCfg_GetVmInfo", rc);
        fail("HvxVmCfg_IsTemplate", rc);
        EXPECT_EQ(get_number<ep::HvxVmCfg_GetRamSize>(h).error(), Error::result(rc));
        EXPECT_EQ((get_object<ep::HvxVmCfg_GetVmInfo, VmInfo>(h).error()), Error::result(rc));
        EXPECT_EQ(get_flag<ep::HvxVmCfg_IsTemplate>(h).error(), Error::result(rc));
        const std::string text = Error::result(rc).display();
        EXPECT_EQ(log.matching("HVX_SDK: HvxVmCfg_GetRamSize() failed: " + text).size(), 1u);
        EXPECT_EQ(log.matching("HVX_SDK: HvxVmCfg_GetVmInfo() failed: " + text).size(), 1u);
        EXPECT_EQ(log.matching("HVX_SDK: HvxVmCfg_IsTemplate() failed: " + text).size(), 1u);
        EXPECT_EQ(log.lines().size(), 3u);
    }
    // `h` itself is the one left.
    EXPECT_EQ(fake->live(), 1);  // the refused sub-object getter left nothing behind
}

TEST_F(Sdk, MustSucceedGetterFailureIsFatalWithTheFailureLine) {
    LogCapture log("warn");
    Job job(make(HVX_HANDLE_TYPE_JOB));
    // The fake serves the operation code from this field; the status does not depend on it.
    obj(job.handle).number = 0x2001;
    EXPECT_EQ(job.get_status(), kJobStatusFinished);
    EXPECT_EQ(job.get_operation_code(), 0x2001u);
    fail("HvxJob_GetStatus", kCode);
    // These getters return a plain value and so have no room for an error. A refusal is logged
    // first and then thrown with the same text.
    try {
        (void)job.get_status();
        FAIL();
    } catch (const FatalError& e) {
        EXPECT_EQ(e.message(),
                  "HVX_SDK: HvxJob_GetStatus() failed: HvxError: -2147483645(Invalid handle)");
    }
    EXPECT_EQ(
        log.matching("HVX_SDK: HvxJob_GetStatus() failed: HvxError: -2147483645(Invalid handle)")
            .size(),
        1u);
}

TEST_F(Sdk, StringGetterTwoCallExchange) {
    struct Case {
        const char* name;
        std::string text;
        std::string on_fetch;  // what the second call delivers, when it differs
        std::uint32_t size;    // what the size query reports (UINT32_MAX: the real size)
        bool unterminated;
        std::int32_t fail_rc;
        int fail_nth;  // 1: the size query, 2: the fetch
        korb::Expected<std::string, Error> expected;
        const char* line;  // the one WARN line expected, or "" for none
    };
    const std::string big(300, 'x');
    // `fail_nth` 1 refuses the size query and 2 the fetch, and the two are logged differently.
    // When the text grows to 300 bytes after the query, the buffer sized for "short" is too small
    // and the getter fails without trying again. When it shrinks to "tiny", the result is cut to
    // what was delivered. A buffer without a NUL is used in full.
    const Case cases[] = {
        {"plain", "vm-1", "", UINT32_MAX, false, 0, 0, std::string("vm-1"), ""},
        {"empty", "", "", UINT32_MAX, false, 0, 0, std::string(""), ""},
        {"utf8", "d\xc3\xa9j\xc3\xa0", "", UINT32_MAX, false, 0, 0,
         std::string("d\xc3\xa9j\xc3\xa0"), ""},
        {"not utf8", "ab\xff", "", UINT32_MAX, false, 0, 0,
         korb::unexpected(Error::invalid_string()), ""},
        {"truncated utf8", "ab\xc3", "", UINT32_MAX, false, 0, 0,
         korb::unexpected(Error::invalid_string()), ""},
        {"grows between calls", "short", big, UINT32_MAX, false, 0, 0,
         korb::unexpected(Error::result(HVX_ERR_BUFFER_TOO_SMALL)), "HVX_SDK: get_name() failed."},
        {"shrinks between calls", "a longer name", "tiny", UINT32_MAX, false, 0, 0,
         std::string("tiny"), ""},
        {"size query refused", "x", "", UINT32_MAX, false, kCode, 1,
         korb::unexpected(Error::result(kCode)),
         "HVX_SDK: HvxVmCfg_GetName() failed: HvxError: -2147483645(Invalid handle)"},
        {"fetch refused", "x", "", UINT32_MAX, false, kCode, 2,
         korb::unexpected(Error::result(kCode)), "HVX_SDK: get_name() failed."},
        {"size 0 reported", "", "", 0, true, 0, 0, std::string(""), ""},
        {"no NUL in the buffer", "abcd", "", 4, true, 0, 0, std::string("abcd"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("warn");
        UntypedHandle h(make(HVX_HANDLE_TYPE_VM_CONFIG));
        obj(h).text = c.text;
        obj(h).text_on_fetch = c.on_fetch;
        obj(h).reported_size = c.size;
        obj(h).unterminated = c.unterminated;
        if (c.fail_rc != 0) {
            fail("HvxVmCfg_GetName", c.fail_rc, c.fail_nth);
        }
        // The counter runs on across cases, so the number of calls is taken as a difference.
        const int before = fake->count("HvxVmCfg_GetName");
        const auto got = get_string<ep::HvxVmCfg_GetName>(h, "get_name");
        EXPECT_EQ(got.has_value(), c.expected.has_value());
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected);
        } else if (!got && !c.expected) {
            EXPECT_EQ(got.error(), c.expected.error());
        }
        // A refused size query ends the exchange after one call. The other cases make both calls,
        // even when the reported size is 0.
        EXPECT_EQ(fake->count("HvxVmCfg_GetName") - before, c.fail_nth == 1 ? 1 : 2);
        const auto lines = log.lines();
        if (*c.line == '\0') {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("WARN"), std::string::npos);
            // The fetch line names the method and ends with the full stop: no error text.
            if (std::string(c.line).find("get_name") != std::string::npos) {
                // The search above would accept text after the full stop. Comparing the last 27
                // characters with "HVX_SDK: get_name() failed." rules that out.
                EXPECT_EQ(lines[0].substr(lines[0].size() - std::string(c.line).size()), c.line);
            }
        }
        // Otherwise the refused size query would carry over into the cases after it.
        fake->fail.clear();
    }
}

TEST_F(Sdk, IndexedStringGetterPassesTheIndexInBothCalls) {
    UntypedHandle list(make(HVX_HANDLE_TYPE_STRINGS_LIST));
    // Owns the items for the whole test; the list below records their numbers without taking
    // references.
    std::vector<UntypedHandle> items;
    for (const char* t : {"alpha", "beta"}) {
        items.emplace_back(make(0));
        obj(items.back()).text = t;
        obj(list).params.push_back(items.back().value());
    }
    // The texts differ in length, so an index missing from either call would give a wrong size or
    // a wrong text.
    EXPECT_EQ(get_string<ep::HvxStrList_GetItem>(list, "get_item", 1u).value(), "beta");
    EXPECT_EQ(get_string<ep::HvxStrList_GetItem>(list, "get_item", 0u).value(), "alpha");
    EXPECT_EQ(get_string<ep::HvxStrList_GetItem>(list, "get_item", 2u).error(),
              Error::result(HVX_ERR_INVALID_ARG));
    EXPECT_EQ(fake->count("HvxStrList_GetItem"), 4);
}

TEST_F(Sdk, SubObjectGetterWrapsWhateverTheSdkHandsOut) {
    UntypedHandle vm(make(HVX_HANDLE_TYPE_VM_CONFIG));
    auto info = get_object<ep::HvxVmCfg_GetVmInfo, VmConfig>(vm);  // wrong type: not tested here
    ASSERT_TRUE(info);
    // The type is not queried, so choosing the right wrapper is up to the caller.
    EXPECT_EQ(fake->count("HvxHandle_GetType"), 0);
    // `kNoSubject` is for entry points that create an object without being called on another one.
    auto vn = get_object<ep::HvxVirtNet_Create, VnConfig>(kNoSubject);
    ASSERT_TRUE(vn);
    // `vm`, `info` and `vn`: each new object brought one reference, which its wrapper took over.
    EXPECT_EQ(fake->live(), 3);
}

TEST_F(Sdk, SettersPassValuesAndRefuseTextsWithNul) {
    LogCapture log("warn");
    UntypedHandle vm(make(HVX_HANDLE_TYPE_VM_CONFIG));
    EXPECT_TRUE(set_string<ep::HvxVmCfg_SetName>(vm, "web-01"));
    EXPECT_EQ(fake->last_set_text, "web-01");
    EXPECT_TRUE(set_string<ep::HvxVmCfg_SetName>(vm, ""));
    EXPECT_EQ(fake->last_set_text, "");
    // The SDK takes a C string and would see just "web", so the text is refused instead of being
    // cut silently.
    EXPECT_EQ(set_string<ep::HvxVmCfg_SetName>(vm, std::string_view("web\0x", 5)).error(),
              Error::invalid_string());
    EXPECT_EQ(fake->count("HvxVmCfg_SetName"), 2);  // the refused text never reached the SDK
    EXPECT_TRUE(set_number<ep::HvxVmCfg_SetRamSize>(vm, 4096u));
    EXPECT_EQ(fake->last_set_number, 4096u);
    EXPECT_TRUE(set_number<ep::HvxVirtNet_SetVlanTag>(vm, std::uint16_t{4095}));
    EXPECT_EQ(fake->last_set_number, 4095u);
    EXPECT_TRUE(set_record<ep::HvxVmCfg_SetCpuLimitEx>(vm, HvxCpuLimit{70, 3}));
    // Packed as in the getter test: limit type 3 above, value 70 below.
    EXPECT_EQ(fake->last_set_number, (std::uint64_t{3} << 32) | 70);
    // Covers the refused text too: it comes back as an error but is not logged, as the SDK was not
    // involved.
    EXPECT_TRUE(log.lines().empty());

    fail("HvxVmCfg_SetName", 5);
    fail("HvxVmCfg_SetRamSize", kCode);
    EXPECT_EQ(set_string<ep::HvxVmCfg_SetName>(vm, "x").error(), Error::result(5));
    EXPECT_EQ(set_number<ep::HvxVmCfg_SetRamSize>(vm, 1u).error(), Error::result(kCode));
    EXPECT_EQ(log.matching("HVX_SDK: HvxVmCfg_SetName() failed: HvxError: 5(five)").size(), 1u);
    EXPECT_EQ(
        log.matching("HVX_SDK: HvxVmCfg_SetRamSize() failed: HvxError: -2147483645(Invalid handle)")
            .size(),
        1u);
}

TEST_F(Sdk, JobOperationCopiesTextsAndRefusesNulBeforeTheCall) {
    UntypedHandle vm(make(HVX_HANDLE_TYPE_VM_CONFIG));
    const std::string name = "clone";
    {
        // Strings and views are both accepted as texts, while a `const char*` is passed on as it
        // is and may be null. The fake writes null down as "(null)".
        auto job = start_job<ep::HvxVm_CloneWithUuid>(vm, name, std::string_view("{u}"),
                                                      static_cast<const char*>(nullptr), 7u);
        ASSERT_TRUE(job);
        EXPECT_EQ(fake->job_args, (std::vector<std::string>{"clone", "{u}", "(null)", "7"}));
    }
    auto refused = start_job<ep::HvxVm_CloneWithUuid>(vm, std::string("a\0b", 3), std::string("u"),
                                                      static_cast<const char*>(nullptr), 0u);
    EXPECT_EQ(refused.error(), Error::invalid_string());
    // Still the one call from the block above: the check for NUL comes first, so no job was
    // started.
    EXPECT_EQ(fake->count("HvxVm_CloneWithUuid"), 1);
}

// ---- conversions, job results, extraction ---------------------------------------------------

TEST_F(Sdk, CheckedConversion) {
    // On a mismatch the error is the handle itself, so the caller keeps it and can try another
    // type.
    auto wrong = try_from_handle<VnConfig>(UntypedHandle(make(HVX_HANDLE_TYPE_VM_CONFIG)));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(fake->count("HvxHandle_Free"), 0);  // handed back, still owned
    const auto value = wrong.error().value();
    // Moves the handle out of the failed result; no reference is added or released on the way.
    auto right = try_from_handle<VmConfig>(std::move(wrong).error());
    ASSERT_TRUE(right);
    EXPECT_EQ(right->raw(), reinterpret_cast<HvxHandle>(value));
    EXPECT_EQ(debug(*right),
              fmt::format("VmConfig {{ handle: UntypedHandle {{ handle: {:#x} }} }}", value));
    // The other variant keeps nothing for the caller: on a mismatch it releases the handle and
    // returns a plain error, which accounts for the single free.
    auto released = from_handle_checked<VnConfig>(UntypedHandle(make(HVX_HANDLE_TYPE_VM_CONFIG)));
    EXPECT_EQ(released.error(), Error::invalid_handle());
    EXPECT_EQ(fake->count("HvxHandle_Free"), 1);
}

// A finished job whose result holds objects of the given types.
struct FinishedJob {
    Job job;
    // A bare number without ownership, kept so that the result can be inspected after the job has
    // been moved away.
    std::uintptr_t result;
};

class Extract : public Sdk {
  protected:
    // The result and its parameters start with one reference each, standing for the SDK's own. The
    // job's single reference goes to the returned wrapper.
    FinishedJob finished(const std::vector<std::uint32_t>& types) {
        const auto job = fake->make(HVX_HANDLE_TYPE_JOB);
        const auto result = fake->make(HVX_HANDLE_TYPE_RESULT);
        fake->at(job).result = result;
        for (auto t : types) {
            fake->at(result).params.push_back(fake->make(t));
        }
        return {Job(reinterpret_cast<HvxHandle>(job)), result};
    }
    // Drops the SDK's own references (the job's result and its parameters).
    void sdk_drops(const FinishedJob& f) {
        for (auto p : fake->at(f.result).params) {
            --fake->at(p).refs;
        }
        --fake->at(f.result).refs;
    }
};

TEST_F(Extract, NothingReleasesTheJobOnly) {
    auto f = finished({});
    EXPECT_TRUE(ExtractFromJob<void>::extract_from_job(std::move(f.job)));
    // The result is not even requested, so the job is the one thing to release.
    EXPECT_EQ(fake->count("HvxJob_GetResult"), 0);
    EXPECT_EQ(fake->count("HvxHandle_Free"), 1);
    sdk_drops(f);
}

TEST_F(Extract, OneObjectOfTheRightTypeOrInvalidHandle) {
    {
        auto f = finished({HVX_HANDLE_TYPE_VM_CONFIG});
        auto vm = ExtractFromJob<VmConfig>::extract_from_job(std::move(f.job));
        ASSERT_TRUE(vm);
        EXPECT_EQ(fake->refs(fake->at(f.result).params[0]), 2);  // the SDK's and ours
        EXPECT_EQ(fake->refs(f.result), 1);                      // ours released
        sdk_drops(f);
    }
    auto f = finished({HVX_HANDLE_TYPE_VM_CONFIG});
    EXPECT_EQ(ExtractFromJob<VnConfig>::extract_from_job(std::move(f.job)).error(),
              Error::invalid_handle());
    // In the first round `vm` gives back the parameter when its block ends; in the second the
    // failed conversion does.
    EXPECT_EQ(fake->count("HvxHandle_Free"), 3 + 3);  // parameter, result, job each time
    sdk_drops(f);
}

TEST_F(Extract, FailedReadsAreLoggedAndReleaseEverything) {
    struct Case {
        const char* entry;
        const char* line;
    };
    // The first case fails before a result exists, the second while one is held, so the clean-up
    // differs.
    for (auto c :
         {Case{"HvxJob_GetResult", "HVX_SDK: HvxJob_GetResult() failed: HvxError: 5(five)"},
          Case{"HvxResult_GetParam", "HVX_SDK: HvxResult_GetParam() failed: HvxError: 5(five)"}}) {
        LogCapture log("warn");
        auto f = finished({HVX_HANDLE_TYPE_VM_CONFIG});
        fail(c.entry, 5);
        EXPECT_EQ(ExtractFromJob<VmConfig>::extract_from_job(std::move(f.job)).error(),
                  Error::result(5));
        EXPECT_EQ(log.matching(c.line).size(), 1u);
        EXPECT_EQ(log.lines().size(), 1u);
        fake->fail.clear();
        sdk_drops(f);
        // Checked inside the loop so that a leak is reported in the case that caused it.
        EXPECT_EQ(fake->live(), 0);
    }
}

TEST_F(Extract, ListInIndexOrderEmptyOrFailingAtIndexI) {
    {
        auto f = finished({});
        auto list = ExtractFromJob<std::vector<VmConfig>>::extract_from_job(std::move(f.job));
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->empty());
        // A count of zero ends the extraction before a read is attempted.
        EXPECT_EQ(fake->count("HvxResult_GetParamByIndex"), 0);
        sdk_drops(f);
    }
    {
        auto f = finished(
            {HVX_HANDLE_TYPE_VN_CONFIG, HVX_HANDLE_TYPE_VN_CONFIG, HVX_HANDLE_TYPE_VN_CONFIG});
        auto list = ExtractFromJob<std::vector<VnConfig>>::extract_from_job(std::move(f.job));
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*list)[i].handle.value(), fake->at(f.result).params[i]);
        }
        sdk_drops(f);
    }
    // Failing at index i: a wrong type, or a refused read; no later index is read.
    for (std::uint32_t i : {0u, 2u, 4u}) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(fmt::format("index {} refused {}", i, refused));
            LogCapture log("warn");
            // Five elements, so that the failing indexes 0, 2 and 4 are the first, the middle and
            // the last.
            std::vector<std::uint32_t> types(5, HVX_HANDLE_TYPE_CT_TEMPLATE);
            if (!refused) {
                types[i] = HVX_HANDLE_TYPE_VM_CONFIG;
            } else {
                // Reads go one per index from 0, so index 2 is the third read.
                fail("HvxResult_GetParamByIndex", kCode, static_cast<int>(i) + 1);
            }
            const int reads = fake->count("HvxResult_GetParamByIndex");
            auto f = finished(types);
            auto list = ExtractFromJob<std::vector<CtTemplate>>::extract_from_job(std::move(f.job));
            EXPECT_EQ(list.error(), refused ? Error::result(kCode) : Error::invalid_handle());
            // For index 2 this means three reads; elements 3 and 4 are left alone.
            EXPECT_EQ(fake->count("HvxResult_GetParamByIndex") - reads, static_cast<int>(i) + 1);
            // A wrong type is an error without a log line, because the SDK call itself succeeded.
            EXPECT_EQ(log.matching("HVX_SDK: HvxResult_GetParamByIndex() failed: ").size(),
                      refused ? 1u : 0u);
            sdk_drops(f);
            // Elements extracted before the failing one have to be released as well.
            EXPECT_EQ(fake->live(), 0);
            fake->fail.clear();
        }
    }
}

TEST_F(Extract, LoginResponseConversion) {
    auto f = finished({HVX_HANDLE_TYPE_LOGIN_RESPONSE});
    EXPECT_TRUE(ExtractFromJob<LoginResponse>::extract_from_job(std::move(f.job)));
    sdk_drops(f);
    // Another valid object type, to show that the login result is checked by type and not merely
    // for being present.
    auto g = finished({HVX_HANDLE_TYPE_SERVER_CONFIG});
    EXPECT_EQ(ExtractFromJob<LoginResponse>::extract_from_job(std::move(g.job)).error(),
              Error::invalid_handle());
    sdk_drops(g);
}

// ---- the table ------------------------------------------------------------------------------

TEST_F(Sdk, MissingEntryPointFailsAtItsCallNotAtLoad) {
    EXPECT_TRUE(HVX_SDK->HvxHandle_Free.resolved());
    // The fake library does not provide this function, yet loading it in SetUpTestSuite succeeded.
    EXPECT_FALSE(HVX_SDK->HvxApi_Init.resolved());
    // The second round shows that a failed call leaves the entry unresolved and fails the same way
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)HVX_SDK->HvxApi_Init(0xA0000);
            FAIL();
        } catch (const FatalError& e) {
            // `rfind` with position 0 tests for a prefix.
            EXPECT_EQ(e.message().rfind("Expected function, got error.", 0), 0u) << e.message();
            EXPECT_NE(e.message().find("HvxApi_Init"), std::string::npos) << e.message();
        }
    }
    UntypedHandle vm(make(HVX_HANDLE_TYPE_VM_CONFIG));
    // Through an accessor the failure is still thrown, not returned as an Error that a caller
    // might take for an SDK refusal.
    EXPECT_THROW((void)get_number<ep::HvxVmCfg_GetCpuCount>(vm), FatalError);
}

}  // namespace
