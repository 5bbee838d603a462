/*
 * Fills the entry-point table by looking up each name with dlsym; a failed lookup leaves the
 * loader's message in its member, and calling that member turns the message into a fatal error.
 */
#include "agent/hvx/binding/binding.hpp"

#include <dlfcn.h>

#include "agent/hvx/binding/loader.hpp"
#include "agent/runtime/fatal.hpp"

namespace korb_agent::hvx::binding {

void missing_entry_point(const std::string& loader_error) {
    runtime::fatal("Expected function, got error.: " + loader_error);
}

std::unique_ptr<hvx_sdk> from_library(void* library) {
    auto table = std::make_unique<hvx_sdk>();
    auto resolve = [library](auto& symbol, const char* name) {
        ::dlerror();  // clear a message left from an earlier call
        void* address = ::dlsym(library, name);
        if (address != nullptr) {
            symbol.resolve(address, {});
        } else {
            // dlerror hands out a message only once, so it is stored now, before the next lookup
            // clears it.
            symbol.resolve(nullptr, take_loader_error());
        }
    };
#define KORB_HVX_RESOLVE_(ret, name, params, args) resolve(table->name, #name);
    HVX_SDK_ENTRY_POINTS(KORB_HVX_RESOLVE_)
#undef KORB_HVX_RESOLVE_
    table->library.handle = library;
    return table;
}

}  // namespace korb_agent::hvx::binding
