// Errors as values: a message, an optional cause and an identity that
// named error values can be recognised by through any number of wrappings.
//
//   const Error ErrNotFound = Error::New("requirement not found");
//   Result<int> r = Wrap(ErrNotFound, "lookup");   // "lookup: requirement not found"
//   r.error().Is(ErrNotFound);                      // true
#pragma once

#include <any>
#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk::common {

class [[nodiscard]] Error {
 public:
  // A new error value of its own identity; named errors are made once with this.
  static Error New(std::string message);
  // An error whose text is `message` and whose cause is `cause`; use this where
  // the cause's text is already part of `message` in some other position.
  static Error WithCause(std::string message, const Error& cause);
  // A new error that carries `detail`, a value its receiver can read back
  // through any number of wrappings with As (an answer's status and body).
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    return Error(std::make_shared<const Data>(
        Data{std::move(message), nullptr, std::make_shared<const std::any>(std::move(detail))}));
  }

  // This error with the text of every error in its chain passed through
  // `edit`. An error whose text and causes come through unchanged is kept
  // itself, so Is still finds it; one that changes is remade with the new
  // text, its own detail and its remade cause.
  Error MapMessages(const std::function<std::string(const std::string&)>& edit) const;

  const std::string& Message() const { return data_->message; }
  // The wrapped error, or null for an error made by New.
  const Error* Cause() const { return data_->cause.get(); }
  // True when this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const;
  // The detail of type T of this error or the first error in its cause chain
  // that carries one, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->data_->detail != nullptr) {
        if (const T* found = std::any_cast<T>(e->data_->detail.get()); found != nullptr) return found;
      }
    }
    return nullptr;
  }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const std::any> detail = nullptr;
  };
  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// "context: cause", keeping `cause` recognisable.
Error Wrap(const Error& cause, std::string_view context);

// A value or an error. Result<void> carries only the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  // clang-format 14 would join the requires clause to the declaration below it.
  // clang-format off
  template <class U>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Error>) &&
             (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(T(std::forward<U>(value))) {}  // NOLINT
  // clang-format on

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace vesk::common
