// How each StateUpdate changes the store, and the events it yields.
//
// Every kind runs on one frame: the event stamp first, the INFO "Processing" line, every SDK
// read, conversion and encoding before the store lock, then one pass under the lock that
// compares, changes the store, logs and builds the events. No SDK call is made under the lock.
#include "agent/compute/store_updates.hpp"

#include <google/protobuf/util/message_differencer.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/compute/convert/conversion_support.hpp"
#include "agent/compute/convert/host_conversions.hpp"
#include "agent/compute/convert/to_protocol.hpp"
#include "agent/compute/convert/ve_conversion.hpp"
#include "agent/compute/convert/vn_conversion.hpp"
#include "agent/compute/identifiers.hpp"
#include "agent/compute/log_target.hpp"
#include "agent/log/log.hpp"

namespace korb_agent::compute {

namespace {

namespace n = hvx::notifications;
using EventList = std::vector<proto::StateEvent>;

// The default member initializers run for every Stamp that is made, so each new one draws its own
// id and reads the clock again. Copying or moving one keeps the id.
struct Stamp {
    std::string event_id = new_uuid_v4();
    std::int64_t timestamp = unix_seconds_now();
};

// Fills only the id, type and time. A handler adds the payload afterwards if its kind has one;
// events such as "ves_list_changed" go out without it and only tell a subscriber that something
// changed.
proto::StateEvent event(const Stamp& stamp, std::string type) {
    proto::StateEvent e;
    e.set_event_id(stamp.event_id);
    e.set_event_type(std::move(type));
    e.set_timestamp(stamp.timestamp);
    return e;
}

// Compares field by field, with repeated fields taken in order, so the same elements in another
// order count as a change. For StoredVe the overload below is chosen instead, because a
// non-template function wins over an equally good template.
template <class M>
bool same(const M& a, const M& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Equal encodings are equal VEs (see StoredVe); comparing them is cheaper than comparing the
// messages field by field.
bool same(const StoredVe& a, const StoredVe& b) {
    return a.encoded() == b.encoded();
}

// Equal sizes are checked first, which makes one direction enough: keys are unique, so if every
// key of `a` is found in `b` and the counts agree, `b` holds no further key. Iteration order plays
// no part.
template <class M>
bool same_map(const std::unordered_map<std::string, M>& a,
              const std::unordered_map<std::string, M>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end() || !same(value, it->second)) {
            return false;
        }
    }
    return true;
}

// Maps the SDK's range 0x30000001 to 0x30000013 onto 1 to 19 by taking off the base: 0x30000005
// becomes 5. Both ends are included, and a value outside the range becomes 0. The cast relies on
// the protocol's numbers running in step with the SDK's.
proto::VeState ve_state(hvx::enums::_VIRTUAL_MACHINE_STATE state) {
    if (state.value >= 0x30000001u && state.value <= 0x30000013u) {
        return static_cast<proto::VeState>(state.value - 0x30000000u);
    }
    return static_cast<proto::VeState>(0);
}

// For log lines only: a value that could not be read shows up as empty text instead of stopping
// the update. The text is escaped here, so callers must not escape it again.
template <class T>
std::string text_or_empty(const korb::Expected<std::string, T>& text) {
    return text ? log::escape(*text) : std::string();
}

// The visitor for the StateUpdate variant, with one overload per kind; std::visit does not compile
// if a kind has none. One object serves one update. An empty list means that nothing is to be
// published, either because nothing changed or because a conversion failed.
class Apply {
  public:
    Apply(StoreMutex& store, Stamp stamp) : store_(store), stamp_(std::move(stamp)) {}

