// Reading the agent's log as text: its lines without the terminal styling of its colours.
//
//     const auto lines = korb_test::log_lines(korb_test::without_styling(agent.out()));
//     const int at = korb_test::find_line(lines, "Web server listening");
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace korb_test {

// The text without its terminal styling (the escape sequences "ESC [ ... m" of its colours).
inline std::string without_styling(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i = text.find('m', i);
            if (i == std::string::npos) {
                break;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// The lines of a log, in order (a last line without its newline included).
inline std::vector<std::string> log_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        out.push_back(line);
    }
    return out;
}

// Index of the first line containing `text` at or after `from`; -1 when none.
inline int find_line(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

}  // namespace korb_test
