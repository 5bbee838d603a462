// Shared by the SDK-layer tests: loading a chosen SDK library into the table, and capturing
// the log lines that the code under test writes.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hvx/binding/loader.hpp"
#include "agent/log/filter.hpp"
#include "agent/log/log.hpp"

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

// Installs a log filter writing to a temporary file; `lines()` gives what was written since
// the capture began, colours removed.
class LogCapture {
  public:
    explicit LogCapture(const char* filter = "trace") : file_(std::tmpfile()) {
        std::vector<std::string> complaints;
        korb_agent::log::detail::install_for_testing(
            korb_agent::log::Filter::parse(filter, complaints), fileno(file_));
    }
    ~LogCapture() {
        std::vector<std::string> complaints;
        korb_agent::log::detail::install_for_testing(
            korb_agent::log::Filter::parse("off", complaints), STDOUT_FILENO);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::fflush(file_);
        std::string all;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
            if (n <= 0) {
                break;
            }
            all.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        all = strip_colours(all);
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // The lines that contain `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.find(needle) != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }

  private:
    static std::string strip_colours(const std::string& in) {
        std::string out;
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
                i += 2;
                while (i < in.size() && in[i] != 'm') {
                    ++i;
                }
                continue;
            }
            out += in[i];
        }
        return out;
    }

    FILE* file_;
};

}  // namespace hvx_test
