// Handle registry: maps handle values to objects and counts the references held by the client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sim/objects.hpp"

namespace korb_sim {

class Registry {
  public:
    // Gives the client one new reference to `obj`. An object keeps its handle value for life.
    HvxHandle hand_out(const std::shared_ptr<Object>& obj);
    HvxResult add_ref(HvxHandle h);
    HvxResult release(HvxHandle h);
    std::shared_ptr<Object> find(HvxHandle h);
    // References held by the client, of one type or (type 0) of every type.
    uint32_t count(uint32_t type);
    // The objects of one type that the client holds references to, oldest handle first.
    std::vector<std::shared_ptr<Object>> held(uint32_t type);
    // Drops every reference (de-initialisation).
    void clear();

    template <class T>
    HvxResult find_as(HvxHandle h, std::shared_ptr<T>& out) {
        auto obj = find(h);
        if (!obj) {
            return HVX_ERR_INVALID_HANDLE;
        }
        out = std::dynamic_pointer_cast<T>(obj);
        return out ? HVX_OK : HVX_ERR_WRONG_TYPE;
    }

  private:
    struct Entry {
        std::shared_ptr<Object> obj;
        uint32_t refs = 0;
    };
    std::mutex mu_;
    std::unordered_map<uintptr_t, Entry> entries_;
    std::unordered_map<uint32_t, uint32_t> per_type_;
    uint32_t total_ = 0;
};

}  // namespace korb_sim
