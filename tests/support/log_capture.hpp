// Captures the log lines of a test: installs a filter whose lines go into a pipe and reads them
// back as "LEVEL message" ("INFO CreateVn: Name lan"), without time, thread, spans or location.
// One capture at a time; the log is switched off again when it goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/log/filter.hpp"
#include "agent/log/log.hpp"

namespace korb_test {

class LogCapture {
  public:
    explicit LogCapture(const char* spec) {
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
            std::abort();
        }
        std::vector<std::string> complaints;
        korb_agent::log::detail::install_for_testing(
            korb_agent::log::Filter::parse(spec, complaints), fds_[1]);
    }
    ~LogCapture() {
        std::vector<std::string> complaints;
        korb_agent::log::detail::install_for_testing(
            korb_agent::log::Filter::parse("off", complaints), -1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines written since the last call (at most a pipe's capacity).
    std::vector<std::string> take() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            out.push_back(short_form(strip_ansi(text.substr(start, end - start))));
        }
        return out;
    }

  private:
    static std::string strip_ansi(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\x1b') {
                while (i < s.size() && s[i] != 'm') {
                    ++i;
                }
                continue;
            }
            out += s[i];
        }
        return out;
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

    int fds_[2];
};

}  // namespace korb_test
