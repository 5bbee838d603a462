// LogCapture: the agent's log lines written while it lives, read back by the test.
//
//     korb_test::LogCapture log("korb_agent::hvx=warn");     // a KORB_LOG-style filter
//     ... code that logs ...
//     EXPECT_EQ(log.matching("HVX_SDK: HvxSrv_Create() failed").size(), 1u);   // whole lines
//     EXPECT_EQ(log.take(), (Lines{"INFO CreateVn: Name lan"}));               // short form
//     EXPECT_NE(log.text().find("Created CD-ROM device"), std::string::npos) << log.text();
//
// Installing one replaces the process's log filter and output (a temporary file, so nothing is
// lost however much is written); the log is switched off again when it goes. One at a time.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/log/filter.hpp"
#include "agent/log/log.hpp"
#include "tests/support/log_text.hpp"

namespace korb_test {

class LogCapture {
  public:
    explicit LogCapture(const char* spec = "trace") : file_(std::tmpfile()) {
        if (file_ == nullptr) {
            std::abort();
        }
        std::vector<std::string> complaints;
        korb_agent::log::install_for_testing(korb_agent::log::Filter::parse(spec, complaints),
                                             fileno(file_));
    }
    ~LogCapture() {
        std::vector<std::string> complaints;
        korb_agent::log::install_for_testing(korb_agent::log::Filter::parse("off", complaints), -1);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written since the capture began, colours removed.
    std::string text() const { return without_styling(read_from(0)); }

    // Every complete line written since the capture began, colours removed.
    std::vector<std::string> lines() const { return log_lines(complete(text())); }

    // The lines (as `lines` gives them) that contain `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.find(needle) != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }

    // The lines written since the last call, as "LEVEL message" ("INFO CreateVn: Name lan"):
    // without time, thread, spans or source location.
    std::vector<std::string> take() {
        const std::string text = complete(read_from(taken_));
        taken_ += static_cast<off_t>(text.size());
        std::vector<std::string> out;
        for (const auto& line : log_lines(without_styling(text))) {
            out.push_back(short_form(line));
        }
        return out;
    }

  private:
    std::string read_from(off_t at) const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::pread(fileno(file_), buffer, sizeof buffer, at)) > 0; at += n) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // The text up to its last newline: a line still being written is not yet a line.
    static std::string complete(const std::string& text) {
        const std::size_t end = text.rfind('\n');
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }
    // "<time> <LEVEL> <thread> <spans> <file>:<line>: <message>" -> "<LEVEL> <message>".
    static std::string short_form(const std::string& line) {
        std::size_t p = line.find(' ');
        p = line.find_first_not_of(' ', p);
        if (p == std::string::npos) {
            return line;
        }
        const std::string level = line.substr(p, line.find(' ', p) - p);
        for (std::size_t at = line.find("pp:", p); at != std::string::npos;
             at = line.find("pp:", at + 3)) {
            // ".cpp:" or ".hpp:", the line number, ": ".
            std::size_t d = at + 3;
            while (d < line.size() && line[d] >= '0' && line[d] <= '9') {
                ++d;
            }
            if (d > at + 3 && line.compare(d, 2, ": ") == 0 && at >= 2 && line[at - 2] == '.' &&
                (line[at - 1] == 'c' || line[at - 1] == 'h')) {
                return level + " " + line.substr(d + 2);
            }
        }
        return line;
    }

    FILE* file_;
    off_t taken_ = 0;
};

}  // namespace korb_test
