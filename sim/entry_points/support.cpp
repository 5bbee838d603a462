// The helpers shared by the families of entry points (see support.hpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/entry_points/support.hpp"

namespace korb_sim::impl {

std::shared_ptr<Sim> sim_or_throw() {
    auto s = current_sim();
    if (!s) {
        throw std::runtime_error("not initialised");
    }
    return s;
}

// Copies a text to a string getter's caller, honouring the text rules of the entry point.
HvxResult put_text(Ep ep, std::string text, char* buf, uint32_t* size) {
    if (size == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    const bool fetch = buf != nullptr;
    const TextMode mode = Control::instance().text_mode(ep);
    switch (mode) {
        case TextMode::InvalidUtf8:
            text = "bad \xc3\x28 text \xff";
            break;
        case TextMode::Empty:
            text.clear();
            break;
        case TextMode::Long256:
            text.assign(256, 'x');
            break;
        case TextMode::Growing:
            if (fetch) {
                text += " (changed meanwhile)";
            }
            break;
        case TextMode::Shrinking:
            if (fetch) {
                text.resize(text.size() / 2);
            }
            break;
        default:
            break;
    }
    const auto len = static_cast<uint32_t>(text.size());
    if (mode == TextMode::Fill && fetch) {
        std::memset(buf, 'x', *size);
        return HVX_OK;
    }
    if (mode == TextMode::Size0) {
        *size = 0;
        return HVX_OK;
    }
    const uint32_t need = mode == TextMode::NoNul ? len : len + 1;
    if (!fetch) {
        *size = need;
        return HVX_OK;
    }
    if (*size < need) {
        *size = need;
        return HVX_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buf, text.data(), len);
    if (mode != TextMode::NoNul) {
        buf[len] = '\0';
    }
    *size = need;
    return HVX_OK;
}

HvxResult hand_out(const std::shared_ptr<Object>& obj, HvxHandle* out) {
    if (out == nullptr) {
        return HVX_ERR_INVALID_ARG;
    }
    *out = sim_or_throw()->registry.hand_out(obj);
    return HVX_OK;
}

// A MAC address that no other device of this library instance got.
std::string new_mac() {
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::rand())};
    char mac[16];
    std::snprintf(mac, sizeof mac, "001C42%06X", counter.fetch_add(1) & 0xffffffu);
    return mac;
}

// Why a server object cannot run a job now, or HVX_OK.
HvxResult session_state(ServerObj& srv) {
    std::lock_guard lock(srv.mu);
    if (srv.disconnected) {
        return HVX_ERR_CONNECTION_LOST;
    }
    return srv.logged_in ? HVX_OK : HVX_ERR_NOT_LOGGED_IN;
}

int host_of(ServerObj& srv) {
    std::lock_guard lock(srv.mu);
    return srv.host_index;
}

}  // namespace korb_sim::impl
