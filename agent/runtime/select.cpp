/*
 * Picks the branch that an unbiased `select` polls first.
 */
#include "agent/runtime/select.hpp"

namespace korb_agent::runtime::detail {

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    // n must be nonzero, or n - 1 wraps.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

}  // namespace korb_agent::runtime::detail
