// Standard error, written directly: for the reports that must reach the operator without the
// log (fatal errors, the log's own failures, the process's closing error line).
#pragma once

#include <string_view>

namespace korb_agent::runtime {

// Writes all of `text` to standard error, going on after interrupted and partial writes; gives
// up quietly when the descriptor fails, as nothing is left to report that to. A text that the
// descriptor takes whole goes out in one write(2), so concurrent reports that each write their
// line in one call never interleave within a line.
void write_stderr(std::string_view text) noexcept;

}  // namespace korb_agent::runtime
