// HvxVirtNet_: virtual networks.
#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

namespace {

// Runs f on the network while its lock is held. The reference is good only during the call, so f
// should copy out what it needs.
template <class F>
HvxResult with_vn(HvxHandle h, F&& f) {
    return with<VnObj>(h, [&](VnObj& o) {
        std::lock_guard lock(o.mu);
        return f(o.vn);
    });
}

}  // namespace

// The check is needed although hand_out also looks for the library: hand_out would throw, while a
// caller of this function expects a code.
HvxResult HvxVirtNet_Create(HvxHandle* vn) {
    if (!current_sim()) {
        return HVX_ERR_NOT_INITIALIZED;
    }
    return hand_out(std::make_shared<VnObj>(Vn{}), vn);
}

// The text is copied under the lock and written to the caller's buffer after it is released. The
// two calls of a size query and a fetch are separate, so the text may change in between.
#define KORB_SIM_VN_TEXT(NAME, FIELD)                                    \
    HvxResult NAME(HvxHandle h, char* buf, uint32_t* size) {             \
        std::string text;                                                \
        auto rc = with_vn(h, [&](Vn& n) {                                \
            text = n.FIELD;                                              \
            return HVX_OK;                                               \
        });                                                              \
        return rc ? rc : put_text(Ep::NAME, std::move(text), buf, size); \
    }
// A null text is refused before the handle is looked at; an empty text is stored and so clears the
// field.
#define KORB_SIM_VN_SET_TEXT(NAME, FIELD)           \
    HvxResult NAME(HvxHandle h, const char* text) { \
        if (text == nullptr) {                      \
            return HVX_ERR_INVALID_ARG;             \
        }                                           \
        return with_vn(h, [&](Vn& n) {              \
            n.FIELD = text;                         \
            return HVX_OK;                          \
        });                                         \
    }
// VT is named explicitly, so the field is converted to the type of the entry point.
#define KORB_SIM_VN_GET(NAME, VT, FIELD)                                 \
    HvxResult NAME(HvxHandle h, VT* out) {                               \
        return with_vn(h, [&](Vn& n) { return put<VT>(out, n.FIELD); }); \
    }
// Stores the value as given, with no range check.
#define KORB_SIM_VN_SET(NAME, VT, FIELD)    \
    HvxResult NAME(HvxHandle h, VT value) { \
        return with_vn(h, [&](Vn& n) {      \
            n.FIELD = value;                \
            return HVX_OK;                  \
        });                                 \
    }

// Setters change only this object; a host sees nothing until the object goes through
// HvxSrv_AddVirtualNetwork, which refuses an empty identifier. Editing an object before deleting
// its network matters as well, because deletion first looks for a network equal in every field.
// Fields with a getter alone, such as the DHCP addresses, cannot be set through these entry
// points.
KORB_SIM_VN_TEXT(HvxVirtNet_GetNetworkId, id)
KORB_SIM_VN_SET_TEXT(HvxVirtNet_SetNetworkId, id)
KORB_SIM_VN_TEXT(HvxVirtNet_GetDescription, description)
KORB_SIM_VN_SET_TEXT(HvxVirtNet_SetDescription, description)
KORB_SIM_VN_GET(HvxVirtNet_GetNetworkType, uint32_t, type)
KORB_SIM_VN_SET(HvxVirtNet_SetNetworkType, uint32_t, type)
KORB_SIM_VN_TEXT(HvxVirtNet_GetBoundCardMac, bound_mac)
KORB_SIM_VN_SET_TEXT(HvxVirtNet_SetBoundCardMac, bound_mac)
KORB_SIM_VN_TEXT(HvxVirtNet_GetAdapterName, adapter)
KORB_SIM_VN_GET(HvxVirtNet_GetVlanTag, uint16_t, vlan)
KORB_SIM_VN_SET(HvxVirtNet_SetVlanTag, uint16_t, vlan)
KORB_SIM_VN_TEXT(HvxVirtNet_GetHostIPAddress, host_ip)
KORB_SIM_VN_TEXT(HvxVirtNet_GetHostIP6Address, host_ip6)
KORB_SIM_VN_TEXT(HvxVirtNet_GetDhcpIPAddress, dhcp_ip)
KORB_SIM_VN_TEXT(HvxVirtNet_GetDhcpIP6Address, dhcp_ip6)
KORB_SIM_VN_TEXT(HvxVirtNet_GetIPNetMask, netmask)
KORB_SIM_VN_TEXT(HvxVirtNet_GetIP6NetMask, netmask6)
KORB_SIM_VN_GET(HvxVirtNet_IsEnabled, uint32_t, enabled)
KORB_SIM_VN_GET(HvxVirtNet_IsDHCPServerEnabled, uint32_t, dhcp)
KORB_SIM_VN_GET(HvxVirtNet_IsDHCP6ServerEnabled, uint32_t, dhcp6)
KORB_SIM_VN_GET(HvxVirtNet_IsNATServerEnabled, uint32_t, nat)

}  // namespace korb_sim::impl
