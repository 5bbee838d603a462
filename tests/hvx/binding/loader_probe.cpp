// Uses the SDK table from its fixed paths, for the loader test that runs it in private mount
// namespaces with different libraries under /usr/lib64.
//   loader_probe load      loads, initialises the SDK, prints "loaded <path>"
//   loader_probe missing   calls an entry point the library lacks; prints "fatal: <message>"
//   loader_probe race      eight threads make the first use at once; prints "one table <path>"
#include <dlfcn.h>
#include <link.h>

#include <barrier>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "agent/hvx/binding/loader.hpp"
#include "agent/runtime/fatal.hpp"

namespace {

using korb_agent::hvx::binding::HVX_SDK;

const char* loaded_path(const korb_agent::hvx::binding::hvx_sdk& table) {
    link_map* map = nullptr;
    if (::dlinfo(table.library.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return "?";
    }
    return map->l_name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "load") {
        const int rc = HVX_SDK->HvxApi_Init(HVX_API_VERSION_CURRENT);
        std::printf("loaded %s init %d\n", loaded_path(*HVX_SDK), rc);
        return 0;
    }
    if (mode == "missing") {
        std::printf("loaded %s\n", loaded_path(*HVX_SDK));
        try {
            (void)HVX_SDK->HvxJob_Wait(nullptr, 0);
        } catch (const korb_agent::runtime::FatalError& e) {
            std::printf("fatal: %s\n", e.message().c_str());
            return 101;
        }
        return 0;
    }
    if (mode == "race") {
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<const void*> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                seen[i] = &*HVX_SDK;
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        const std::set<const void*> distinct(seen.begin(), seen.end());
        if (distinct.size() != 1) {
            std::printf("%zu tables\n", distinct.size());
            return 1;
        }
        std::printf("one table %s\n", loaded_path(*HVX_SDK));
        return 0;
    }
    return 2;
}
