// A scripted stand-in for the SDK library, for the cases the simulated host cannot stage
// precisely (a text that changes size between the two calls of a getter, a type-name text that
// is not UTF-8, a refused handle-type query, an unterminated text). Tests load it through the
// table's test seam and drive it through `fake_sdk_control()`. It lacks most entry points on
// purpose, so calling one of those exercises the missing-entry-point path.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake_sdk {

struct Object {
    std::uint32_t type = 0;
    int refs = 1;
    std::uint64_t number = 0;
    std::string text;                          // what a string getter reports
    std::string text_on_fetch;                 // when set, what the second call delivers instead
    bool unterminated = false;                 // deliver the text without its NUL
    std::uint32_t reported_size = UINT32_MAX;  // when set, the size query answers this
    std::vector<std::uintptr_t> params;        // a job result's parameters (each owns a reference)
    std::uint32_t status = 0xD0000002u;
    std::int32_t ret_code = 0;
    std::uintptr_t result = 0;  // a job's result object
};

// Fails the named entry point with `rc` on its `nth` call from now (1 = next), or always (0).
struct FailRule {
    std::int32_t rc;
    int nth;
};

struct Control {
    std::mutex mutex;
    std::map<std::uintptr_t, Object> objects;
    std::uintptr_t next = 0x1000;
    std::map<std::string, int> calls;
    std::map<std::string, FailRule> fail;
    std::map<std::int32_t, std::string> result_texts;  // absent: the query is refused
    std::map<std::uint32_t, std::string> type_names;   // absent: "type-<hex>"
    std::string last_set_text;
    std::uint64_t last_set_number = 0;
    std::vector<std::string> job_args;

    // A new object holding one reference for the caller.
    std::uintptr_t make(std::uint32_t type) {
        std::lock_guard lock(mutex);
        const std::uintptr_t h = next;
        next += 0x10;
        objects[h].type = type;
        return h;
    }
    Object& at(std::uintptr_t h) { return objects.at(h); }
    int live() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& [h, o] : objects) {
            n += o.refs > 0 ? 1 : 0;
        }
        return n;
    }
    int refs(std::uintptr_t h) {
        std::lock_guard lock(mutex);
        auto it = objects.find(h);
        return it == objects.end() ? 0 : it->second.refs;
    }
    int count(const std::string& entry) {
        std::lock_guard lock(mutex);
        return calls[entry];
    }
    void reset() {
        std::lock_guard lock(mutex);
        objects.clear();
        calls.clear();
        fail.clear();
        job_args.clear();
        last_set_text.clear();
        last_set_number = 0;
    }
};

}  // namespace fake_sdk

extern "C" fake_sdk::Control* fake_sdk_control();
