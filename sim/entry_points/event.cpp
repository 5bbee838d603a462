// HvxEvent_, HvxEvtPrm_: events and their parameters.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

// Reads events and their parameters through handles. Plain numbers are written out while the
// object is being visited, whereas texts and child objects are first copied to a local and then
// passed to put_text or hand_out once the visit has succeeded. A failed visit returns its own code
// and produces no output.
HvxResult HvxEvent_GetType(HvxHandle event, uint32_t* type) {
    return with<EventObj>(event, [&](EventObj& e) { return put(type, e.event_type); });
}

HvxResult HvxEvent_GetServer(HvxHandle event, HvxHandle* server) {
    std::shared_ptr<ServerObj> srv;
    auto rc = with<EventObj>(event, [&](EventObj& e) {
        srv = e.server;
        return HVX_OK;
    });
    return rc ? rc : hand_out(srv, server);
}

HvxResult HvxEvent_GetParamsCount(HvxHandle event, uint32_t* count) {
    return with<EventObj>(
        event, [&](EventObj& e) { return put(count, static_cast<uint32_t>(e.params.size())); });
}

HvxResult HvxEvent_GetParam(HvxHandle event, uint32_t index, HvxHandle* param) {
    // Passing the index lets a fault be aimed at one parameter. It is consulted before the handle
    // or the index is checked, so a fault can answer even for an index that is out of range.
    if (auto code = Control::instance().take_fault(Ep::HvxEvent_GetParam, index)) {
        return *code;
    }
    std::shared_ptr<Object> p;
    auto rc = with<EventObj>(event, [&](EventObj& e) {
        // The index is zero-based and unsigned, so this one test covers every bad value: with
        // three parameters 0 to 2 pass, and with none every index fails.
        if (index >= e.params.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        p = e.params[index];
        return HVX_OK;
    });
    return rc ? rc : hand_out(p, param);
}

HvxResult HvxEvent_GetIssuerId(HvxHandle event, char* buf, uint32_t* size) {
    std::string text;
    auto rc = with<EventObj>(event, [&](EventObj& e) {
        text = e.issuer;
        return HVX_OK;
    });
    return rc ? rc : put_text(Ep::HvxEvent_GetIssuerId, std::move(text), buf, size);
}

HvxResult HvxEvtPrm_GetName(HvxHandle param, char* buf, uint32_t* size) {
    std::string text;
    auto rc = with<EventParamObj>(param, [&](EventParamObj& p) {
        text = p.name;
        return HVX_OK;
    });
    return rc ? rc : put_text(Ep::HvxEvtPrm_GetName, std::move(text), buf, size);
}

HvxResult HvxEvtPrm_GetType(HvxHandle param, uint32_t* type) {
    return with<EventParamObj>(param, [&](EventParamObj& p) { return put(type, p.value_type); });
}

HvxResult HvxEvtPrm_ToInt32(HvxHandle param, int32_t* value) {
    return with<EventParamObj>(param, [&](EventParamObj& p) {
        // Signed and unsigned 32-bit parameters share int_value, so both are accepted here; a
        // parameter of another type is refused before value is touched.
        if (p.value_type != HVX_PARAM_TYPE_INT32 && p.value_type != HVX_PARAM_TYPE_UINT32) {
            return HVX_ERR_WRONG_TYPE;
        }
        return put(value, p.int_value);
    });
}

}  // namespace korb_sim::impl
