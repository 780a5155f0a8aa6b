// Host calls report failure as an errno value; the user is shown the error
// number of the condition it meets. HostResult carries either a value or the
// errno of the call that failed, so a caller can decide what a failure means
// before it becomes fatal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "fatal.hpp"

namespace platform {

/// The error number the user is shown for a failing host call's errno.
std::int16_t ErrorNumberFor(int hostError);

/// Throws the FatalError for a host call's errno at a place, naming the path concerned.
[[noreturn]] void FailHost(int hostError, Place place, std::string path = {});

template <typename T>
class HostResult {
 public:
  static HostResult Ok(T value) { return HostResult(std::move(value), 0); }
  static HostResult Failed(int hostError) { return HostResult(T{}, hostError); }

  [[nodiscard]] bool Succeeded() const { return error_ == 0; }
  [[nodiscard]] int Error() const { return error_; }
  [[nodiscard]] T& Value() { return value_; }

  /// The value, or the fatal error at the given place.
  T OrFatal(Place place, std::string path = {}) && {
    if (error_ != 0) FailHost(error_, place, std::move(path));
    return std::move(value_);
  }

 private:
  HostResult(T value, int error) : value_(std::move(value)), error_(error) {}
  T value_;
  int error_;
};

/// A host call that returns nothing but success or an errno.
using HostStatus = HostResult<bool>;

inline HostStatus HostOk() { return HostStatus::Ok(true); }

}  // namespace platform
