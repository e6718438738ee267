// Status and Result<T>: how every module reports failure.
//
// A Status is either OK or carries one short English error text. The text is
// what callers compare and show ("bucket not found", "timeout" ...), so
// modules pick their texts deliberately and keep them stable. Result<T> holds
// either a value or a non-OK Status. Neither type throws.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status Error(std::string_view message) { return Status(std::string(message)); }

  bool ok() const { return !message_.has_value(); }
  // The error text; empty for OK.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // The error text, or "ok".
  std::string ToString() const { return ok() ? "ok" : *message_; }

  bool operator==(const Status& other) const { return message_ == other.message_; }
  // Marks a Status as deliberately dropped.
  void IgnoreError() const {}

 private:
  explicit Status(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok() && "Result built from an OK Status");
    if (status_.ok()) status_ = Status::Error("unknown error");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // Require ok().
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace tarnwick

#define TARNWICK_CONCAT_INNER(a, b) a##b
#define TARNWICK_CONCAT(a, b) TARNWICK_CONCAT_INNER(a, b)

// Returns the Status of `expr` from the calling function when it is not OK.
#define RETURN_IF_ERROR(expr)                      \
  do {                                             \
    ::tarnwick::Status _st = (expr);               \
    if (!_st.ok()) return _st;                     \
  } while (0)

// `lhs` = value of the Result `rexpr`, or returns its Status.
#define ASSIGN_OR_RETURN(lhs, rexpr)                                      \
  auto TARNWICK_CONCAT(_res_, __LINE__) = (rexpr);                        \
  if (!TARNWICK_CONCAT(_res_, __LINE__).ok())                             \
    return TARNWICK_CONCAT(_res_, __LINE__).status();                     \
  lhs = std::move(TARNWICK_CONCAT(_res_, __LINE__)).value()
