// A value or an error: the return type of every fallible operation.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korb {

// Carries a result or an error out of a function as its return value. Wrapping an error with
// `unexpected()` makes the return convert to the error side of `Expected`, while a plain value
// converts to the value side. Callers test the result before reading either side, because the
// accessors only assert; `KORB_TRY` does this and rewraps the moved-out error for the enclosing
// function.
template <class E>
class Unexpected {
  public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }
    const E& error() const& { return error_; }

  private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Decay makes the wrapper own its error: passing a `const std::string&` gives
// `Unexpected<std::string>`, not a reference.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Expected {
  public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
        (!std::is_same_v<std::remove_cvref_t<U>, Expected>)&&(
            !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)Expected(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    // Builds E directly from G, so even an explicit constructor of E serves to convert the error.
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Precondition: has_value(). Under NDEBUG the assert is gone and a wrong call dereferences the
    // null that get_if returns.
    T& value() & {
        assert(has_value());
        return *std::get_if<0>(&v_);
    }
    const T& value() const& {
        assert(has_value());
        return *std::get_if<0>(&v_);
    }
    // Moving the value out leaves has_value() true, with a moved-from T inside.
    T&& value() && {
        assert(has_value());
        return std::move(*std::get_if<0>(&v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!has_value());
        return *std::get_if<1>(&v_);
    }
    const E& error() const& {
        assert(!has_value());
        return *std::get_if<1>(&v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*std::get_if<1>(&v_));
    }

  private:
    // Reached by index, never by type, so T and E may be the same type.
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : error_(std::in_place, std::move(u).error()) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }
    void operator*() const {}

    E& error() & {
        assert(!has_value());
        return *error_;
    }
    const E& error() const& {
        assert(!has_value());
        return *error_;
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*error_);
    }

  private:
    // Empty means success, so a default-constructed object is a success.
    std::optional<E> error_;
};

}  // namespace korb
