/*
 * Entry points backed by one in-memory table of objects that a test scripts and inspects from
 * outside. A call takes the shared mutex, is counted, may be told to fail, and then looks up its
 * handle and reads or changes the object behind it. Handles are plain numbers used as map keys,
 * and reference counts decide whether a key still counts as a live object. Setters record what
 * they were given in the control block and leave the object alone, so getters answer only from
 * what the test stored.
 */
#include "tests/hvx/fake_sdk.hpp"

#include <cstring>

#include "sdk/include/hvx_sdk.h"

using fake_sdk::Control;
using fake_sdk::Object;

namespace {

Control g_control;

// A handle is never dereferenced here; its numeric value is the key into `objects`.
std::uintptr_t key(HvxHandle h) {
    return reinterpret_cast<std::uintptr_t>(h);
}
HvxHandle handle(std::uintptr_t v) {
    return reinterpret_cast<HvxHandle>(v);
}

// Counts the call and applies a failure rule; returns the code to fail with, or 0.
HvxResult enter(const char* entry) {
    // Counted before the rule is looked up, so calls that are made to fail are included.
    const int n = ++g_control.calls[entry];
    (void)n;
    auto it = g_control.fail.find(entry);
    if (it == g_control.fail.end()) {
        return 0;
    }
    // Tested before the decrement, so a rule that always fails is never used up.
    if (it->second.nth == 0) {
        return it->second.rc;
    }
    // With nth = 3, two calls bring it to 2 and then 1 and pass; the third reaches 0 and fails.
    // The rule must then be erased, since a stored 0 would make every later call fail.
    if (--it->second.nth == 0) {
        const HvxResult rc = it->second.rc;
        g_control.fail.erase(it);
        return rc;
    }
    return 0;
}

// Released objects stay in the map with no references, so the count has to be checked as well as
// the key. The caller must hold the mutex; the pointer survives later insertions because std::map
// does not move its nodes.
Object* find(HvxHandle h) {
    auto it = g_control.objects.find(key(h));
    if (it == g_control.objects.end() || it->second.refs <= 0) {
        return nullptr;
    }
    return &it->second;
}

// The lock is declared in the function's own scope and so lasts until it returns. The mutex is not
// recursive, so a function using this must not call `read_number`, `read_text` or `Control::make`.
#define ENTER(name)                               \
    std::lock_guard lock_(g_control.mutex);       \
    if (HvxResult rc_ = enter(#name); rc_ != 0) { \
        return rc_;                               \
    }

// Locks and counts for itself, so its wrappers must not use ENTER. The cast keeps only the low
// bits that fit: a stored 0x10005 read through a 16-bit getter gives 5.
template <class T>
HvxResult read_number(const char* entry, HvxHandle h, T* out) {
    std::lock_guard lock(g_control.mutex);
    if (HvxResult rc = enter(entry); rc != 0) {
        return rc;
    }
    Object* o = find(h);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    *out = static_cast<T>(o->number);
    return 0;
}

// Serves both steps of a string getter: a null buffer asks for the size, a second call fetches.
// Each step passes through `enter`, so a rule with nth = 2 lets the size query succeed and fails
// the fetch.
HvxResult read_text(const char* entry, HvxHandle h, char* buf, uint32_t* size) {
    std::lock_guard lock(g_control.mutex);
    if (HvxResult rc = enter(entry); rc != 0) {
        return rc;
    }
    Object* o = find(h);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    if (buf == nullptr) {
        *size = o->reported_size != UINT32_MAX ? o->reported_size
                                               : static_cast<uint32_t>(o->text.size() + 1);
        return 0;
    }
    // An empty `text_on_fetch` means not set. With "abc" the size query answers 4; if the fetch
    // text is "abcdef", a 4-byte buffer is refused and the size becomes 7.
    const std::string& text = o->text_on_fetch.empty() ? o->text : o->text_on_fetch;
    const uint32_t need = static_cast<uint32_t>(text.size() + (o->unterminated ? 0 : 1));
    if (*size < need) {
        *size = need;
        return HVX_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buf, text.data(), text.size());
    if (!o->unterminated) {
        buf[text.size()] = '\0';
    }
    return 0;
}

// Adds a reference that the caller has to free. A key with no object, such as the default result
// 0, gives HVX_ERR_NO_DATA. The mutex must already be held.
HvxResult give_handle(std::uintptr_t v, HvxHandle* out) {
    auto it = g_control.objects.find(v);
    if (it == g_control.objects.end()) {
        return HVX_ERR_NO_DATA;
    }
    ++it->second.refs;
    *out = handle(v);
    return 0;
}

}  // namespace

extern "C" {

HVX_SDK_API Control* fake_sdk_control() {
    return &g_control;
}

HVX_SDK_API HvxResult HvxHandle_AddRef(HvxHandle h) {
    ENTER(HvxHandle_AddRef);
    Object* o = find(h);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    ++o->refs;
    return 0;
}

// The entry is kept at zero references, so a second free is answered with HVX_ERR_INVALID_HANDLE.
HVX_SDK_API HvxResult HvxHandle_Free(HvxHandle h) {
    ENTER(HvxHandle_Free);
    Object* o = find(h);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    --o->refs;
    return 0;
}

HVX_SDK_API HvxResult HvxHandle_GetType(HvxHandle h, uint32_t* type) {
    ENTER(HvxHandle_GetType);
    Object* o = find(h);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    *type = o->type;
    return 0;
}

HVX_SDK_API HvxResult HvxDbg_HvxResultToString(HvxResult code, const char** text) {
    ENTER(HvxDbg_HvxResultToString);
    auto it = g_control.result_texts.find(code);
    if (it == g_control.result_texts.end()) {
        return HVX_ERR_INVALID_ARG;
    }
    *text = it->second.c_str();
    return 0;
}

HVX_SDK_API HvxResult HvxDbg_HandleTypeToString(uint32_t type, const char** text) {
    ENTER(HvxDbg_HandleTypeToString);
    // A scripted name wins; otherwise type 0x1f becomes "type-1f". The text is stored in the map
    // because the caller receives a pointer that must outlive this call.
    auto [it, added] = g_control.type_names.try_emplace(type);
    if (added) {
        char name[32];
        std::snprintf(name, sizeof name, "type-%x", type);
        it->second = name;
    }
    *text = it->second.c_str();
    return 0;
}

HVX_SDK_API HvxResult HvxDbg_GetHandlesNum(uint32_t* count, uint32_t type) {
    ENTER(HvxDbg_GetHandlesNum);
    uint32_t n = 0;
    for (auto& [h, o] : g_control.objects) {
        // Counts objects, not references: one object held three times adds 1. Type 0 matches every
        // type.
        if (o.refs > 0 && (type == 0 || o.type == type)) {
            ++n;
        }
    }
    *count = n;
    return 0;
}

HVX_SDK_API HvxResult HvxJob_GetStatus(HvxHandle job, uint32_t* status) {
    ENTER(HvxJob_GetStatus);
    Object* o = find(job);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    *status = o->status;
    return 0;
}

HVX_SDK_API HvxResult HvxJob_GetRetCode(HvxHandle job, HvxResult* code) {
    ENTER(HvxJob_GetRetCode);
    Object* o = find(job);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    *code = o->ret_code;
    return 0;
}

HVX_SDK_API HvxResult HvxJob_GetOpCode(HvxHandle job, uint32_t* op) {
    return read_number("HvxJob_GetOpCode", job, op);
}

HVX_SDK_API HvxResult HvxJob_GetResult(HvxHandle job, HvxHandle* result) {
    ENTER(HvxJob_GetResult);
    Object* o = find(job);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    return give_handle(o->result, result);
}

HVX_SDK_API HvxResult HvxResult_GetParamsCount(HvxHandle result, uint32_t* count) {
    ENTER(HvxResult_GetParamsCount);
    Object* o = find(result);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    *count = static_cast<uint32_t>(o->params.size());
    return 0;
}

HVX_SDK_API HvxResult HvxResult_GetParamByIndex(HvxHandle result, uint32_t index, HvxHandle* out) {
    ENTER(HvxResult_GetParamByIndex);
    Object* o = find(result);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    if (index >= o->params.size()) {
        return HVX_ERR_INVALID_ARG;
    }
    return give_handle(o->params[index], out);
}

HVX_SDK_API HvxResult HvxResult_GetParam(HvxHandle result, HvxHandle* out) {
    ENTER(HvxResult_GetParam);
    Object* o = find(result);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    // An empty list gives HVX_ERR_NO_DATA here, whereas asking for index 0 by number gives
    // HVX_ERR_INVALID_ARG.
    if (o->params.empty()) {
        return HVX_ERR_NO_DATA;
    }
    return give_handle(o->params[0], out);
}

HVX_SDK_API HvxResult HvxVmCfg_GetRamSize(HvxHandle vm, uint32_t* mib) {
    return read_number("HvxVmCfg_GetRamSize", vm, mib);
}
HVX_SDK_API HvxResult HvxVmCfg_IsTemplate(HvxHandle vm, uint32_t* on) {
    return read_number("HvxVmCfg_IsTemplate", vm, on);
}
HVX_SDK_API HvxResult HvxVirtNet_GetVlanTag(HvxHandle vn, uint16_t* tag) {
    return read_number("HvxVirtNet_GetVlanTag", vn, tag);
}
HVX_SDK_API HvxResult HvxSrvCfgHdd_GetDevSize(HvxHandle dev, uint64_t* size) {
    return read_number("HvxSrvCfgHdd_GetDevSize", dev, size);
}
HVX_SDK_API HvxResult HvxVmCfg_GetName(HvxHandle vm, char* buf, uint32_t* size) {
    return read_text("HvxVmCfg_GetName", vm, buf, size);
}

HVX_SDK_API HvxResult HvxStrList_GetItem(HvxHandle list, uint32_t index, char* buf,
                                         uint32_t* size) {
    {
        // This lock must end with the block, because `read_text` takes the same mutex. The call is
        // counted there, once, and not here.
        std::lock_guard lock(g_control.mutex);
        Object* o = find(list);
        if (o == nullptr || index >= o->params.size()) {
            return HVX_ERR_INVALID_ARG;
        }
        // List items are objects of their own, so from here on the handle is the item's.
        list = handle(o->params[index]);
    }
    return read_text("HvxStrList_GetItem", list, buf, size);
}

HVX_SDK_API HvxResult HvxVmCfg_GetVmInfo(HvxHandle vm, HvxHandle* info) {
    ENTER(HvxVmCfg_GetVmInfo);
    if (find(vm) == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    // Allocated inline because `make` would lock the mutex again. Each call yields a new object,
    // whose default single reference belongs to the caller.
    const std::uintptr_t h = g_control.next;
    g_control.next += 0x10;
    g_control.objects[h].type = HVX_HANDLE_TYPE_VM_INFO;
    *info = handle(h);
    return 0;
}

HVX_SDK_API HvxResult HvxVirtNet_Create(HvxHandle* vn) {
    ENTER(HvxVirtNet_Create);
    const std::uintptr_t h = g_control.next;
    g_control.next += 0x10;
    g_control.objects[h].type = HVX_HANDLE_TYPE_VN_CONFIG;
    *vn = handle(h);
    return 0;
}

HVX_SDK_API HvxResult HvxVmCfg_SetName(HvxHandle vm, const char* text) {
    ENTER(HvxVmCfg_SetName);
    if (find(vm) == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    // Only recorded: HvxVmCfg_GetName still returns the object's own text afterwards.
    g_control.last_set_text = text;
    return 0;
}

HVX_SDK_API HvxResult HvxVmCfg_SetRamSize(HvxHandle vm, uint32_t mib) {
    ENTER(HvxVmCfg_SetRamSize);
    if (find(vm) == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    g_control.last_set_number = mib;
    return 0;
}

HVX_SDK_API HvxResult HvxVirtNet_SetVlanTag(HvxHandle vn, uint16_t tag) {
    ENTER(HvxVirtNet_SetVlanTag);
    if (find(vn) == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    g_control.last_set_number = tag;
    return 0;
}

HVX_SDK_API HvxResult HvxVmCfg_SetCpuLimitEx(HvxHandle vm, const HvxCpuLimit* rec) {
    ENTER(HvxVmCfg_SetCpuLimitEx);
    if (find(vm) == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    // Type goes in the high half and value in the low: type 2 with value 50 is stored as
    // 0x200000032. Widening comes first so the shift keeps the bits.
    g_control.last_set_number = (std::uint64_t{rec->limit_type} << 32) | rec->value;
    return 0;
}

HVX_SDK_API HvxResult HvxVmCfg_GetCpuLimitEx(HvxHandle vm, HvxCpuLimit* rec) {
    ENTER(HvxVmCfg_GetCpuLimitEx);
    Object* o = find(vm);
    if (o == nullptr) {
        return HVX_ERR_INVALID_HANDLE;
    }
    // Unpacks the same layout, but from the object's `number`, which the setter does not touch.
    rec->value = static_cast<uint32_t>(o->number);
    rec->limit_type = static_cast<uint32_t>(o->number >> 32);
    return 0;
}

// A job entry point: records its texts and hands out a finished job.
HVX_SDK_API HvxHandle HvxVm_CloneWithUuid(HvxHandle vm, const char* name, const char* uuid,
                                          const char* path, uint32_t flags) {
    std::lock_guard lock(g_control.mutex);
    // This function returns a handle, so the rule's code is not passed on; the call is still
    // counted.
    enter("HvxVm_CloneWithUuid");
    (void)vm;
    // Order is name, uuid, path, flags in decimal. A null path is replaced because a std::string
    // cannot be built from a null pointer.
    g_control.job_args = {name, uuid, path == nullptr ? "(null)" : path, std::to_string(flags)};
    const std::uintptr_t h = g_control.next;
    g_control.next += 0x10;
    // The defaults supply the status and a zero return code. Its result is 0, so HvxJob_GetResult
    // finds nothing until a test sets one.
    g_control.objects[h].type = HVX_HANDLE_TYPE_JOB;
    return handle(h);
}

}  // extern "C"
