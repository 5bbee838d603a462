// ComputeStore: the agent's in-memory picture of the host.
//
// Filled by the store task from the SDK side's state updates and read by the HTTP handlers and
// the request handlers. It lives behind one poisoning mutex inside a shared handle
// (`SharedStore`): every holder locks it for short synchronous work only, never across a wait
// and never while calling the SDK. A holder that fails while holding the lock poisons it; later
// lockers treat that as a fatal error.
//
// A holder that only reads takes `read()`; every `lock()` counts as a change of the store, and
// the list answers kept beside the maps (`ListAnswer`) are valid only while no change was
// counted since they were built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/compute/stored_task.hpp"
#include "agent/compute/stored_ve.hpp"
#include "agent/runtime/poison_mutex.hpp"
#include "common/proto/messages.hpp"

namespace korb_agent::compute {

namespace proto = korb_common::proto;

// The answer of a list operation kept beside the maps: its whole response frame, immutable and
// shared by every call that sends it, built on the first read after a change of the store.
// `changes` is the store's count of changes (`StoreMutex::ReadGuard::changes`) when it was
// built. A copy is empty: an answer belongs to the maps of its own store.
struct ListAnswer {
    std::uint64_t changes = 0;
    std::shared_ptr<const std::string> frame;  // null until built

    ListAnswer() = default;
    ListAnswer(const ListAnswer&) noexcept {}
    ListAnswer& operator=(const ListAnswer&) noexcept {
        frame.reset();
        return *this;
    }
};

struct ComputeStore {
    std::optional<proto::Host> host;
    std::optional<proto::Server> server;
    // VEs by their `uuid` text (no braces), VNs by name, tasks by the task id text exactly as
    // it was registered, container templates by name. Map order is no defined order.
    std::unordered_map<std::string, StoredVe> ves;
    std::unordered_map<std::string, proto::Vn> vns;
    std::unordered_map<std::string, StoredTask> tasks;
    std::unordered_map<std::string, proto::CtTemplate> ct_templates;

    // The answers of ListVes, ListVns and ListTasks, filled by readers while they hold the
    // store's (exclusive) lock. A change leaves the last answer here, outdated, until the next
    // read of its list replaces it; a replaced answer lives on only while a send still holds it.
    mutable ListAnswer ves_answer;
    mutable ListAnswer vns_answer;
    mutable ListAnswer tasks_answer;

    // True exactly when both the host and the server are known. Logs the two presence flags
    // at INFO ("true false": host first).
    bool is_connected() const;

    // The whole store as one State message: host and server when present, and every value of
    // each map in the map's iteration order. Changes nothing.
    proto::State to_proto() const;
};

using StoreMutex = runtime::PoisonMutex<ComputeStore>;
using SharedStore = std::shared_ptr<StoreMutex>;

// A new, empty store behind its mutex.
SharedStore make_store();

}  // namespace korb_agent::compute
