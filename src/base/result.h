// Result<T>: a T or a non-null Error.
//
//   Result<int> Parse(std::string_view s);
//   auto r = Parse("12");
//   if (!r.ok()) return Wrap(r.error(), "parse count");
//   int n = *r;
//
// Both a T and an Error convert implicitly, so functions simply return either.
// Accessing the value of a failed Result is a programming error and aborts
// with the error's text. Thread-safety: like a plain value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace zelk::base {

namespace result_internal {
[[noreturn]] inline void BadAccess(const Error& err) {
  std::fprintf(stderr, "zelk: value of a failed Result: %s\n", err.Text().c_str());
  std::abort();
}
// Stands in when a null Error is returned as a failure, so the Result still
// reads as failed instead of silently holding no value.
Error NullFailure();
}  // namespace result_internal

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "use Error directly");
  static_assert(!std::is_reference_v<T>, "Result holds values");

 public:
  using value_type = T;

  // A failure. A null Error is replaced by a generic one: a Result built from
  // an Error is never ok.
  Result(Error err)  // NOLINT: implicit by design
      : v_(std::in_place_index<1>, err ? std::move(err) : result_internal::NullFailure()) {}

  // A value (anything T can be built from).
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, std::in_place_t>,
                                          int> = 0>
  Result(U&& value)  // NOLINT: implicit by design
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; a null Error when ok.
  const Error& error() const {
    static const Error none;
    return ok() ? none : *std::get_if<1>(&v_);
  }

  T& value() & { return *Get(); }
  const T& value() const& { return *Get(); }
  T&& value() && { return std::move(*Get()); }

  T& operator*() & { return *Get(); }
  const T& operator*() const& { return *Get(); }
  T&& operator*() && { return std::move(*Get()); }
  T* operator->() { return Get(); }
  const T* operator->() const { return Get(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return ok() ? std::move(*std::get_if<0>(&v_)) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  T* Get() {
    if (T* p = std::get_if<0>(&v_)) return p;
    result_internal::BadAccess(*std::get_if<1>(&v_));
  }
  const T* Get() const {
    if (const T* p = std::get_if<0>(&v_)) return p;
    result_internal::BadAccess(*std::get_if<1>(&v_));
  }

  std::variant<T, Error> v_;
};

}  // namespace zelk::base