    EventList operator()(n::VmConfigUpdate& u) {
        KORB_INFO(kLogTarget, "ComputeService: Processing VmConfigUpdate for {}",
                  text_or_empty(u.config.get_uuid()));
        auto converted = to_proto(u.config);
        if (!converted) {
            KORB_ERROR(kLogTarget, "ComputeService: Failed to convert VE to proto: {}",
                       converted.error().debug());
            return {};
        }
        // Copied out because the next line moves the message away, and the uuid is still needed as
        // the map key and in the log lines.
        const std::string uuid = converted->uuid();
        StoredVe stored(std::move(*converted));
        auto store = store_.lock();
        if (auto it = store->ves.find(uuid); it != store->ves.end() && same(it->second, stored)) {
            KORB_DEBUG(kLogTarget, "ComputeService: No VE update required for {}",
                       log::escaped(uuid));
            return {};
        }
        // The event takes its copy of the VE before `stored` is moved into the map; the other way
        // round it would read a moved-from value.
        auto e = event(stamp_, "ve_changed");
        *e.mutable_ve_update() = stored.ve();
        store->ves.insert_or_assign(uuid, std::move(stored));
        KORB_INFO(kLogTarget, "ComputeService: Updated VE {} in store", log::escaped(uuid));
        return one(std::move(e));
    }

    // Replaces the whole VE map with what the update lists. With A, B and C stored and an update
    // holding a good A and a B that does not convert, the new map has the new A and the old B, and
    // C is gone.
    EventList operator()(n::VmConfigListUpdate& u) {
        KORB_INFO(kLogTarget, "ComputeService: Processing VmConfigListUpdate with {} VEs",
                  u.configs.size());
        std::unordered_map<std::string, StoredVe> converted;
        // VMs that do not convert keep what the store holds for them.
        std::vector<std::string> unconverted;
        for (const auto& config : u.configs) {
            auto ve = to_proto(config);
            if (ve) {
                // Taken out in a statement of its own: function arguments are evaluated in no
                // fixed order, so reading the uuid in the same call that moves the message could
                // find it empty.
                std::string uuid = ve->uuid();
                converted.insert_or_assign(std::move(uuid), StoredVe(std::move(*ve)));
                continue;
            }
            auto uuid = config.get_uuid();
            KORB_ERROR(kLogTarget, "ComputeService: Failed to convert VE {} to proto: {}",
                       text_or_empty(uuid), ve.error().debug());
            if (uuid) {
                // Stored keys have no braces, so they are stripped here to let the lookup under
                // the lock match. A VM whose uuid cannot be read has no key to look up.
                unconverted.push_back(strip_uuid_braces(*uuid));
            }
        }
        auto store = store_.lock();
        for (const auto& uuid : unconverted) {
            // A VM that appears twice, once converted and once not, keeps the converted value.
            if (converted.contains(uuid)) {
                continue;
            }
            if (auto it = store->ves.find(uuid); it != store->ves.end()) {
                // Copied, not moved: the stored map is still compared with the new one below and
                // stays in place if the two are equal.
                converted.emplace(uuid, it->second);
            }
        }
        if (same_map(store->ves, converted)) {
            KORB_DEBUG(kLogTarget, "ComputeService: No VE list update required");
            return {};
        }
        store->ves = std::move(converted);
        KORB_INFO(kLogTarget, "ComputeService: Updated VE list in store");
        return one(event(stamp_, "ves_list_changed"));
    }

    EventList operator()(n::VmStateUpdate& u) {
        KORB_INFO(kLogTarget, "ComputeService: Processing VmStateUpdate for {} -> {}",
                  log::escaped(u.vm_uuid), debug(u.state));
        const std::string uuid = strip_uuid_braces(u.vm_uuid);
        const proto::VeState state = ve_state(u.state);
        auto store = store_.lock();
        auto it = store->ves.find(uuid);
        if (it == store->ves.end()) {
            KORB_WARN(kLogTarget, "ComputeService: VE {} not found in store for state update",
                      log::escaped(uuid));
            return {};
        }
        // Taken as a number before the VE is replaced, since the log line below shows the old
        // state next to the new one.
        const int previous = static_cast<int>(it->second.ve().state());
        if (previous != static_cast<int>(state)) {
            // A changed copy is wrapped in a new StoredVe so that its encoding is made from the
            // new state; `same` compares encodings and would otherwise miss the difference.
            proto::Ve changed = it->second.ve();
            changed.set_state(state);
            it->second = StoredVe(std::move(changed));
        }
        KORB_INFO(kLogTarget, "ComputeService: Updated VE {} state: {} -> {}", log::escaped(uuid),
                  previous, static_cast<int>(state));
        // Published even when the state was already the stored one; only an unknown VE yields no
        // event.
        auto e = event(stamp_, "ve_state_changed");
        e.mutable_ve_state_update()->set_uuid(uuid);
        e.mutable_ve_state_update()->set_state(state);
        return one(std::move(e));
    }

