// The one shape in which the host layer reports failure. A HostResult holds
// either a value or a HostFailure: the errno of the failing call, the call's
// name ("openat", "fsync"), the path concerned, and, where the host's own words
// would mislead, a reason of the layer's own ("a FIFO is in its place",
// "alice's symbolic link is in its place, ..."). A name
// refused before the host is asked carries a NameRefusal and no errno.
// Callers pass a failure up with PLATFORM_TRY or PLATFORM_ASSIGN instead of
// checking by hand at every line. What a failure means to the user (an error
// number, a place in the program) is for the layers above to say.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

/// A name refused by the naming rules before any host call.
enum class NameRefusal {
  None,
  DeviceName,   ///< begins with a device name such as NULL: or LPT1:
  DriveLetter,  ///< begins with a letter and a colon; this host has no drives
  Wildcard,     ///< holds * or ?
};

/// Why a host operation failed.
struct HostFailure {
  int hostError = 0;      ///< errno behind it; 0 for a refused name
  std::string_view call;  ///< the host call that failed; empty when none
  std::string path;       ///< the host path concerned; empty when none
  std::string reason;     ///< the layer's own words for it; empty: the host's
  NameRefusal refusal = NameRefusal::None;

  /// The reason in words: the layer's own where it has them, else the host's.
  [[nodiscard]] std::string Reason() const;
};

/// The host's words for an errno value.
std::string DescribeHostError(int hostError);

template <typename T>
class [[nodiscard]] HostResult {
 public:
  HostResult(T value) : value_(std::move(value)), failed_(false) {}  // NOLINT: implicit by design
  HostResult(HostFailure failure)                                    // NOLINT: implicit by design
      : value_(), failure_(std::move(failure)), failed_(true) {}

  [[nodiscard]] bool Succeeded() const { return !failed_; }
  /// The errno of the failed call; 0 on success or for a refused name.
  [[nodiscard]] int Error() const { return failure_.hostError; }
  [[nodiscard]] const HostFailure& Failure() const { return failure_; }
  [[nodiscard]] HostFailure& Failure() { return failure_; }
  /// The value of a result that succeeded. A failed result has none: asking
  /// it for one is a fault of the caller, which ends the program rather than
  /// let it go on with a value the host never gave.
  [[nodiscard]] T& Value() {
    if (failed_) std::abort();
    return value_;
  }
  [[nodiscard]] const T& Value() const {
    if (failed_) std::abort();
    return value_;
  }

 private:
  T value_;
  HostFailure failure_;
  bool failed_;
};

/// A host operation that gives nothing back but success or a failure.
struct Done {};
using HostStatus = HostResult<Done>;

inline HostStatus HostOk() { return Done{}; }

/// The failure of a call that just set errno.
HostFailure FailedCall(std::string_view call, std::string path = {});

/// A failure with an errno of the layer's choosing.
HostFailure Failure(int hostError, std::string_view call, std::string path = {},
                    std::string_view reason = {});

}  // namespace platform

#define PLATFORM_CONCAT_INNER(a, b) a##b
#define PLATFORM_CONCAT(a, b) PLATFORM_CONCAT_INNER(a, b)

/// Evaluates a HostResult expression and returns its failure from the
/// enclosing function if it failed.
#define PLATFORM_TRY(expression)                                                       \
  do {                                                                                 \
    auto&& platformTryResult = (expression);                                           \
    if (!platformTryResult.Succeeded()) return std::move(platformTryResult.Failure()); \
  } while (false)

/// Declares variable with the value of a HostResult expression, or returns
/// its failure from the enclosing function. variable is a declaration, so it
/// cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PLATFORM_ASSIGN(variable, expression)                                \
  auto PLATFORM_CONCAT(platformAssigned, __LINE__) = (expression);           \
  if (!PLATFORM_CONCAT(platformAssigned, __LINE__).Succeeded())              \
    return std::move(PLATFORM_CONCAT(platformAssigned, __LINE__).Failure()); \
  variable = std::move(PLATFORM_CONCAT(platformAssigned, __LINE__).Value())
// NOLINTEND(bugprone-macro-parentheses)
