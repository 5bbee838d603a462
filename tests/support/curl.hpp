// Runs curl against an agent and collects the answer.
//
//     auto a = korb_test::curl(agent.url("/server"));                       // GET, HTTP/1.1
//     auto b = korb_test::curl(agent.url("/health"), {.h2 = true, .method = "HEAD"});
//     EXPECT_EQ(a.status, 200u);
//     EXPECT_EQ(a.headers["content-type"], "application/json");
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korb_test {

struct CurlOptions {
    bool h2 = false;                   // HTTP/2 with prior knowledge instead of HTTP/1.1
    std::string method = "GET";        // "HEAD" uses curl's -I
    std::string body;                  // sent as the request body when not empty
    std::vector<std::string> headers;  // "name: value"
};

struct CurlAnswer {
    unsigned status = 0;                         // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case, as the agent sends them
    std::string body;
};

// `target`: a URL, or "--unix-socket PATH http://localhost/..." (RunningAgent::url gives either).
CurlAnswer curl(const std::string& target, const CurlOptions& options = {});

// Runs a shell command and returns its standard output.
std::string command_output(const std::string& command);

}  // namespace korb_test