    EventList operator()(n::VmDeleted& u) {
        const std::string uuid = strip_uuid_braces(u.vm_uuid);
        KORB_INFO(kLogTarget, "ComputeService: Processing VmDeleted for {}", log::escaped(uuid));
        auto store = store_.lock();
        if (auto it = store->ves.find(uuid); it != store->ves.end()) {
            // A copy, because erasing the entry destroys the string that the log line below needs.
            const std::string name = it->second.ve().name();
            store->ves.erase(it);
            KORB_INFO(kLogTarget, "ComputeService: Removed VE {} ({}) from store",
                      log::escaped(uuid), log::escaped(name));
        } else {
            KORB_WARN(kLogTarget, "ComputeService: VE {} not found in store for deletion",
                      log::escaped(uuid));
        }
        // Sent whether or not the VE was in the store, so subscribers hear of every deletion the
        // SDK reports.
        auto e = event(stamp_, "ve_deleted");
        e.mutable_ve_delete()->set_uuid(uuid);
        return one(std::move(e));
    }

    EventList operator()(n::ServerConfigUpdate& u) {
        KORB_INFO(kLogTarget, "ComputeService: Processing ServerConfigUpdate for {}",
                  text_or_empty(u.config.get_hostname()));
        // Unset means the catalogue could not be read, while a set but empty list means it was
        // read and has no entries. The difference decides below whether the stored catalogue is
        // kept or replaced. A failed read does not stop the rest of the update.
        std::optional<std::vector<proto::GuestOsSupport>> guest_oses;
        if (auto listed = u.server.get_supported_os_list(); listed) {
            guest_oses.emplace();
            guest_oses->reserve(listed->size());
            for (const auto& os : *listed) {
                proto::GuestOsSupport g;
                g.set_os_type(os.os_type_name);
                g.set_os_distro(os.os_distro_name);
                // 0 is supported, 1 experimental, and any other number, such as 2, unknown.
                g.set_support_type(os.support_type == 0   ? proto::GuestOsSupport::SUPPORTED
                                   : os.support_type == 1 ? proto::GuestOsSupport::EXPERIMENTAL
                                                          : proto::GuestOsSupport::UNKNOWN);
                guest_oses->push_back(std::move(g));
            }
        } else {
            KORB_ERROR(kLogTarget, "ComputeService: Failed to convert Guest OSes to proto: {}",
                       listed.error().debug());
        }
        auto converted = to_proto(u.config);
        if (!converted) {
            KORB_ERROR(kLogTarget, "ComputeService: Failed to convert Server config to proto: {}",
                       converted.error().debug());
            return {};
        }
        proto::Server& server = *converted;
        server.clear_guest_oses();
        if (guest_oses) {
            for (auto& g : *guest_oses) {
                *server.add_guest_oses() = std::move(g);
            }
        }
        auto store = store_.lock();
        // Done before the comparison, so that a failed catalogue read alone does not count as a
        // change. With no server stored yet, the list stays empty.
        if (!guest_oses && store->server) {
            // An unreadable catalogue keeps the one stored.
            *server.mutable_guest_oses() = store->server->guest_oses();
        }
        if (store->server && same(*store->server, server)) {
            KORB_DEBUG(kLogTarget, "ComputeService: No Server config update required");
            return {};
        }
        store->server = std::move(server);
        KORB_INFO(kLogTarget, "ComputeService: Updated Server config in store");
        return one(event(stamp_, "server_config_changed"));
    }

