// HvxDbg_: handle counts and the texts of codes.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

namespace {
// Maps numeric codes to constant texts and reports how many handles the registry counts for a
// type. The three text calls share code_text, which scans a table of code and text pairs and
// differ only in the table and in what an unknown code yields. These lookups never ask for the
// current simulator, so they also work before initialisation, whereas the handle count needs a
// running one. The texts can be replaced by a malformed one through the control settings of each
// entry point.
struct CodeText {
    uint32_t code;
    const char* text;
};
// Codes are kept in unsigned form because the failure values have the top bit set;
// HvxDbg_HvxResultToString casts its argument to uint32_t so that the comparison matches.
constexpr CodeText kResultTexts[] = {
    {0, "HVX_OK"},
    {0x80000001u, "HVX_ERR_UNEXPECTED"},
    {0x80000002u, "HVX_ERR_INVALID_ARG"},
    {0x80000003u, "HVX_ERR_INVALID_HANDLE"},
    {0x80000004u, "HVX_ERR_BUFFER_TOO_SMALL"},
    {0x80000005u, "HVX_ERR_OUT_OF_MEMORY"},
    {0x80000006u, "HVX_ERR_NOT_INITIALIZED"},
    {0x80000007u, "HVX_ERR_UNIMPLEMENTED"},
    {0x80000008u, "HVX_ERR_NO_DATA"},
    {0x80000009u, "HVX_ERR_SSH_KEY_UNREADABLE"},
    {0x8000000Au, "HVX_ERR_WRONG_TYPE"},
    {0x8000000Bu, "HVX_ERR_NOT_REGISTERED"},
    {0x80000100u, "HVX_ERR_NOT_LOGGED_IN"},
    {0x80000101u, "HVX_ERR_CONNECTION_LOST"},
    {0x80000102u, "HVX_ERR_HOST_UNREACHABLE"},
    {0x80000103u, "HVX_ERR_VM_NOT_FOUND"},
    {0x80000104u, "HVX_ERR_VM_ALREADY_EXISTS"},
    {0x80000105u, "HVX_ERR_VM_CONFIG_UNREADABLE"},
    {0x80000106u, "HVX_ERR_INVALID_VM_STATE"},
    {0x80000107u, "HVX_ERR_NO_EDIT_OPEN"},
    {0x80000108u, "HVX_ERR_VN_NOT_FOUND"},
    {0x80000109u, "HVX_ERR_VN_ALREADY_EXISTS"},
    {0x8000010Au, "HVX_ERR_NOT_A_TEMPLATE"},
    {0x8000010Bu, "HVX_ERR_DEVICE_NOT_FOUND"},
    {0x8000010Cu, "HVX_ERR_AUTH_FAILED"},
    {0x8000010Du, "HVX_ERR_CANCELLED"},
    {0x8000010Eu, "HVX_ERR_TIMEOUT"},
    {0x80000252u, "HVX_ERR_ALREADY_CONNECTED"},
    {0x80000422u, "HVX_ERR_UNSUPPORTED_VERSION"},
};
constexpr CodeText kHandleTypeTexts[] = {
    {HVX_HANDLE_TYPE_SERVER, "HVX_HANDLE_SERVER"},
    {HVX_HANDLE_TYPE_SERVER_CONFIG, "HVX_HANDLE_SERVER_CONFIG"},
    {HVX_HANDLE_TYPE_SERVER_INFO, "HVX_HANDLE_SERVER_INFO"},
    {HVX_HANDLE_TYPE_SRV_HARD_DISK, "HVX_HANDLE_SRV_HARD_DISK"},
    {HVX_HANDLE_TYPE_VM_CONFIG, "HVX_HANDLE_VM_CONFIG"},
    {HVX_HANDLE_TYPE_VM_INFO, "HVX_HANDLE_VM_INFO"},
    {HVX_HANDLE_TYPE_SRV_OPTICAL_DISK, "HVX_HANDLE_SRV_OPTICAL_DISK"},
    {HVX_HANDLE_TYPE_SRV_NET_ADAPTER, "HVX_HANDLE_SRV_NET_ADAPTER"},
    {HVX_HANDLE_TYPE_SRV_PCI_DEVICE, "HVX_HANDLE_SRV_PCI_DEVICE"},
    {HVX_HANDLE_TYPE_VM_HARD_DISK, "HVX_HANDLE_VM_HARD_DISK"},
    {HVX_HANDLE_TYPE_VM_NET_ADAPTER, "HVX_HANDLE_VM_NET_ADAPTER"},
    {HVX_HANDLE_TYPE_VM_SOUND, "HVX_HANDLE_VM_SOUND"},
    {HVX_HANDLE_TYPE_VM_USB, "HVX_HANDLE_VM_USB"},
    {HVX_HANDLE_TYPE_VM_CDROM, "HVX_HANDLE_VM_CDROM"},
    {HVX_HANDLE_TYPE_JOB, "HVX_HANDLE_JOB"},
    {HVX_HANDLE_TYPE_EVENT, "HVX_HANDLE_EVENT"},
    {HVX_HANDLE_TYPE_EVENT_PARAM, "HVX_HANDLE_EVENT_PARAM"},
    {HVX_HANDLE_TYPE_RESULT, "HVX_HANDLE_RESULT"},
    {HVX_HANDLE_TYPE_STRINGS_LIST, "HVX_HANDLE_STRINGS_LIST"},
    {HVX_HANDLE_TYPE_OP_TYPE_LIST, "HVX_HANDLE_OP_TYPE_LIST"},
    {HVX_HANDLE_TYPE_OSES_MATRIX, "HVX_HANDLE_OSES_MATRIX"},
    {HVX_HANDLE_TYPE_LOGIN_RESPONSE, "HVX_HANDLE_LOGIN_RESPONSE"},
    {HVX_HANDLE_TYPE_VN_CONFIG, "HVX_HANDLE_VN_CONFIG"},
    {HVX_HANDLE_TYPE_CT_TEMPLATE, "HVX_HANDLE_CT_TEMPLATE"},
};
constexpr CodeText kEventTexts[] = {
    {HVX_EVENT_VM_STATE_CHANGED, "HVX_EVENT_VM_STATE_CHANGED"},
    {HVX_EVENT_VM_CONFIG_CHANGED, "HVX_EVENT_VM_CONFIG_CHANGED"},
    {HVX_EVENT_VM_ADDED, "HVX_EVENT_VM_ADDED"},
    {HVX_EVENT_VM_DELETED, "HVX_EVENT_VM_DELETED"},
    {HVX_EVENT_SERVER_CONFIG_CHANGED, "HVX_EVENT_SERVER_CONFIG_CHANGED"},
    {HVX_EVENT_CONNECTION_LOST, "HVX_EVENT_CONNECTION_LOST"},
};
// Malformed on purpose: 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte,
// and 0xff never occurs in UTF-8. It lets a test see how a caller copes with such text.
constexpr const char* kInvalidUtf8Text = "HVX_\xc3\x28_\xff";

// Finds the text by a linear scan in which the first match wins. The caller receives a pointer to
// a string literal or constant, so it must not free it, and it stays valid after
// de-initialisation. Taking the table by array reference lets N be deduced, so a new row needs no
// separate size.
template <size_t N>
HvxResult code_text(Ep ep, const CodeText (&table)[N], uint32_t code, const char* fallback,
                    const char** text) {
    if (text == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    // This comes before the lookup, so in this mode even an unknown code succeeds and gets the
    // malformed text.
    if (Control::instance().text_mode(ep) == TextMode::InvalidUtf8) {
        *text = kInvalidUtf8Text;
        return HVX_OK;
    }
    for (const auto& e : table) {
        if (e.code == code) {
            *text = e.text;
            return HVX_OK;
        }
    }
    // A null fallback makes an unknown code an error and leaves *text untouched; otherwise the
    // call succeeds with the fallback.
    if (fallback == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    *text = fallback;
    return HVX_OK;
}
}  // namespace

HvxResult HvxDbg_GetHandlesNum(uint32_t* count, uint32_t type) {
    auto s = current_sim();
    if (!s) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    return put(count, s->registry.count(type));
}

HvxResult HvxDbg_HvxResultToString(HvxResult code, const char** text) {
    // An unknown code has no text: the caller shows its own.
    return code_text(Ep::HvxDbg_HvxResultToString, kResultTexts, static_cast<uint32_t>(code),
                     nullptr, text);
}

HvxResult HvxDbg_HandleTypeToString(uint32_t type, const char** text) {
    // With a fallback given, a type missing from the table returns HVX_OK and
    // "HVX_HANDLE_UNKNOWN", so success does not prove that the type is known.
    return code_text(Ep::HvxDbg_HandleTypeToString, kHandleTypeTexts, type, "HVX_HANDLE_UNKNOWN",
                     text);
}

HvxResult HvxDbg_EventTypeToString(uint32_t type, const char** text) {
    return code_text(Ep::HvxDbg_EventTypeToString, kEventTexts, type, "HVX_EVENT_UNKNOWN", text);
}

}  // namespace korb_sim::impl
