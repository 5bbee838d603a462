// The exported C entry points. Each one is generated from the header's list: it writes the call
// to the journal, answers with an injected fault when a rule says so, and otherwise runs its
// implementation (one file per family of entry points beside this one); no C++ exception leaves
// the library.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "sim/entry_points/support.hpp"
#include "sim/hvx_sim_control.h"

namespace korb_sim {

namespace {
// An entry-point fault for a job entry point: the job answers with it instead of running.
thread_local std::optional<HvxResult> t_injected;
}  // namespace

// Publishes the implementations as C symbols, with one shared wrapper around each call. The
// wrapper journals the arguments, asks the control layer for a fault, runs the body and turns
// exceptions into an error value. A call returning HvxResult gives the fault back directly, while
// one returning a handle leaves it in the thread-local t_injected, from which take_injected
// removes it, so that it is used at most once. The slot is per thread, so concurrent calls cannot
// pick up each other's fault.
std::optional<HvxResult> take_injected() {
    auto v = t_injected;
    t_injected.reset();
    return v;
}

// ---- journal arguments -----------------------------------------------------------------------

namespace {

void put_arg(std::string& s, HvxHandle h) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(h));
    s += buf;
}
// Writes the text in quotes with quotes, backslashes and control bytes escaped, so an entry stays
// on one line: a newline becomes \x0a. Bytes from 0x80 up pass through unchanged. After 200 input
// bytes the rest is replaced by "...", and the count is of bytes, so a multi-byte character may be
// cut.
void put_arg(std::string& s, const char* text) {
    if (text == nullptr) {
        s += "NULL";
        return;
    }
    s += '"';
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p, ++n) {
        if (n == 200) {
            s += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        } else {
            s += static_cast<char>(c);
        }
    }
    s += '"';
}
// A non-const char pointer is an output buffer that may not be filled yet, so only its presence is
// noted and its contents are not read.
void put_arg(std::string& s, char* buf) {
    s += buf == nullptr ? "NULL" : "buf";
}
void put_arg(std::string& s, uint32_t v) {
    s += std::to_string(v);
}
void put_arg(std::string& s, int32_t v) {
    s += std::to_string(v);
}
void put_arg(std::string& s, uint16_t v) {
    s += std::to_string(v);
}
void put_arg(std::string& s, uint8_t v) {
    s += std::to_string(v);
}
void put_arg(std::string& s, void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    s += buf;
}
void put_arg(std::string& s, HvxEventHandler fn) {
    s += fn == nullptr ? "NULL" : "fn";
}
// Prints the first eight bytes of a record as two unsigned 32-bit numbers, for example {1,50}. R
// must therefore be trivially copyable and at least eight bytes long. Copying with memcpy avoids
// reading the fields through a pointer of another type.
template <class R>
void put_record(std::string& s, const R* r) {
    if (r == nullptr) {
        s += "NULL";
        return;
    }
    R copy;
    std::memcpy(&copy, r, sizeof copy);
    uint32_t a, b;
    std::memcpy(&a, &copy, 4);
    std::memcpy(&b, reinterpret_cast<const char*>(&copy) + 4, 4);
    s += "{" + std::to_string(a) + "," + std::to_string(b) + "}";
}
void put_arg(std::string& s, const HvxCpuLimit* r) {
    put_record(s, r);
}
void put_arg(std::string& s, const HvxIoLimit* r) {
    put_record(s, r);
}
void put_arg(std::string& s, const HvxMemGuarantee* r) {
    put_record(s, r);
}
// Catches the pointers that have no overload of their own; for an exact match such as char* or
// void* the non-template overload wins.
template <class T>
void put_arg(std::string& s, T* p) {  // an out-parameter
    s += p == nullptr ? "NULL" : "&";
}

// The fold runs left to right and puts a separator before all but the first argument, so the
// values 3 and a null buffer give "3, NULL". An empty argument list gives an empty string.
template <class... A>
std::string summarize(A... args) {
    std::string s;
    [[maybe_unused]] bool first = true;
    ((s += first ? "" : ", ", first = false, put_arg(s, args)), ...);
    return s;
}

template <class R, class Summary, class Body>
R enter(Ep ep, Summary&& summary, Body&& body) {
    try {
        Control& control = Control::instance();
        // The summary is passed as a callable, so no argument is formatted while the journal is
        // off.
        if (control.journal_on()) {
            control.journal(ep, summary());
        }
        if (auto code = control.take_fault(ep)) {
            if constexpr (std::is_same_v<R, HvxResult>) {
                return *code;
            } else {
                t_injected = code;
                R r = body();
                // Cleared even if the body never took the fault; otherwise it would hit a later,
                // unrelated job call on this thread.
                t_injected.reset();
                return r;
            }
        }
        return body();
    } catch (...) {
        // The body may have thrown before the normal reset, so the slot is emptied here too.
        t_injected.reset();
        if constexpr (std::is_same_v<R, HvxResult>) {
            return HVX_ERR_UNEXPECTED;
        } else {
            return nullptr;
        }
    }
}

}  // namespace

}  // namespace korb_sim

// ---- exported symbols --------------------------------------------------------------------------

#define KORB_SIM_EXPORT(ret, name, params, args)                            \
    extern "C" HVX_SDK_API ret name params {                                \
        return korb_sim::enter<ret>(                                        \
            korb_sim::Ep::name, [&]() { return korb_sim::summarize args; }, \
            [&]() -> ret { return korb_sim::impl::name args; });            \
    }
// The args element of the list carries its own parentheses, so writing it after a function name
// forms the call. The same list drives the journal text and the implementation call, which keeps
// their arguments alike.
HVX_SDK_ENTRY_POINTS(KORB_SIM_EXPORT)

extern "C" HVX_SDK_API char* HvxSim_Control(const char* command) {
    try {
        std::string reply = korb_sim::Control::instance().execute(command ? command : "");
        // The extra byte holds the terminating zero. The caller owns the block and returns it
        // through HvxSim_FreeText, which pairs this malloc with the free of the same C runtime.
        char* out = static_cast<char*>(std::malloc(reply.size() + 1));
        if (out != nullptr) {
            std::memcpy(out, reply.c_str(), reply.size() + 1);
        }
        return out;
    } catch (...) {
        return nullptr;
    }
}

extern "C" HVX_SDK_API void HvxSim_FreeText(char* text) {
    std::free(text);
}