    EventList operator()(n::ServerInfoUpdate& u) {
        KORB_INFO(kLogTarget, "ComputeService: Processing ServerInfoUpdate for {}",
                  text_or_empty(u.info.get_uuid()));
        auto converted = to_proto(u.info);
        if (!converted) {
            KORB_ERROR(kLogTarget, "ComputeService: Failed to convert Server info to proto: {}",
                       converted.error().debug());
            return {};
        }
        auto store = store_.lock();
        if (store->host && same(*store->host, *converted)) {
            KORB_DEBUG(kLogTarget, "ComputeService: No Server info update required");
            return {};
        }
        store->host = std::move(*converted);
        KORB_INFO(kLogTarget, "ComputeService: Updated Server info in store");
        return one(event(stamp_, "server_info_changed"));
    }

    // Yields one event per network that went, came or changed. With a and b stored and an update
    // holding a changed b and a new c, the result is "vn_deleted" for a, then "vn_changed" for b
    // and for c, these two in no defined order.
    EventList operator()(n::VnListUpdate& u) {
        KORB_INFO(kLogTarget, "ComputeService: Processing VnListUpdate with {} VNs", u.vns.size());
        std::unordered_map<std::string, proto::Vn> next;
        for (const auto& config : u.vns) {
            auto vn = to_proto(config);
            if (!vn) {
                KORB_ERROR(kLogTarget, "ComputeService: Failed to convert VN list to proto: {}",
                           vn.error().debug());
                // One network that does not convert drops the whole update before the store is
                // touched. Going on without it would make it look deleted.
                return {};
            }
            std::string name = vn->name();
            // If two entries share a name, the later one wins.
            next.insert_or_assign(std::move(name), std::move(*vn));
        }
        EventList deleted;
        EventList changed;
        auto store = store_.lock();
        // A reference into the store, not a copy: both loops must finish before the map is
        // replaced further down.
        const auto& previous = store->vns;
        for (const auto& [name, vn] : previous) {
            if (!next.contains(name)) {
                KORB_INFO(kLogTarget, "ComputeService: VN {} was deleted", log::escaped(name));
                // A stamp of its own, since one update can yield several events and each needs its
                // own id; `stamp_` stays unused for this kind.
                auto e = event(Stamp{}, "vn_deleted");
                e.mutable_vn_delete()->set_name(name);
                deleted.push_back(std::move(e));
            }
        }
        for (const auto& [name, vn] : next) {
            if (auto it = previous.find(name); it != previous.end() && same(it->second, vn)) {
                KORB_DEBUG(kLogTarget, "ComputeService: VN {} unchanged", log::escaped(name));
                continue;
            }
            KORB_INFO(kLogTarget, "ComputeService: VN {} was changed or added", log::escaped(name));
            auto e = event(Stamp{}, "vn_changed");
            *e.mutable_vn_update() = vn;
            changed.push_back(std::move(e));
        }
        if (same_map(store->vns, next)) {
            KORB_DEBUG(kLogTarget, "ComputeService: No VN list update required");
        } else {
            store->vns = std::move(next);
            KORB_INFO(kLogTarget, "ComputeService: Updated VN list in store");
        }
        // Deletions come first in the returned list, and the events are published in that order.
        for (auto& e : changed) {
            deleted.push_back(std::move(e));
        }
        return deleted;
    }

