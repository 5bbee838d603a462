// An allocator whose blocks count in a connection's budget: what a library keeps for a client
// (Beast's parsed header fields and read buffer) counts where it is allocated, as it grows and
// until it is freed, not as an estimate of what the library might hold.
//
// Each block counts the bytes asked for (`n * sizeof(T)`) from its allocation until it is
// freed. Everything happens on the connection's strand, where the budget lives; the budget must
// outlive every container that uses the allocator (declare it first). Two allocators are equal
// when they charge the same budget: a block may be freed by any allocator equal to the one that
// allocated it, rebound or not.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "agent/net/budget.hpp"

namespace korb_agent::net {

template <class T>
class CountedAllocator {
  public:
    using value_type = T;
    // The budget goes with the blocks: a container moved or swapped frees them where they count.
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::false_type;

    explicit CountedAllocator(ConnectionBudget& budget) noexcept : budget_(&budget) {}
    template <class U>
    CountedAllocator(const CountedAllocator<U>& other) noexcept : budget_(other.budget()) {}

    T* allocate(std::size_t n) {
        T* p = std::allocator<T>().allocate(n);
        budget_->add(n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        std::allocator<T>().deallocate(p, n);
        budget_->remove(n * sizeof(T));
    }

    ConnectionBudget* budget() const noexcept { return budget_; }

  private:
    ConnectionBudget* budget_;
};

template <class T, class U>
bool operator==(const CountedAllocator<T>& a, const CountedAllocator<U>& b) noexcept {
    return a.budget() == b.budget();
}

}  // namespace korb_agent::net
