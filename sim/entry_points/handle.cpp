// HvxHandle_: references and types of handles.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

// Passes reference counting and type queries on to the registry of the current simulator. Each
// call holds its own shared_ptr to that simulator while it works, and answers
// HVX_ERR_NOT_INITIALIZED when there is none.
HvxResult HvxHandle_AddRef(HvxHandle h) {
    auto s = current_sim();
    return s ? s->registry.add_ref(h) : HVX_ERR_NOT_INITIALIZED;
}

HvxResult HvxHandle_Free(HvxHandle h) {
    auto s = current_sim();
    return s ? s->registry.release(h) : HVX_ERR_NOT_INITIALIZED;
}

HvxResult HvxHandle_GetType(HvxHandle h, uint32_t* type) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    auto obj = s->registry.find(h);
    if (!obj) {
        return HVX_ERR_INVALID_HANDLE;
    }
    return put(type, obj->type());
}

}  // namespace korb_sim::impl
