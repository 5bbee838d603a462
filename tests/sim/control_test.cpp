// Units: sim/control.hpp (with the words of its language, control_words.hpp), the command-line
// client hvx_simctl.cpp, exports.map and exports_partial.map.
// The simulated SDK's outer surface: the control socket with its command-line client, and the
// exported entry points of the full and the partial library.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/sim/sim_support.hpp"
#include "tests/support/builtin_host.hpp"
#include "tests/support/temp_path.hpp"

namespace sim_test {
namespace {

// What a run of the client left behind: its exit code, or -1 when there is none, and its standard
// output and error mixed together.
struct CommandResult {
    int status;
    std::string out;
};

// Runs the client through the shell. The socket path is quoted here, but args reaches the shell as
// written, so a caller can quote a word that holds a blank.
CommandResult simctl(const std::string& socket, const std::string& args) {
    std::string cmd = std::string(HVX_SIMCTL_PATH) + " -s '" + socket + "' " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    // Reads to the end before pclose, so a long answer cannot block the client on a full pipe. A
    // line of more than 511 characters arrives in pieces, which are joined again.
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    int status = p != nullptr ? ::pclose(p) : -1;
    // A popen that failed leaves -1, which does not count as a normal exit; neither does a shell
    // ended by a signal. Both give -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Gives each test a control socket path in a directory of its own. The variable has to be set
// before HvxApi_Init, which creates the socket; the tests call that themselves because one of them
// changes the directory's mode first.
class SimControlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        socket_ = dir_ / "control";
        ::setenv("HVX_SIM_CONTROL_SOCKET", socket_.c_str(), 1);
        sim("reset");
    }
    void TearDown() override {
        // The result is not checked, since a test may have shut the library down already.
        HvxApi_Deinit();
        ::unsetenv("HVX_SIM_CONTROL_SOCKET");
    }
    const korb_test::TempDir dir_{"hvx_sim_test"};
    std::string socket_;
};

TEST_F(SimControlSocket, ClientRunsCommandsOnAPrivateSocket) {
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    // The mask leaves the permission bits: the owner may read and write, the group and others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HvxHandle list = nullptr;
    ASSERT_EQ(HvxApi_CreateStringsList(&list), HVX_OK);
    // The strings list is the one live handle, so the answer is its count, then the closing ok.
    auto r = simctl(socket_, "handles");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1\nok\n");
    // The rule is set from another process but acts on calls made in this one: the next
    // HvxStrList_GetItemsCount returns the given code, seen here as HVX_ERR_INVALID_ARG.
    r = simctl(socket_, "fail HvxStrList_GetItemsCount 0x80000002 once");
    EXPECT_EQ(r.status, 0) << r.out;
    uint32_t n = 0;
    EXPECT_EQ(HvxStrList_GetItemsCount(list, &n), HVX_ERR_INVALID_ARG);
    r = simctl(socket_, "journal");
    EXPECT_NE(r.out.find("HvxStrList_GetItemsCount("), std::string::npos) << r.out;
    // The shell removes the single quotes, so the client receives the issuer as one argument and
    // has to pass it on as one word.
    r = simctl(socket_, "event 100202 issuer 'with blank'");
    EXPECT_EQ(r.status, 0) << r.out;
    r = simctl(socket_, "no-such-command");
    // Exit status 1 means that the library answered with a refusal. Status 2, at the end of this
    // test, means that no library could be reached.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
    HvxHandle_Free(list);

    ASSERT_EQ(HvxApi_Deinit(), HVX_OK);
    EXPECT_FALSE(std::filesystem::exists(socket_)) << "the socket outlived the library";
    EXPECT_EQ(simctl(socket_, "handles").status, 2);
}

TEST_F(SimControlSocket, RefusedInADirectoryOthersCanEnter) {
    // With 0755 the group and others can enter the directory. Initialisation still succeeds in
    // that case; the library merely goes without a control socket.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Each command that help lists is one the library runs: none is answered as unknown.
TEST(SimControlLanguage, HelpListsOnlyCommandsTheLibraryRuns) {
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    std::istringstream help(sim().raw("help"));
    std::set<std::string> listed;
    for (std::string line; std::getline(help, line) && line != "ok";) {
        // "add-vn <vn-id> [duplicate] | delete-vn <vn-id>": two commands on one line.
        for (size_t at = 0; at != std::string::npos;) {
            // In the line above, at = 0 cuts out add-vn, the search then finds the bar and steps
            // over its three characters, and the next round cuts out delete-vn. When no blank
            // follows, the length runs past the end and substr stops at the line's end.
            listed.insert(line.substr(at, line.find(' ', at) - at));
            at = line.find(" | ", at);
            at = at == std::string::npos ? at : at + 3;
        }
    }
    // The set counts a repeated command once. The fixed number catches a command dropped from the
    // help text, which the loop below could not notice.
    EXPECT_EQ(listed.size(), 24u);
    for (const auto& command : listed) {
        // The commands are sent without arguments, so a complaint about missing words is
        // acceptable; the test fails on the unknown-command reply alone.
        EXPECT_EQ(sim().raw(command).rfind("error: unknown command", 0), std::string::npos)
            << command;
    }
    HvxApi_Deinit();
    // Some bare commands may have taken effect, so the simulation is reset for the tests that
    // follow.
    sim("reset");
}

// A refusal names its cause. A command on the host, and a word that names no command, are
// refused while the library is not initialised, before their words are read.
TEST(SimControlLanguage, RefusalsNameTheirCause) {
    const std::string db = korb_test::kDb01.sdk_id;
    struct Case {
        std::string command;
        std::string reply;
    };
    // fail, silent and job are parsed even now, so their own mistakes are named. start-vm lacks a
    // word too, but the missing initialisation is reported first; the same command in after_init
    // gets the complaint about its arguments.
    const std::vector<Case> before_init = {
        {"", "error: empty command\n"},
        {"no-such-command", "error: the library is not initialised\n"},
        {"start-vm", "error: the library is not initialised\n"},
        {"fail HvxApi_Init", "error: too few arguments for fail\n"},
        {"fail HvxNope x", "error: unknown entry point: HvxNope\n"},
        {"silent HvxApi_Init once extra", "error: unexpected word: extra\n"},
        {"job start delay", "error: too few arguments for job\n"},
        {"job start bogus", "error: unknown job action: bogus\n"},
    };
    // The wording depends on the command: memory without a number is an unexpected word to add-vm,
    // while name without a value is too few arguments to edit-vm.
    const std::vector<Case> after_init = {
        {"no-such-command", "error: unknown command: no-such-command\n"},
        {"start-vm", "error: too few arguments for start-vm\n"},
        {"set-state {nope} 1", "error: no VM {nope}\n"},
        {"add-vm " + db + " db memory", "error: unexpected word: memory\n"},
        {"edit-vm " + db + " name", "error: too few arguments for name\n"},
        {"edit-vm " + db + " remove-device tape", "error: unknown device kind: tape\n"},
        {"set-server cores", "error: too few arguments for cores\n"},
        {"add-vn Bridged", "error: VN Bridged exists\n"},
        {"vms remote 9", "error: no remote host 9\n"},
    };
    for (const auto& c : before_init) {
        EXPECT_EQ(sim().raw(c.command), c.reply) << c.command;
    }
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    for (const auto& c : after_init) {
        EXPECT_EQ(sim().raw(c.command), c.reply) << c.command;
    }
    HvxApi_Deinit();
}

// For tests that name a scenario file before HvxApi_Init. The variable is removed afterwards so
// that later initialisations do not read the file again.
class SimScenario : public ::testing::Test {
  protected:
    void TearDown() override {
        HvxApi_Deinit();
        ::unsetenv("HVX_SIM_SCENARIO");
    }
};

TEST_F(SimScenario, FileDescribesTheHost) {
    ::setenv("HVX_SIM_SCENARIO", HVX_SIM_EXAMPLE_SCENARIO, 1);
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    // The listing holds just these two VMs, each with its UUID, state and name, so a scenario
    // takes the place of the built-in VMs and is not added to them.
    EXPECT_EQ(sim().raw("vms"),
              "{7d3a9c10-0000-4000-8000-0000000000a1} 0x30000004 app-1\n"
              "{7d3a9c10-0000-4000-8000-0000000000a2} 0x30000001 app-2\nok\n");
}

// A VM entry that has nothing but a name is refused, and a path that leads nowhere gives the same
// code.
TEST_F(SimScenario, BadFileFailsInitialisation) {
    const korb_test::TempFile scenario("hvx_sim_scenario");
    std::ofstream(scenario.path(), std::ios::binary)
        << "{\"host\": {\"vms\": [{\"name\": \"no uuid\"}]}}";
    ::setenv("HVX_SIM_SCENARIO", scenario.path().c_str(), 1);
    EXPECT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_ERR_INVALID_ARG);
    ::setenv("HVX_SIM_SCENARIO", "/nonexistent/scenario.json", 1);
    EXPECT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_ERR_INVALID_ARG);
}

