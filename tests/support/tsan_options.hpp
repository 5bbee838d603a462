// The ThreadSanitizer runtime's defaults for the tests and the processes they start (see
// tsan_options.cpp for why).
#pragma once

namespace korb_test {

inline constexpr char kTsanDefaultOptions[] = "intercept_tls_get_addr=0";

}  // namespace korb_test
