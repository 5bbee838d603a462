// The words of the simulated library's control language (Control::execute runs its commands): a
// command line split into words, the numbers, codes, counts and names they write, and the error
// that refuses a command.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "sdk/include/hvx_sdk.h"
#include "sim/control.hpp"

namespace korb_sim {

// A refused command: the reply is "error: " and its text.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The words of a command line, separated by blanks.
inline std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string word;
        if (line[i] == '"') {
            // Quoted word; \" and \\ escape, \xHH gives any byte (invalid UTF-8 included).
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    char c = line[i + 1];
                    if (c == 'x' && i + 3 < line.size()) {
                        word.push_back(static_cast<char>(
                            std::stoi(std::string(line.substr(i + 2, 2)), nullptr, 16)));
                        i += 4;
                        continue;
                    }
                    word.push_back(c);
                    i += 2;
                    continue;
                }
                word.push_back(line[i++]);
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '\n') {
                word.push_back(line[i++]);
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

inline int64_t parse_int(const std::string& text) {
    int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    bool negative = false;
    if (begin != end && *begin == '-') {
        negative = true;
        ++begin;
    }
    int base = 10;
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end || begin == end) {
        throw CommandError("not a number: " + text);
    }
    return negative ? -value : value;
}

// Result codes are written either signed or as 32-bit hex (0x80000252).
inline HvxResult parse_code(const std::string& text) {
    return static_cast<HvxResult>(static_cast<uint32_t>(parse_int(text)));
}

inline uint32_t parse_u32(const std::string& text) {
    return static_cast<uint32_t>(parse_int(text));
}

inline uint32_t parse_device_kind(const std::string& word) {
    if (word == "disk") {
        return HVX_DEV_TYPE_HARD_DISK;
    }
    if (word == "cdrom") {
        return HVX_DEV_TYPE_OPTICAL_DISK;
    }
    if (word == "net") {
        return HVX_DEV_TYPE_NET_ADAPTER;
    }
    throw CommandError("unknown device kind: " + word);
}

// Parses the optional count words at words[i...]: always | once | nth N | from N | times K |
// random N SEED.
template <class Count>
Count parse_count(const std::vector<std::string>& words, size_t& i) {
    Count c;
    if (i >= words.size()) {
        return c;
    }
    const std::string& w = words[i];
    if (w == "always") {
        ++i;
    } else if (w == "random" && i + 2 < words.size()) {
        c.one_in = parse_u32(words[i + 1]);
        if (c.one_in == 0) {
            throw CommandError("random needs a number from 1");
        }
        const std::string& seed = words[i + 2];
        const auto [end, ec] = std::from_chars(seed.data(), seed.data() + seed.size(), c.draws);
        if (ec != std::errc() || end != seed.data() + seed.size()) {
            throw CommandError("not a seed: " + seed);
        }
        i += 3;
    } else if (w == "once") {
        c.remaining = 1;
        ++i;
    } else if ((w == "nth" || w == "from" || w == "times") && i + 1 < words.size()) {
        uint32_t n = parse_u32(words[i + 1]);
        if (n == 0) {
            throw CommandError(w + " needs a number from 1");
        }
        if (w == "nth") {
            c.skip = n - 1;
            c.remaining = 1;
        } else if (w == "from") {
            c.skip = n - 1;
        } else {
            c.remaining = n;
        }
        i += 2;
    }
    return c;
}

inline TextMode parse_text_mode(const std::string& w) {
    static const std::pair<const char*, TextMode> modes[] = {
        {"normal", TextMode::Normal},       {"invalid-utf8", TextMode::InvalidUtf8},
        {"empty", TextMode::Empty},         {"size0", TextMode::Size0},
        {"no-nul", TextMode::NoNul},        {"growing", TextMode::Growing},
        {"shrinking", TextMode::Shrinking}, {"long256", TextMode::Long256},
        {"fill", TextMode::Fill},
    };
    for (auto& [name, mode] : modes) {
        if (w == name) {
            return mode;
        }
    }
    throw CommandError("unknown text mode: " + w);
}

// Walks the words from `first`: `apply` handles the option at index i and returns how many
// words it took.
template <class F>
void for_each_option(const std::vector<std::string>& words, size_t first, F&& apply) {
    for (size_t i = first; i < words.size();) {
        i += apply(words, i);
    }
}

}  // namespace korb_sim
