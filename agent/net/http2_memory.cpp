/*
 * Wraps the C allocator for nghttp2 and keeps a running total of what it holds. The static
 * callbacks get the object back through their last argument, and each change in size goes to both
 * `held_` and `budget_`. Sizes are asked of the allocator, not stored, so a block leaves the count
 * at the size it entered.
 */
#include "agent/net/http2_memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace korb_agent::net {

// `mem_` carries `this`, so the object must stay at its address while the session uses it.
SessionMemory::SessionMemory(ConnectionBudget& budget)
    : budget_(budget), mem_{this, &allocate, &release, &allocate_zeroed, &reallocate} {}

void SessionMemory::gained(void* block) {
    // A failed allocation counts nothing.
    if (block == nullptr)
        return;
    const std::size_t n = ::malloc_usable_size(block);
    held_ += n;
    budget_.add(n);
}

void SessionMemory::lost(void* block) {
    if (block == nullptr)
        return;
    const std::size_t n = ::malloc_usable_size(block);
    held_ -= n;
    budget_.remove(n);
}

void* SessionMemory::allocate(std::size_t size, void* self) {
    void* block = std::malloc(size);
    static_cast<SessionMemory*>(self)->gained(block);
    return block;
}

void SessionMemory::release(void* block, void* self) {
    // Uncounted first: the block's size cannot be read once it is freed.
    static_cast<SessionMemory*>(self)->lost(block);
    std::free(block);
}

void* SessionMemory::allocate_zeroed(std::size_t n, std::size_t size, void* self) {
    void* block = std::calloc(n, size);
    static_cast<SessionMemory*>(self)->gained(block);
    return block;
}

void* SessionMemory::reallocate(void* block, std::size_t size, void* self) {
    auto* memory = static_cast<SessionMemory*>(self);
    // Read before `realloc`, which may free the old block.
    const std::size_t before = block != nullptr ? ::malloc_usable_size(block) : 0;
    void* moved = std::realloc(block, size);
    // A null result for size 0 is no failure here: `after` is then 0 and all of `before` leaves
    // the count.
    if (moved == nullptr && size != 0)
        return nullptr;  // the block stays as it was
    const std::size_t after = moved != nullptr ? ::malloc_usable_size(moved) : 0;
    // The budget gets the net change only: from 24 to 40 usable bytes, it adds 16.
    memory->held_ += after;
    memory->held_ -= before;
    if (after > before)
        memory->budget_.add(after - before);
    else
        memory->budget_.remove(before - after);
    return moved;
}

}  // namespace korb_agent::net
