/*
 * Sends text unbuffered, shrinking the view by what each write(2) took.
 */
#include "agent/runtime/stderr.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace korb_agent::runtime {

void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero ends the loop too: retrying without progress could spin forever.
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace korb_agent::runtime
