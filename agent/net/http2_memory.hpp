// The memory of a connection's nghttp2 session, counted where it is allocated: every block the
// session holds (its own state, its streams, the frames it has queued, its header coder's tables
// and buffers) counts in the connection's budget from its allocation until the session frees it,
// at the size the allocator gave it. Lives on the connection's strand, as the session does, and
// outlives the session.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

#include "agent/net/budget.hpp"

namespace korb_agent::net {

class SessionMemory {
  public:
    explicit SessionMemory(ConnectionBudget& budget);
    SessionMemory(const SessionMemory&) = delete;
    SessionMemory& operator=(const SessionMemory&) = delete;

    // The allocator to give the session (`nghttp2_session_server_new3`).
    nghttp2_mem* mem() { return &mem_; }
    // What the session holds now.
    std::size_t held() const { return held_; }

  private:
    static void* allocate(std::size_t size, void* self);
    static void release(void* block, void* self);
    static void* allocate_zeroed(std::size_t n, std::size_t size, void* self);
    static void* reallocate(void* block, std::size_t size, void* self);
    void gained(void* block);
    void lost(void* block);

    ConnectionBudget& budget_;
    std::size_t held_ = 0;
    nghttp2_mem mem_;
};

}  // namespace korb_agent::net
