// KORB_TRY(expr): evaluates an `Expected<void, E>`-like expression and returns its error from
// the enclosing function when it failed.
#pragma once

#include <korb/expected.hpp>

#define KORB_TRY(expr)                                           \
    do {                                                         \
        if (auto korb_try_result_ = (expr); !korb_try_result_) { \
            return ::korb::unexpected(korb_try_result_.error()); \
        }                                                        \
    } while (0)