// Expands the SDK's entry-point list to one string for each function, using its name column only.
const char* const kEntryPoints[] = {
#define NAME_OF(ret, name, params, args) #name,
    HVX_SDK_ENTRY_POINTS(NAME_OF)
#undef NAME_OF
};

using SimHostChanges = SimTest;

// Each change made through the control language is applied to the host and announced with
// the events the host's SDK would send.
TEST_F(SimHostChanges, EachCommandChangesTheHostAndSendsItsEvents) {
    const std::string fresh = "{0b3c2f10-7777-4a5b-8c9d-0000000000aa}";
    const std::string db = korb_test::kDb01.sdk_id;
    const std::string host_uuid = "{" + korb_test::kBuiltInHostUuid + "}";
    struct Case {
        std::string command;
        std::vector<std::pair<uint32_t, std::string>> events;  // type, issuer
        std::vector<int32_t> states;                           // of the state events
    };
    // The cases share one host and depend on their order: fresh is added, edited and then started,
    // and extra is added before it is deleted. Starting a VM sends two events, first starting and
    // then running.
    const std::vector<Case> cases = {
        {"add-vm " + fresh + " fresh memory 512", {{HVX_EVENT_VM_ADDED, fresh}}, {}},
        {"edit-vm " + fresh + " name renamed memory 768 add-device disk remove-device net 0",
         {{HVX_EVENT_VM_CONFIG_CHANGED, fresh}},
         {}},
        {"start-vm " + fresh,
         {{HVX_EVENT_VM_STATE_CHANGED, fresh}, {HVX_EVENT_VM_STATE_CHANGED, fresh}},
         {static_cast<int32_t>(HVX_VMS_STARTING), static_cast<int32_t>(HVX_VMS_RUNNING)}},
        {"delete-vm " + db, {{HVX_EVENT_VM_DELETED, db}}, {}},
        {"set-vn Bridged description changed vlan 7",
         {{HVX_EVENT_SERVER_CONFIG_CHANGED, host_uuid}},
         {}},
        {"set-vn Bridged rename Bridged2", {{HVX_EVENT_SERVER_CONFIG_CHANGED, host_uuid}}, {}},
        {"add-vn extra", {{HVX_EVENT_SERVER_CONFIG_CHANGED, host_uuid}}, {}},
        {"delete-vn extra", {{HVX_EVENT_SERVER_CONFIG_CHANGED, host_uuid}}, {}},
        {"set-server hostname changed.example ram 4096",
         {{HVX_EVENT_SERVER_CONFIG_CHANGED, host_uuid}},
         {}},
    };
    for (const auto& c : cases) {
        collector.clear();
        sim(c.command);
        // Waits for at least the expected number of events; the exact comparison after it also
        // catches a surplus event that has arrived by then.
        ASSERT_TRUE(collector.wait([&](const std::vector<Seen>& seen) {
            return seen.size() >= c.events.size();
        })) << c.command;
        auto seen = collector.events();
        ASSERT_EQ(seen.size(), c.events.size()) << c.command;
        std::vector<int32_t> states;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].event_type, c.events[i].first) << c.command;
            EXPECT_EQ(seen[i].issuer, c.events[i].second) << c.command;
            EXPECT_EQ(seen[i].server, reinterpret_cast<uintptr_t>(server)) << c.command;
            states.insert(states.end(), seen[i].ints.begin(), seen[i].ints.end());
        }
        EXPECT_EQ(states, c.states) << c.command;
    }
    // What the host holds now, as the client reads it.
    HvxHandle vm = vm_config(fresh);
    char name[64] = {};
    uint32_t size = sizeof name;
    uint32_t ram = 0;
    EXPECT_EQ(HvxVmCfg_GetName(vm, name, &size), HVX_OK);
    EXPECT_EQ(HvxVmCfg_GetRamSize(vm, &ram), HVX_OK);
    EXPECT_STREQ(name, "renamed");
    EXPECT_EQ(ram, 768u);
    // One add-device disk led to two disks and one remove-device net to no adapter, so the new VM
    // began with one of each. n starts at 99 so that a count of 0 must have been written by the
    // call.
    for (auto [kind, count] :
         {std::pair{HVX_DEV_TYPE_HARD_DISK, 2u}, std::pair{HVX_DEV_TYPE_NET_ADAPTER, 0u}}) {
        uint32_t n = 99;
        EXPECT_EQ(HvxVmCfg_GetDevsCountByType(vm, kind, &n), HVX_OK);
        EXPECT_EQ(n, count) << kind;
    }
    HvxHandle_Free(vm);
    EXPECT_EQ(vm_state(fresh), HVX_VMS_RUNNING);
    const std::string vms = sim().raw("vms");
    EXPECT_EQ(vms.find(db), std::string::npos);
    EXPECT_NE(vms.find(fresh + " 0x30000004 renamed"), std::string::npos) << vms;
    const std::string vns = sim().raw("vns");
    EXPECT_NE(vns.find("Bridged2\n"), std::string::npos) << vns;
    EXPECT_EQ(vns.find("extra"), std::string::npos) << vns;

    // Refusals change nothing and send nothing.
    collector.clear();
    // The edit with name x is valid up to its last part, a device that does not exist. The VM is
    // still called renamed afterwards, so an edit is applied as a whole or not at all. start-vm is
    // refused because the VM is already running.
    for (const std::string& refused : std::vector<std::string>{
             "add-vm " + fresh + " again", "add-vm no-braces x", "delete-vm " + db,
             "edit-vm " + fresh + " name x remove-device cdrom 9",
             "edit-vm " + fresh + " colour red", "start-vm " + fresh, "set-vn Nowhere vlan 1",
             "set-vn Bridged2 rename Host-Only", "set-server cores 9"}) {
        EXPECT_EQ(sim().raw(refused).rfind("error: ", 0), 0u) << refused;
    }
    EXPECT_NE(sim().raw("vms").find(fresh + " 0x30000004 renamed"), std::string::npos);
    sim("event 424242");  // a marker: everything sent before it has been delivered
    ASSERT_TRUE(collector.wait_event(424242));
    // The marker is the only event; one sent by a refused command would make the count 2.
    EXPECT_EQ(collector.events().size(), 1u);
}

