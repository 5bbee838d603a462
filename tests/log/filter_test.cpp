#include "agent/log/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/grpc/protobuf_log.hpp"
#include "agent/net/log_target.hpp"

namespace {

using korb_agent::grpc::kProtobufLogTarget;
using korb_agent::log::Filter;
using korb_agent::log::Level;
using korb_agent::net::kHttp1LogTarget;
using korb_agent::net::kHttp2LogTarget;
using korb_agent::net::kServerLogTarget;

struct Decision {
    Level level;
    const char* target;
    bool shown;
};

struct FilterCase {
    const char* spec;
    std::vector<std::string> complaints;
    std::vector<Decision> decisions;
};

constexpr const char* kLevelComplaint =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

TEST(Filter, DecidesByLongestMatchingTarget) {
    const std::vector<FilterCase> cases = {
        // Unset or empty: ERROR only, of every target.
        {"", {}, {{Level::Error, kServerLogTarget, true}, {Level::Warn, "korb_agent", false}}},
        {",,", {}, {{Level::Error, "korb_agent", true}, {Level::Info, "korb_agent", false}}},
        {"info",
         {},
         {{Level::Info, "korb_agent", true},
          {Level::Warn, kHttp2LogTarget, true},
          {Level::Debug, "korb_agent", false}}},
        // Any case, or a number.
        {"INFO", {}, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
        {"Debug", {}, {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
        {"3", {}, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
        {"5", {}, {{Level::Trace, "x", true}}},
        {"0", {}, {{Level::Error, "x", false}}},
        {"off", {}, {{Level::Error, "x", false}}},
        {"korb_agent=debug",
         {},
         {{Level::Debug, "korb_agent", true},
          {Level::Debug, "korb_agent::hvx::sdk", true},
          {Level::Trace, "korb_agent", false},
          {Level::Error, "korb_common::socket", false},
          {Level::Error, kHttp1LogTarget, false},
          {Level::Error, kProtobufLogTarget, false}}},
        {"warn,korb_agent::hvx::sdk=trace",
         {},
         {{Level::Trace, "korb_agent::hvx::sdk", true},
          {Level::Info, "korb_agent::hvx::service", false},
          {Level::Warn, "korb_agent::hvx::service", true},
          {Level::Warn, kHttp1LogTarget, true},
          {Level::Info, kHttp2LogTarget, false}}},
        // The longest matching target decides, in whatever order the directives come.
        {"korb_agent::hvx=error,korb_agent=trace",
         {},
         {{Level::Trace, "korb_agent::compute", true},
          {Level::Warn, "korb_agent::hvx::sdk", false}}},
        // A target is a text prefix, not a module path prefix.
        {"korb=info", {}, {{Level::Info, "korb_agent", true}, {Level::Info, "korb_common", true}}},
        // A target alone enables every level of it, and only of it.
        {"korb_agent",
         {},
         {{Level::Trace, "korb_agent::compute", true},
          {Level::Error, "korb_common::socket", false},
          // The HTTP server's connection lines are not the agent's.
          {Level::Trace, kHttp1LogTarget, false},
          {Level::Trace, kHttp2LogTarget, false},
          {Level::Error, kServerLogTarget, false},
          {Level::Error, kProtobufLogTarget, false}}},
        // The platform's facilities by their own targets.
        {"http_server=trace",
         {},
         {{Level::Trace, kHttp1LogTarget, true},
          {Level::Trace, kHttp2LogTarget, true},
          {Level::Error, "korb_agent", false}}},
        // A word that is no level is a target: no complaint, no default, nothing matches.
        {"verbose", {}, {{Level::Error, "korb_agent", false}}},
        // A later directive for the same target wins.
        {"korb_agent=trace,korb_agent=warn", {}, {{Level::Info, "korb_agent", false}}},
        // Broken pieces are dropped with a complaint; without any left, ERROR only.
        {"korb_agent=loud",
         {std::string("ignoring `korb_agent=loud`: ") + kLevelComplaint},
         {{Level::Error, "korb_agent", true}, {Level::Warn, "korb_agent", false}}},
        {"info,korb_agent=bogus",
         {std::string("ignoring `korb_agent=bogus`: ") + kLevelComplaint},
         {{Level::Info, "korb_agent", true}, {Level::Info, "other", true}}},
        {"=info,a b=warn,x[span]=info",
         {"ignoring `=info`: invalid filter directive",
          "ignoring `a b=warn`: invalid filter directive",
          "ignoring `x[span]=info`: invalid filter directive: span and field selectors are not "
          "supported"},
         {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("KORB_LOG=") + c.spec);
        std::vector<std::string> complaints;
        const auto filter = Filter::parse(c.spec, complaints);
        EXPECT_EQ(complaints, c.complaints);
        for (const auto& d : c.decisions) {
            SCOPED_TRACE(d.target);
            EXPECT_EQ(filter.enabled(d.level, d.target), d.shown)
                << "level " << static_cast<int>(d.level);
        }
    }
}

}  // namespace
