// KORB_TRY: the early return of an error, in a function that answers a `korb::Expected`.
//
//   KORB_TRY(config.set_name(name));   // returns the setter's error when it failed
//   KORB_TRY(name, vn.get_name());     // the same, and declares `name`: the getter's result,
//                                      // holding its value from the next line on
//
// The error returned becomes the enclosing function's error type through Expected's conversion
// from `Unexpected<G>`: an error type that is made from another one says how with a
// constructor (a conversion's error from the SDK layer's).
#pragma once

#include <utility>

#include <korb/expected.hpp>

#define KORB_TRY(...) KORB_TRY_PICK_(__VA_ARGS__, KORB_TRY_BIND_, KORB_TRY_CHECK_, )(__VA_ARGS__)

#define KORB_TRY_PICK_(a_, b_, chosen_, ...) chosen_

#define KORB_TRY_CHECK_(expr)                                                 \
    do {                                                                      \
        if (auto korb_try_result_ = (expr); !korb_try_result_) [[unlikely]] { \
            return ::korb::unexpected(std::move(korb_try_result_).error());   \
        }                                                                     \
    } while (0)

#define KORB_TRY_BIND_(var, expr)                          \
    auto var = (expr);                                     \
    if (!var) [[unlikely]] {                               \
        return ::korb::unexpected(std::move(var).error()); \
    }