TEST(SimLibraries, FullExportsEveryEntryPointPartialLacksChosenOnes) {
    const std::set<std::string> left_out = {"HvxJob_Wait", "HvxJob_Cancel",
                                            "HvxVmCfg_SetIoPriority", "HvxVmDev_SetSysName"};
    // RTLD_NOW makes a library with an unresolved symbol fail here and not at a later call.
    // RTLD_LOCAL keeps the symbols of one library from being used to resolve those of the other.
    void* full = ::dlopen(HVX_SIM_FULL_PATH, RTLD_NOW | RTLD_LOCAL);
    void* partial = ::dlopen(HVX_SIM_PARTIAL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << ::dlerror();
    ASSERT_NE(partial, nullptr) << ::dlerror();
    // Guards the list itself: if it shrank, the loop below would simply check fewer names.
    EXPECT_EQ(std::size(kEntryPoints), 212u);
    for (const char* name : kEntryPoints) {
        EXPECT_NE(::dlsym(full, name), nullptr) << name;
        // Checks both directions for the partial library: a name in left_out must be missing, and
        // every other name must be there.
        EXPECT_EQ(::dlsym(partial, name) != nullptr, left_out.count(name) == 0) << name;
    }
    ::dlclose(partial);
    ::dlclose(full);
}

}  // namespace
}  // namespace sim_test
