// The ThreadSanitizer runtime's defaults for every test binary of the ThreadSanitizer tree
// (korb_add_test compiles this file into each of them). The runtime reads them before
// TSAN_OPTIONS, which overrides only the flags it names: a run through ctest, through
// scripts/test or by hand, with TSAN_OPTIONS of its own or none, keeps them unless it names the
// same flag. A process such a test starts from another binary gets them through its environment
// (RunningAgent).
//
// intercept_tls_get_addr=0: the runtime of g++ 12 (libtsan.so.2) guesses the bounds of a new
// dynamic thread-local block from the 16 bytes before it whenever the block begins 16 bytes into
// a page, where glibc 2.19 to 2.24 kept a header of their own. glibc 2.36 allocates the block
// with plain malloc, so those bytes belong to a neighbouring allocation, and the runtime then
// clears the shadow of whatever range they spell: a random one, or one no mapping can hold,
// which ends the process with status 66 ("ThreadSanitizer failed to allocate 0x1ec1000003000
// bytes at address 100040001000 (errno: 12)"). Every thread that first touches the thread-local
// variables of a library loaded with dlopen (the simulated SDK's) gets such a block, some six in
// a run of hvx_job_stress_test: the runtime failed in 3 of 153 runs of it, each time on such a
// guess. The block comes from the runtime's own malloc, whose shadow is made fresh for it
// already, so nothing is lost by not watching for it.
#include "tests/support/tsan_options.hpp"

extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return korb_test::kTsanDefaultOptions;
}
