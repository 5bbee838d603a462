/*
 * Builds the debug form of a conversion error, leaving quoting and escaping to `append_quoted`.
 */
#include "agent/compute/convert/error.hpp"

#include "agent/log/escape.hpp"

namespace korb_agent::compute {

std::string Error::debug() const {
    std::string out = "ToProtocolError(";
    log::append_quoted(out, text_);
    out += ')';
    return out;
}

}  // namespace korb_agent::compute
