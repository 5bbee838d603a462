// Loading a chosen SDK library (the scripted fake) into the agent's entry-point table; the
// shared LogCapture under this folder's old name.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/hvx/binding/loader.hpp"
#include "tests/support/log_capture.hpp"

namespace hvx_test {

using korb_test::LogCapture;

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
