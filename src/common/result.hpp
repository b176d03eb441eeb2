// A small result type: a value or an error, looked at before use.
//
// GCC 12's std::expected lacks the monadic operations and clang 14 cannot
// read it, so the code uses this one. The names follow std::expected so a
// later switch is mechanical.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> Result<U, E>
  template <class F>
  auto and_then(F&& f) && {
    using R = std::invoke_result_t<F, T&&>;
    if (has_value()) return std::forward<F>(f)(std::move(*this).value());
    return R(Err<E>{std::move(*this).error()});
  }
  template <class F>
  auto and_then(F&& f) const& {
    using R = std::invoke_result_t<F, const T&>;
    if (has_value()) return std::forward<F>(f)(value());
    return R(Err<E>{error()});
  }
  // f(T) -> U
  template <class F>
  auto transform(F&& f) && {
    using U = std::invoke_result_t<F, T&&>;
    if (has_value()) return Result<U, E>(std::forward<F>(f)(std::move(*this).value()));
    return Result<U, E>(Err<E>{std::move(*this).error()});
  }
  template <class F>
  auto transform(F&& f) const& {
    using U = std::invoke_result_t<F, const T&>;
    if (has_value()) return Result<U, E>(std::forward<F>(f)(value()));
    return Result<U, E>(Err<E>{error()});
  }
  // f(E) -> G
  template <class F>
  auto transform_error(F&& f) && {
    using G = std::invoke_result_t<F, E&&>;
    if (has_value()) return Result<T, G>(std::move(*this).value());
    return Result<T, G>(Err<G>{std::forward<F>(f)(std::move(*this).error())});
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
using Status = Result<Unit, E>;

inline constexpr Unit ok_unit{};

}  // namespace qv

// Propagates an error: `auto x = QV_TRY(expr);` returns the error of `expr`
// from the enclosing function (whose result must be constructible from
// Err<E>). A GNU statement expression, which GCC and clang both read.
#define QV_TRY(expr)                                              \
  ({                                                              \
    auto&& qv_try_result_ = (expr);                               \
    if (!qv_try_result_.has_value())                              \
      return ::qv::Err{std::move(qv_try_result_).error()};        \
    std::move(qv_try_result_).value();                            \
  })
