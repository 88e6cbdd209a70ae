/*
 * Result<T> holds either a value or an Error in one variant, with index 0 for the value and 1 for
 * the error. Result<void>, named Status, holds only an optional Error. Callers test ok() or the
 * bool conversion before reading value() or error().
 */
#pragma once
// Errors are values: the error carries the display text that replies, page
// events and message boxes show.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velloran {

struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get throws std::bad_variant_access when the result holds an error, so test ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // This overload moves the value out, so after std::move(r).value() the result holds a moved-from
  // value.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only meaningful when ok() is false; std::get throws on a held value.
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Dereferences the optional without a test, so call it only when ok() is false.
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace velloran
