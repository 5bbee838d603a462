#include "sim/registry.hpp"

#include <algorithm>
#include <atomic>

namespace korb_sim {

namespace {
// Handle values look like aligned addresses but are never dereferenced. They are never reused,
// not even by a later initialisation: a stale handle can only be unknown, never another object.
std::atomic<uintptr_t> g_next_id{0x7f0000010000};
}  // namespace

HvxHandle Registry::hand_out(const std::shared_ptr<Object>& obj) {
    std::lock_guard lock(mu_);
    if (obj->id == 0) {
        obj->id = g_next_id.fetch_add(0x10, std::memory_order_relaxed);
    }
    auto& e = entries_[obj->id];
    if (!e.obj) {
        e.obj = obj;
    }
    ++e.refs;
    ++per_type_[obj->type()];
    ++total_;
    return reinterpret_cast<HvxHandle>(obj->id);
}

HvxResult Registry::add_ref(HvxHandle h) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(h));
    if (it == entries_.end()) {
        return HVX_ERR_INVALID_HANDLE;
    }
    ++it->second.refs;
    ++per_type_[it->second.obj->type()];
    ++total_;
    return HVX_OK;
}

HvxResult Registry::release(HvxHandle h) {
    std::shared_ptr<Object> last;  // destroyed after the lock is released
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(reinterpret_cast<uintptr_t>(h));
        if (it == entries_.end()) {
            return HVX_ERR_INVALID_HANDLE;
        }
        --per_type_[it->second.obj->type()];
        --total_;
        if (--it->second.refs == 0) {
            last = std::move(it->second.obj);
            entries_.erase(it);
        }
    }
    // The client let go of a configuration copy: an edit still open on it is abandoned (its
    // devices, which keep the copy alive, can no longer change it).
    if (auto* cfg = dynamic_cast<VmConfigObj*>(last.get())) {
        std::lock_guard lock(cfg->mu);
        cfg->editing = false;
    }
    return HVX_OK;
}

std::shared_ptr<Object> Registry::find(HvxHandle h) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(h));
    return it == entries_.end() ? nullptr : it->second.obj;
}

uint32_t Registry::count(uint32_t type) {
    std::lock_guard lock(mu_);
    if (type == HVX_HANDLE_TYPE_ALL) {
        return total_;
    }
    auto it = per_type_.find(type);
    return it == per_type_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<Object>> Registry::held(uint32_t type) {
    std::vector<std::shared_ptr<Object>> out;
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) {
        if (e.obj->type() == type) {
            out.push_back(e.obj);
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    return out;
}

void Registry::clear() {
    std::unordered_map<uintptr_t, Entry> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(entries_);
        per_type_.clear();
        total_ = 0;
    }
}

}  // namespace korb_sim
