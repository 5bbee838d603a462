/*
 * Builds a curl command line, runs it through the shell and parses what comes back. Headers arrive
 * on the pipe while the body goes to a temporary file, so the two never mix. If curl gets no
 * answer, the head is empty and the status stays 0.
 */
#include "tests/support/curl.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/temp_path.hpp"

namespace korb_test {

namespace {

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s' (close, escaped quote, reopen).
std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        out.append(buf, n);
    }
    ::pclose(pipe);
    return out;
}

CurlAnswer curl(const std::string& target, const CurlOptions& options) {
    const TempFile body_file("korb_curl_body");
    const TempFile request_body("korb_curl_request");
    std::string cmd = "curl -s -o " + body_file.path() + " -D - ";
    cmd += options.h2 ? "--http2-prior-knowledge " : "--http1.1 ";
    // With -X HEAD curl would still wait for the announced body; -I makes it expect none.
    cmd += options.method == "HEAD" ? std::string("-I ") : "-X " + options.method + " ";
    for (const auto& h : options.headers) {
        cmd += "-H " + shell_quote(h) + " ";
    }
    if (!options.body.empty()) {
        std::ofstream(request_body.path(), std::ios::binary) << options.body;
        cmd += "--data-binary @" + request_body.path() + " ";
    }
    // A unix-socket target keeps its words; a URL travels quoted.
    cmd += target.rfind("--", 0) == 0 ? target : shell_quote(target);
    const std::string head = command_output(cmd);

    CurlAnswer a;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A later status line overwrites an earlier one, so after an interim 100 the final 200
        // remains. "HTTP/2 200" yields the three characters after the first space.
        if (line.rfind("HTTP/", 0) == 0) {
            a.status = static_cast<unsigned>(std::stoul(line.substr(line.find(' ') + 1, 3)));
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            a.headers[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    // With -I the output file can hold headers, so it is not read as a body.
    if (options.method != "HEAD") {
        std::ifstream in(body_file.path(), std::ios::binary);
        a.body.assign(std::istreambuf_iterator<char>(in), {});
    }
    return a;
}

}  // namespace korb_test
