// The simulated SDK's outer surface: the control socket with its command-line client, and the
// exported entry points of the full and the partial library.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "tests/sim/sim_support.hpp"

namespace sim_test {
namespace {

// Checks the simulator from outside: its control socket, its scenario files and the symbols its
// libraries export. The socket tests point an environment variable at a private directory, start
// the library and run the command-line client as a separate process, whose exit status and output
// are captured here. The scenario tests name a file in the environment before HvxApi_Init, since a
// bad file must make that call fail. The last test loads the full and partial libraries by path
// and looks up each entry point by name.
struct CommandResult {
    int status;
    std::string out;
};

// Runs the client through the shell. The socket path is quoted but args is not, so the shell
// splits args into words and callers quote any word with blanks. Error output is merged into out.
// The status is -1 if the client could not be started or did not exit normally.
CommandResult simctl(const std::string& socket, const std::string& args) {
    std::string cmd = std::string(HVX_SIMCTL_PATH) + " -s '" + socket + "' " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    int status = p != nullptr ? ::pclose(p) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class SimControlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hvx-sim-test-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl must be a writable array. The directory is
        // created with mode 0700, open to its owner alone.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socket_ = dir_ + "/control";
        ::setenv("HVX_SIM_CONTROL_SOCKET", socket_.c_str(), 1);
        must("reset");
    }
    void TearDown() override {
        // Shuts the library down before its directory is deleted. A test may have done so already,
        // so the result is ignored.
        HvxApi_Deinit();
        ::unsetenv("HVX_SIM_CONTROL_SOCKET");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_, socket_;
};

TEST_F(SimControlSocket, ClientRunsCommandsOnAPrivateSocket) {
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HvxHandle list = nullptr;
    ASSERT_EQ(HvxApi_CreateStringsList(&list), HVX_OK);
    auto r = simctl(socket_, "handles");
    EXPECT_EQ(r.status, 0);
    // The list is the one handle in existence, as this fixture opens no server connection.
    EXPECT_EQ(r.out, "1\nok\n");
    r = simctl(socket_, "fail HvxStrList_GetItemsCount 0x80000002 once");
    EXPECT_EQ(r.status, 0) << r.out;
    uint32_t n = 0;
    // 0x80000002 is HVX_ERR_INVALID_ARG. The rule was set from another process and acts on calls
    // made in this one.
    EXPECT_EQ(HvxStrList_GetItemsCount(list, &n), HVX_ERR_INVALID_ARG);
    r = simctl(socket_, "journal");
    EXPECT_NE(r.out.find("HvxStrList_GetItemsCount("), std::string::npos) << r.out;
    r = simctl(socket_, "event 100202 issuer 'with blank'");
    EXPECT_EQ(r.status, 0) << r.out;
    r = simctl(socket_, "no-such-command");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
    HvxHandle_Free(list);

    ASSERT_EQ(HvxApi_Deinit(), HVX_OK);
    EXPECT_FALSE(std::filesystem::exists(socket_)) << "the socket outlived the library";
    // The client's exit status tells failures apart: 1 for a command that was refused, 2 when no
    // library is listening.
    EXPECT_EQ(simctl(socket_, "handles").status, 2);
}

TEST_F(SimControlSocket, RefusedInADirectoryOthersCanEnter) {
    // Widens the directory from 0700 to 0755. Init must still succeed and simply leave the socket
    // out.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    EXPECT_FALSE(std::filesystem::exists(socket_));
}

class SimScenario : public ::testing::Test {
  protected:
    void TearDown() override {
        // The variable is removed as well, or the next HvxApi_Init in this process would load the
        // same scenario.
        HvxApi_Deinit();
        ::unsetenv("HVX_SIM_SCENARIO");
    }
};

TEST_F(SimScenario, FileDescribesTheHost) {
    ::setenv("HVX_SIM_SCENARIO", HVX_SIM_EXAMPLE_SCENARIO, 1);
    ASSERT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_OK);
    EXPECT_EQ(ctl("vms"),
              "{7d3a9c10-0000-4000-8000-0000000000a1} 0x30000004 app-1\n"
              "{7d3a9c10-0000-4000-8000-0000000000a2} 0x30000001 app-2\nok\n");
}

TEST_F(SimScenario, BadFileFailsInitialisation) {
    char path[] = "/tmp/hvx-sim-scenario-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Well-formed JSON whose VM has no uuid, so the refusal is about the content and not the
    // syntax. The write leaves out the array's closing NUL.
    const char text[] = "{\"host\": {\"vms\": [{\"name\": \"no uuid\"}]}}";
    ASSERT_EQ(::write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    ::close(fd);
    ::setenv("HVX_SIM_SCENARIO", path, 1);
    EXPECT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_ERR_INVALID_ARG);
    ::setenv("HVX_SIM_SCENARIO", "/nonexistent/scenario.json", 1);
    EXPECT_EQ(HvxApi_Init(HVX_API_VERSION_CURRENT), HVX_ERR_INVALID_ARG);
    ::unlink(path);
}

// Turns the SDK's entry-point table into strings, so a function added to the table is checked
// without editing this list.
const char* const kEntryPoints[] = {
#define NAME_OF(ret, name, params, args) #name,
    HVX_SDK_ENTRY_POINTS(NAME_OF)
#undef NAME_OF
};

TEST(SimLibraries, FullExportsEveryEntryPointPartialLacksChosenOnes) {
    const std::set<std::string> left_out = {"HvxJob_Wait", "HvxJob_Cancel",
                                            "HvxVmCfg_SetIoPriority", "HvxVmDev_SetSysName"};
    void* full = ::dlopen(HVX_SIM_FULL_PATH, RTLD_NOW | RTLD_LOCAL);
    void* partial = ::dlopen(HVX_SIM_PARTIAL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(full, nullptr) << ::dlerror();
    ASSERT_NE(partial, nullptr) << ::dlerror();
    // The count is fixed on purpose: adding or removing an entry point means changing this number
    // too.
    EXPECT_EQ(std::size(kEntryPoints), 212u);
    for (const char* name : kEntryPoints) {
        EXPECT_NE(::dlsym(full, name), nullptr) << name;
        // Checks both directions: the partial library must lack the four names in left_out and
        // export the rest.
        EXPECT_EQ(::dlsym(partial, name) != nullptr, left_out.count(name) == 0) << name;
    }
    ::dlclose(partial);
    ::dlclose(full);
}

}  // namespace
}  // namespace sim_test
