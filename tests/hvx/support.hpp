// Loading a chosen SDK library (the scripted fake) into the agent's entry-point table.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/hvx/binding/loader.hpp"

namespace hvx_test {

// Loads `path` into the process's one table (once per test binary).
inline void load_sdk(const char* path) {
    static const bool loaded = [&] {
        auto r = korb_agent::hvx::binding::load_hvx_sdk_from_file_for_testing(path);
        if (!r) {
            ADD_FAILURE() << "cannot load " << path << ": " << r.error();
            std::abort();
        }
        return true;
    }();
    (void)loaded;
}

}  // namespace hvx_test