    EventList operator()(n::CtTemplateListUpdate& u) {
        KORB_INFO(kLogTarget,
                  "ComputeService: Processing CtTemplateListUpdate with {} CT templates",
                  u.templates.size());
        // The payload is built in place and serves as the source for the store's map as well, so
        // each template is converted only once. If one fails, the half-filled event is dropped and
        // the store keeps its list.
        auto e = event(stamp_, "ct_templates_list_changed");
        auto* items = e.mutable_ct_template_list()->mutable_items();
        for (const auto& tmpl : u.templates) {
            auto converted = to_proto(tmpl);
            if (!converted) {
                KORB_ERROR(kLogTarget,
                           "ComputeService: Failed to convert OS template list to proto: {}",
                           converted.error().debug());
                return {};
            }
            *items->Add() = std::move(*converted);
        }
        std::unordered_map<std::string, proto::CtTemplate> next;
        for (const auto& tmpl : *items) {
            // Copied, because the event still needs its items. Templates that share a name
            // collapse to the last one in the store, while the event lists them all.
            next.insert_or_assign(tmpl.name(), tmpl);
        }
        auto store = store_.lock();
        if (!same_map(store->ct_templates, next)) {
            store->ct_templates = std::move(next);
            KORB_INFO(kLogTarget, "ComputeService: Updated OS template list in store");
        }
        // The full list is published on every successful update, also when the store already held
        // the same templates.
        return one(std::move(e));
    }

    // Only announces the loss. Host, server and the maps keep their last values, so `is_connected`
    // answers as before.
    EventList operator()(n::ServerDisconnected&) {
        KORB_WARN(kLogTarget, "ComputeService: Processing ServerDisconnected");
        return one(event(stamp_, "server_disconnected"));
    }

    EventList operator()(n::TaskStateUpdate& u) {
        KORB_INFO(kLogTarget, "ComputeService: Processing TaskStateUpdate: {} -> {}",
                  log::escaped(u.task_id), debug(u.state));
        // Both start at zero and are set together in each case. A task that is pending, running or
        // cancelled has the result UNKNOWN; only completed and failed ones have a definite result.
        proto::Task::State state{};
        proto::Result::Code result{};
        switch (u.state) {
            case n::TaskState::Pending:
                state = proto::Task::PENDING;
                result = proto::Result::UNKNOWN;
                break;
            case n::TaskState::Running:
                state = proto::Task::RUNNING;
                result = proto::Result::UNKNOWN;
                break;
            case n::TaskState::Completed:
                state = proto::Task::COMPLETED;
                result = proto::Result::SUCCESS;
                break;
            case n::TaskState::Failed:
                state = proto::Task::FAILED;
                result = proto::Result::FAILURE;
                break;
            case n::TaskState::Cancelled:
                state = proto::Task::CANCELLED;
                result = proto::Result::UNKNOWN;
                break;
        }
        {
            // The inner block ends the lock before the event is built. A task id that is not in
            // the store adds no entry, but its event is still published.
            auto store = store_.lock();
            if (auto it = store->tasks.find(u.task_id); it != store->tasks.end()) {
                auto task = it->second.task();
                task.set_state(state);
                task.set_result(result);
                // Copied here and moved only into the event further down, which is the last use of
                // the message.
                task.set_message(u.message);
                it->second = StoredTask(task);
            }
        }
        KORB_INFO(kLogTarget, "ComputeService: Updated task {} in store", log::escaped(u.task_id));
        auto e = event(stamp_, "task_state_changed");
        auto* update = e.mutable_task_state_update();
        update->set_uuid(u.task_id);
        update->set_state(state);
        update->set_result(result);
        update->set_message(std::move(u.message));
        return one(std::move(e));
    }

  private:
    static EventList one(proto::StateEvent e) {
        // Built with push_back because an initializer list would copy the event instead of moving
        // it.
        EventList events;
        events.push_back(std::move(e));
        return events;
    }

    // Held by reference, so the store must outlive the visitor; in `apply_state_update` the
    // visitor lives only for the one call.
    StoreMutex& store_;
    Stamp stamp_;
};

}  // namespace

// Takes the update by value, so the handlers get it as a changeable object of their own and may
// move parts out of it.
std::vector<proto::StateEvent> apply_state_update(StoreMutex& store,
                                                  hvx::notifications::StateUpdate update) {
    Stamp stamp;  // taken before the kind is looked at
    return std::visit(Apply(store, std::move(stamp)), update);
}

}  // namespace korb_agent::compute
