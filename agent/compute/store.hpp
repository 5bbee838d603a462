// ComputeStore: the agent's in-memory picture of the host.
//
// Filled by the store task from the SDK side's state updates and read by the HTTP handlers and
// the request handlers. It lives behind one poisoning mutex inside a shared handle
// (`SharedStore`): every holder locks it for short synchronous work only, never across a wait
// and never while calling the SDK. A holder that fails while holding the lock poisons it; later
// lockers treat that as a fatal error.
#pragma once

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

struct ComputeStore {
    std::optional<proto::Host> host;
    std::optional<proto::Server> server;
    // VEs by their `uuid` text (no braces), VNs by name, tasks by the task id text exactly as
    // it was registered, container templates by name. Map order is no defined order.
    std::unordered_map<std::string, StoredVe> ves;
    std::unordered_map<std::string, proto::Vn> vns;
    std::unordered_map<std::string, StoredTask> tasks;
    std::unordered_map<std::string, proto::CtTemplate> ct_templates;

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
