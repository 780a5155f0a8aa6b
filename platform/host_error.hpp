// Host calls report failure as an errno value; the user is shown the error
// number of the condition it meets. HostResult carries either a value or a
// HostFailure: the error number, the errno behind it (0 for a name refused
// before the host was asked), the path concerned and the operation that
// failed, so a caller can decide what a failure means before it becomes fatal.
// It is the one shape in which the host layer reports failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fatal.hpp"

namespace platform {

/// The error number the user is shown for a failing host call's errno.
std::int16_t ErrorNumberFor(int hostError);

/// The host's words for an errno value.
std::string DescribeHostError(int hostError);

/// Why a host operation failed.
struct HostFailure {
  std::int16_t number = 0;     ///< the error number the user is shown
  int hostError = 0;           ///< errno behind it; 0 when the host was not asked
  std::string path;            ///< the host path concerned; empty when none
  std::string_view operation;  ///< what was being done, in a few words; empty when plain

  /// The failure as the library's error, at a place of the program.
  [[nodiscard]] FatalError AtPlace(Place place) const {
    return {number, place, hostError, path};
  }
};

/// Throws the FatalError for a host call's errno at a place, naming the path concerned.
[[noreturn]] void FailHost(int hostError, Place place, std::string path = {});

template <typename T>
class HostResult {
 public:
  static HostResult Ok(T value) { return HostResult(std::move(value), {}); }
  /// A failed host call: its errno, and the path it concerned.
  static HostResult Failed(int hostError, std::string path = {},
                           std::string_view operation = {}) {
    return HostResult(T{}, {ErrorNumberFor(hostError), hostError, std::move(path), operation});
  }
  /// A name or number refused before any host call.
  static HostResult Refused(ErrorNumber number, std::string path = {}) {
    return HostResult(T{}, {static_cast<std::int16_t>(number), 0, std::move(path), {}});
  }
  static HostResult Failed(HostFailure failure) { return HostResult(T{}, std::move(failure)); }

  [[nodiscard]] bool Succeeded() const { return failure_.number == 0; }
  /// The errno of the failed call; 0 on success or for a refused name.
  [[nodiscard]] int Error() const { return failure_.hostError; }
  [[nodiscard]] const HostFailure& Failure() const { return failure_; }
  [[nodiscard]] T& Value() { return value_; }
  [[nodiscard]] const T& Value() const { return value_; }

  /// The value, or the fatal error at the given place.
  T OrFatal(Place place) && {
    if (!Succeeded()) throw failure_.AtPlace(place);
    return std::move(value_);
  }

 private:
  HostResult(T value, HostFailure failure) : value_(std::move(value)), failure_(std::move(failure)) {}
  T value_;
  HostFailure failure_;
};

/// A host call that returns nothing but success or a failure.
using HostStatus = HostResult<bool>;

inline HostStatus HostOk() { return HostStatus::Ok(true); }

}  // namespace platform
