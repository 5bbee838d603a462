// The end-to-end tests of task operations: the built agent on the simulated host, driven by a
// stock gRPC client, with the StateEvents subscription that tells when a task has ended.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "protocol.grpc.pb.h"
#include "tests/support/sim_agent_fixture.hpp"

namespace korb_test {

class TaskEventsTest : public SimAgentTest {
  protected:
    // A task identifier of the test's own.
    static std::string fresh_id(int n) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "8b0c9d1e-0000-4000-8000-%012d", n);
        return buf;
    }

    // Reads events until the task `task_id` has ended and `also` (if any) has been seen; the
    // event types seen, in order, and the task's updates.
    struct Seen {
        std::vector<std::string> types;
        std::vector<protocol::TaskStateUpdate> updates;
        std::vector<protocol::StateEvent> others;
    };
    Seen until_end(const std::string& task_id, const std::function<bool(const Seen&)>& also) {
        Seen seen;
        const auto ended = [&] {
            return !seen.updates.empty() &&
                   seen.updates.back().state() != protocol::Task::RUNNING && also(seen);
        };
        while (!ended()) {
            auto event = feed_->next();
            if (!event) {
                ADD_FAILURE() << "the events stopped; log:\n" << agent_->out();
                break;
            }
            if (event->event_type() == "task_state_changed") {
                if (event->task_state_update().uuid() == task_id) {
                    seen.types.push_back("task");
                    seen.updates.push_back(event->task_state_update());
                }
                continue;
            }
            seen.types.push_back(event->event_type());
            seen.others.push_back(*event);
        }
        return seen;
    }

    // Whether `seen` holds an event of `type` for `name` (a VN's name, a VE's uuid).
    static bool has(const Seen& seen, const std::string& type, const std::string& name) {
        for (const auto& e : seen.others) {
            if (e.event_type() != type) {
                continue;
            }
            if ((type == "vn_changed" && e.vn_update().name() == name) ||
                (type == "vn_deleted" && e.vn_delete().name() == name) ||
                (type == "ve_deleted" && e.ve_delete().uuid() == name)) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace korb_test
