// Status and Result<T>: how errors cross module boundaries in this code base.
// A Status is either OK or carries a code and a short message; a Result<T>
// holds either a value or a non-OK Status. Callers decide by the code (the
// Is...() checks); the message is for people and for answers that quote it,
// and is never parsed. Neither throws. The one failure that is thrown rather
// than returned is a panic (http::Panic), kept for the impossible.
//
// Thread safety: a Status or Result is a plain value; distinct objects may be
// used from different threads, one object needs outside synchronization.
#ifndef TARVIX_UTIL_STATUS_H_
#define TARVIX_UTIL_STATUS_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace tarvix {

class Status {
 public:
  enum class Code {
    kOk,
    kInvalidArgument,   // the caller's input is malformed or out of range
    kNotFound,          // a named thing does not exist
    kUnavailable,       // a peer or resource cannot be reached now; may succeed later
    kDeadlineExceeded,  // a bounded wait ran out
    kInternal,          // this process or its platform failed
    kUnknown,           // a failure that no caller tells apart by kind
    kInDoubt,           // a request went out and its answer was lost: it may have taken effect
    kAlreadyExists,     // what was to be made is there already
  };

  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status InvalidArgument(std::string message) {
    return Status(Code::kInvalidArgument, std::move(message));
  }
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status Unavailable(std::string message) {
    return Status(Code::kUnavailable, std::move(message));
  }
  static Status DeadlineExceeded(std::string message) {
    return Status(Code::kDeadlineExceeded, std::move(message));
  }
  static Status Internal(std::string message) {
    return Status(Code::kInternal, std::move(message));
  }
  static Status Error(std::string message) { return Status(Code::kUnknown, std::move(message)); }
  static Status InDoubt(std::string message) {
    return Status(Code::kInDoubt, std::move(message));
  }
  static Status AlreadyExists(std::string message) {
    return Status(Code::kAlreadyExists, std::move(message));
  }
  // The same failure under another message, for a layer that adds context.
  static Status WithMessage(const Status& s, std::string message) {
    return Status(s.code_, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  bool IsDeadlineExceeded() const { return code_ == Code::kDeadlineExceeded; }
  bool IsInternal() const { return code_ == Code::kInternal; }
  bool IsInDoubt() const { return code_ == Code::kInDoubt; }
  bool IsAlreadyExists() const { return code_ == Code::kAlreadyExists; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {
    assert(code_ != Code::kOk);
  }
  Code code_ = Code::kOk;
  std::string message_;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) { assert(!status_.ok()); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace tarvix

#endif  // TARVIX_UTIL_STATUS_H_
